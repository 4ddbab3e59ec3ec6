// Colours, geometry, pens, brushes, fonts, canvases, bitmaps and pictures.
//
// Canvas primitives follow the old raster convention: a box (l, t)-(r, b) covers the pixels
// l..r-1 and t..b-1, and a 1-pixel outline lies inside the box. Nothing is antialiased.
//
// Coordinates are layout pixels. On a screen scaled by a whole factor s every layout pixel is
// s x s device pixels, and the canvas draws each shape on that finer grid: a box becomes the
// box s times as large, a pen s device pixels wide, text is rendered at the device size. At
// s = 1 nothing changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "component.h"

class QImage;
class QPainter;

// 24-bit RGB with red in the low byte; values with the top byte 0xFF name system colours.
using TColor = std::int32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clWindow = static_cast<TColor>(0xFF000005);
constexpr TColor clWindowText = static_cast<TColor>(0xFF000008);
constexpr TColor clBtnFace = static_cast<TColor>(0xFF00000F);
constexpr TColor clBtnText = static_cast<TColor>(0xFF000012);
// Resolves system colours to their RGB value (red in the low byte).
TColor ColorToRGB(TColor color);
// Parses "clWhite", "$002000" style names; false when unknown.
bool IdentToColor(const std::string& ident, TColor& color);
inline int GetRValue(TColor c)
{
    return c & 0xFF;
}
inline int GetGValue(TColor c)
{
    return (c >> 8) & 0xFF;
}
inline int GetBValue(TColor c)
{
    return (c >> 16) & 0xFF;
}
inline TColor RGB(int r, int g, int b)
{
    return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16);
}

struct TPoint {
    int X = 0;
    int Y = 0;
};

struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool operator==(const TRect&) const = default;
};
inline TRect Rect(int l, int t, int r, int b)
{
    return TRect{l, t, r, b};
}
inline TRect Bounds(int l, int t, int w, int h)
{
    return TRect{l, t, l + w, t + h};
}
inline bool PtInRect(const TRect& r, TPoint p)
{
    return p.X >= r.Left && p.X < r.Right && p.Y >= r.Top && p.Y < r.Bottom;
}
// The overlap of a and b into *dst; false (and an empty *dst) when they do not overlap.
inline bool IntersectRect(TRect* dst, const TRect& a, const TRect& b)
{
    *dst = TRect{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
                 std::min(a.Bottom, b.Bottom)};
    if (dst->Left < dst->Right && dst->Top < dst->Bottom)
        return true;
    *dst = TRect{};
    return false;
}
inline void OffsetRect(TRect* r, int dx, int dy)
{
    *r = TRect{r->Left + dx, r->Top + dy, r->Right + dx, r->Bottom + dy};
}

enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear };
enum TBrushStyle { bsSolid, bsClear };
enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = unsigned;

class TGraphicsObject : public TPersistent {
public:
    TNotifyEvent OnChange;

protected:
    void Changed();
};

class TPen : public TGraphicsObject {
public:
    std::string ClassName() const override { return "TPen"; }
    void Assign(const TPersistent* source) override;
    TColor Color() const { return FColor; }
    void SetColor(TColor value);
    TPenStyle Style() const { return FStyle; }
    void SetStyle(TPenStyle value);
    int Width() const { return FWidth; }
    void SetWidth(int value);

private:
    TColor FColor = clBlack;
    TPenStyle FStyle = psSolid;
    int FWidth = 1;
};

class TBrush : public TGraphicsObject {
public:
    std::string ClassName() const override { return "TBrush"; }
    void Assign(const TPersistent* source) override;
    TColor Color() const { return FColor; }
    void SetColor(TColor value);
    TBrushStyle Style() const { return FStyle; }
    void SetStyle(TBrushStyle value);

private:
    TColor FColor = clWhite;
    TBrushStyle FStyle = bsSolid;
};

class TFont : public TGraphicsObject {
public:
    std::string ClassName() const override { return "TFont"; }
    void Assign(const TPersistent* source) override;
    bool operator==(const TFont& other) const;

    const std::string& Name() const { return FName; }
    void SetName(const std::string& value);
    // Negative: character height in pixels; positive: cell height. Size is in points at 96 dpi.
    int Height() const { return FHeight; }
    void SetHeight(int value);
    int Size() const;
    void SetSize(int points);
    TColor Color() const { return FColor; }
    void SetColor(TColor value);
    TFontStyles Style() const { return FStyle; }
    void SetStyle(TFontStyles value);
    int Charset() const { return FCharset; }
    void SetCharset(int value);

private:
    std::string FName = "MS Sans Serif";
    int FHeight = -11;
    TColor FColor = clWindowText;
    TFontStyles FStyle = 0;
    int FCharset = 1;
};

class TGraphic;
class TBitmap;

// Drawing surface over a 32-bit image, optionally at an offset into it (a windowless
// control draws on its parent's backing image at its own position). The image's device pixel
// ratio (rounded to a whole number, at least 1) is the canvas's scale.
class TCanvas : public TPersistent {
public:
    TCanvas();
    ~TCanvas() override;
    std::string ClassName() const override { return "TCanvas"; }

    TPen* Pen() const { return FPen.get(); }
    TBrush* Brush() const { return FBrush.get(); }
    TFont* Font() const { return FFont.get(); }

    void FillRect(const TRect& rect);
    void FrameRect(const TRect& rect);
    void Rectangle(int l, int t, int r, int b);
    void RoundRect(int l, int t, int r, int b, int ellipseWidth, int ellipseHeight);
    void Ellipse(int l, int t, int r, int b);
    void MoveTo(int x, int y);
    void LineTo(int x, int y);
    void TextOut(int x, int y, const std::string& text);
    int TextWidth(const std::string& text) const;
    int TextHeight(const std::string& text) const;
    enum TextFlags : unsigned { dtLeft = 0, dtCenter = 1, dtRight = 2, dtWordBreak = 16, dtVCenter = 4 };
    // Draws text (lines split at CR LF) inside `rect`.
    void TextRect(const TRect& rect, const std::string& text, unsigned flags);
    // Copies `source` of `canvas` into `dest` of this canvas (stretched when sizes differ).
    void CopyRect(const TRect& dest, const TCanvas* canvas, const TRect& source);
    void Draw(int x, int y, TGraphic* graphic);
    void StretchDraw(const TRect& rect, TGraphic* graphic);

    // The surface: an image, the position of the canvas's origin in it and the clip box
    // (in canvas coordinates, layout pixels). Without a surface every call draws nothing.
    void SetSurface(QImage* image, TPoint origin, const TRect& clip);
    void ClearSurface();
    bool HasSurface() const { return FImage != nullptr; }
    QImage* Surface() const { return FImage; }
    TPoint Origin() const { return FOrigin; }
    TRect ClipRect() const { return FClip; }
    // Device pixels per layout pixel, each way (1 without a surface). Like asking a device
    // context for its DPI: a control that fills a bitmap pixel by pixel sizes it with this.
    int Scale() const;

private:
    std::unique_ptr<TPen> FPen;
    std::unique_ptr<TBrush> FBrush;
    std::unique_ptr<TFont> FFont;
    QImage* FImage = nullptr;
    TPoint FOrigin;
    TRect FClip;
    TPoint FPenPos;
};

// Abstract picture content: a bitmap, a JPEG, ...
class TGraphic : public TPersistent {
public:
    std::string ClassName() const override { return "TGraphic"; }
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual bool Empty() const { return Width() == 0 || Height() == 0; }
    virtual bool Transparent() const { return FTransparent; }
    virtual void SetTransparent(bool value);
    // Draws the graphic stretched over `rect` of `canvas`.
    virtual void Draw(TCanvas* canvas, const TRect& rect) = 0;
    // Reads the graphic from its stored bytes; raises Exception on a broken stream.
    virtual void LoadFromBytes(const std::vector<std::uint8_t>& data) = 0;
    TNotifyEvent OnChange;

protected:
    void Changed();
    bool FTransparent = false;
};

// A 32-bit device-independent bitmap: each row holds pixels of four bytes, blue, green,
// red and a fourth byte, in this order. Width and Height are layout pixels; with a Scale of s
// the bitmap holds s times as many pixels each way (PixelWidth x PixelHeight, the rows of
// ScanLine), and its canvas draws on them at that scale.
class TBitmap : public TGraphic {
public:
    TBitmap();
    ~TBitmap() override;
    std::string ClassName() const override { return "TBitmap"; }
    void Assign(const TPersistent* source) override;

    int Width() const override;
    int Height() const override;
    void SetWidth(int value);
    void SetHeight(int value);
    void SetSize(int width, int height);
    // Device pixels per layout pixel (default 1). Changing it keeps Width and Height and
    // starts the pixels afresh (white).
    int Scale() const { return FScale; }
    void SetScale(int value);
    int PixelWidth() const;
    int PixelHeight() const;
    // Row y (0 <= y < PixelHeight) of the pixels: PixelWidth() * 4 bytes.
    std::uint8_t* ScanLine(int y);
    const std::uint8_t* ScanLine(int y) const;
    TCanvas* Canvas();
    void Draw(TCanvas* canvas, const TRect& rect) override;
    void LoadFromBytes(const std::vector<std::uint8_t>& data) override;

    QImage& Image() { return *FImage; }
    const QImage& Image() const { return *FImage; }

private:
    void SurfaceChanged();
    // A new image of width x height layout pixels at `scale`, with the old top-left pixels
    // when `keep` (and the scale stays).
    void Reallocate(int width, int height, int scale, bool keep);

    std::unique_ptr<QImage> FImage;
    std::unique_ptr<TCanvas> FCanvas;
    // The size as set; the image stays null while either side is 0.
    int FWidth = 0;
    int FHeight = 0;
    int FScale = 1;
};

// Holds one graphic (or none); notifies OnChange when its content changes.
class TPicture : public TPersistent {
public:
    TPicture();
    ~TPicture() override;
    std::string ClassName() const override { return "TPicture"; }
    void Assign(const TPersistent* source) override;

    TGraphic* Graphic() const { return FGraphic.get(); }
    // Takes ownership of `graphic` (or clears with nullptr) and notifies OnChange.
    void SetGraphic(std::unique_ptr<TGraphic> graphic);
    int Width() const { return FGraphic ? FGraphic->Width() : 0; }
    int Height() const { return FGraphic ? FGraphic->Height() : 0; }
    // Creates a graphic of the registered class `className` from its stored bytes.
    void LoadFromBytes(const std::string& className, const std::vector<std::uint8_t>& data);
    TNotifyEvent OnChange;

private:
    std::unique_ptr<TGraphic> FGraphic;
};

// Picture classes register themselves so that a layout can name them.
using TGraphicFactory = std::function<std::unique_ptr<TGraphic>()>;
void RegisterGraphicClass(const std::string& className, TGraphicFactory factory);
TGraphicFactory FindGraphicClass(const std::string& className);

// Text needs Qt's GUI layer. Programs without an application object of their own (unit tests,
// command-line tools) call this before measuring or drawing text; it creates one when none exists.
void EnsureGuiApplication();
