// Colours, pens, brushes, fonts, canvases, bitmaps and pictures over Qt images.
//
// Boxes, ellipses and rounded rectangles are rasterised here, one run of pixels per row, rather
// than by QPainter's aliased rasteriser: the drawings must follow the old raster convention to the
// pixel and be exactly symmetric. QPainter only draws text and wide lines.
#include "graphics.h"

#include "graphics_qt.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>

namespace {

constexpr TColor Rgb(int r, int g, int b)
{
    return r | (g << 8) | (b << 16);
}

// The classic Windows scheme, indexed by system colour number.
constexpr TColor kSystemColors[] = {
    Rgb(212, 208, 200), // scroll bar
    Rgb(58, 110, 165),  // desktop
    Rgb(10, 36, 106),   // active caption
    Rgb(128, 128, 128), // inactive caption
    Rgb(212, 208, 200), // menu
    Rgb(255, 255, 255), // window
    Rgb(0, 0, 0),       // window frame
    Rgb(0, 0, 0),       // menu text
    Rgb(0, 0, 0),       // window text
    Rgb(255, 255, 255), // caption text
    Rgb(212, 208, 200), // active border
    Rgb(212, 208, 200), // inactive border
    Rgb(128, 128, 128), // application workspace
    Rgb(10, 36, 106),   // highlight
    Rgb(255, 255, 255), // highlight text
    Rgb(212, 208, 200), // button face
    Rgb(128, 128, 128), // button shadow
    Rgb(128, 128, 128), // grey text
    Rgb(0, 0, 0),       // button text
    Rgb(212, 208, 200), // inactive caption text
    Rgb(255, 255, 255), // button highlight
    Rgb(64, 64, 64),    // 3D dark shadow
    Rgb(212, 208, 200), // 3D light
    Rgb(0, 0, 0),       // tooltip text
    Rgb(255, 255, 225), // tooltip background
    Rgb(180, 180, 180), // (unused index 25)
    Rgb(0, 0, 128),     // hot-tracked item
    Rgb(166, 202, 240), // active caption gradient
    Rgb(192, 192, 192), // inactive caption gradient
};

struct NamedColor {
    const char* name;
    TColor value;
};
constexpr NamedColor kColorNames[] = {
    {"clBlack", clBlack},
    {"clMaroon", clMaroon},
    {"clGreen", clGreen},
    {"clOlive", clOlive},
    {"clNavy", clNavy},
    {"clPurple", clPurple},
    {"clTeal", clTeal},
    {"clGray", clGray},
    {"clSilver", clSilver},
    {"clRed", clRed},
    {"clLime", clLime},
    {"clYellow", clYellow},
    {"clBlue", clBlue},
    {"clFuchsia", clFuchsia},
    {"clAqua", clAqua},
    {"clWhite", clWhite},
    {"clNone", clNone},
    {"clWindow", clWindow},
    {"clWindowText", clWindowText},
    {"clBtnFace", clBtnFace},
    {"clBtnText", clBtnText},
};

// Pixel value of a colour in a 32-bit image (blue, green, red, 0xFF in memory).
QRgb ToPixel(TColor color)
{
    const TColor rgb = ColorToRGB(color);
    return qRgb(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

// a * b / c rounded half away from zero, for c > 0.
int MulDiv(int a, int b, int c)
{
    const long long product = static_cast<long long>(a) * b;
    const long long magnitude = (std::llabs(product) * 2 + c) / (2LL * c);
    return static_cast<int>(product < 0 ? -magnitude : magnitude);
}

int ClampToInt(long long v)
{
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

long long FloorDiv2(long long v)
{
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

// v / d rounded down and up, for d > 0.
long long FloorDiv(long long v, long long d)
{
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}
long long CeilDiv(long long v, long long d)
{
    return -FloorDiv(-v, d);
}

bool Is32Bit(const QImage& image)
{
    const auto f = image.format();
    return f == QImage::Format_RGB32 || f == QImage::Format_ARGB32 || f == QImage::Format_ARGB32_Premultiplied;
}

// Device pixels per layout pixel of an image: its device pixel ratio as a whole number.
int ScaleOf(const QImage& image)
{
    return std::max(1, static_cast<int>(std::lround(image.devicePixelRatio())));
}

// n pixels of one colour. The compiler makes a store per pixel of a plain fill; the first few
// pixels copied onto the rest in doubling blocks go through the C library's wide copy, which
// matters for the background fills of whole windows at start-up.
void FillPixels(QRgb* p, std::size_t n, QRgb color)
{
    const std::size_t head = std::min<std::size_t>(n, 16);
    std::fill(p, p + head, color);
    for (std::size_t done = head; done < n;) {
        const std::size_t chunk = std::min(done, n - done);
        std::memcpy(p + done, p, chunk * sizeof(QRgb));
        done += chunk;
    }
}

// The pixels a canvas may touch: its surface and its clip box in device pixels of the image.
// Shapes are rasterised in device pixels relative to the canvas origin (a layout coordinate
// times s); Pixel fills one layout pixel.
struct Target {
    QImage* image = nullptr;
    uchar* bits = nullptr;
    qsizetype stride = 0;
    int s = 1;                          // device pixels per layout pixel
    long long ox = 0, oy = 0;           // the canvas origin in the image, device pixels
    int cl = 0, ct = 0, cr = 0, cb = 0; // clip box, right and bottom exclusive

    bool Empty() const { return bits == nullptr || cl >= cr || ct >= cb; }
    QRgb* Row(int imageY) const { return reinterpret_cast<QRgb*>(bits + imageY * stride); }

    // Fills device pixels x0..x1-1 of device row y, both counted from the canvas origin.
    void Span(long long y, long long x0, long long x1, QRgb color) const
    {
        const long long iy = y + oy;
        if (iy < ct || iy >= cb)
            return;
        const long long a = std::max<long long>(x0 + ox, cl);
        const long long b = std::min<long long>(x1 + ox, cr);
        if (a >= b)
            return;
        FillPixels(Row(static_cast<int>(iy)) + a, static_cast<std::size_t>(b - a), color);
    }
    // Fills layout pixel (x, y): s x s device pixels.
    void Pixel(long long x, long long y, QRgb color) const
    {
        for (int i = 0; i < s; ++i)
            Span(y * s + i, x * s, (x + 1) * s, color);
    }
    // Device rows, counted from the canvas origin, that can be visible.
    long long FirstRow() const { return ct - oy; }
    long long EndRow() const { return cb - oy; }
};

Target MakeTarget(const TCanvas& canvas)
{
    Target t;
    QImage* image = canvas.Surface();
    if (image == nullptr || image->isNull())
        return t;
    if (!Is32Bit(*image))
        *image = image->convertToFormat(QImage::Format_RGB32);
    const TRect clip = canvas.ClipRect();
    const TPoint origin = canvas.Origin();
    const long long s = ScaleOf(*image);
    t.image = image;
    t.s = static_cast<int>(s);
    t.ox = origin.X * s;
    t.oy = origin.Y * s;
    t.cl = ClampToInt(std::max<long long>(0, (static_cast<long long>(clip.Left) + origin.X) * s));
    t.ct = ClampToInt(std::max<long long>(0, (static_cast<long long>(clip.Top) + origin.Y) * s));
    t.cr = ClampToInt(std::min<long long>(image->width(), (static_cast<long long>(clip.Right) + origin.X) * s));
    t.cb = ClampToInt(std::min<long long>(image->height(), (static_cast<long long>(clip.Bottom) + origin.Y) * s));
    if (t.cl < t.cr && t.ct < t.cb) {
        t.bits = image->bits(); // detaches a shared image once, before any pixel is written
        t.stride = image->bytesPerLine();
    }
    return t;
}

// ---- shapes -------------------------------------------------------------------------------

struct Run {
    int x0 = 0;
    int x1 = 0; // exclusive
    bool Empty() const { return x0 >= x1; }
};

// Pixels of row y whose centres lie inside the ellipse inscribed in the box (l, t)-(r, b):
// with X = 2x + 1 - (l + r), Y = 2y + 1 - (t + b), A = r - l, B = b - t the test is
// X^2 B^2 + Y^2 A^2 <= A^2 B^2. Only squares appear, so the result is exactly symmetric.
Run EllipseRow(long long l, long long t, long long r, long long b, long long y)
{
    const long long A = r - l;
    const long long B = b - t;
    const long long Y = 2 * y + 1 - (t + b);
    if (A <= 0 || B <= 0 || Y < -B || Y > B)
        return {};
    // Exact in 64 bits while A^2 B^2 stays below 2^62; very large boxes use long double.
    const bool exact = A < (1LL << 15) && B < (1LL << 15);
    const long double q =
        static_cast<long double>(A) * A * (static_cast<long double>(B) * B - static_cast<long double>(Y) * Y);
    long long xm = static_cast<long long>(std::floor(std::sqrt(q / (static_cast<long double>(B) * B))));
    auto fits = [&](long long X) {
        if (X < 0)
            return true;
        if (exact)
            return X * X * B * B <= A * A * (B * B - Y * Y);
        return static_cast<long double>(X) * X * B * B <= q;
    };
    while (xm > 0 && !fits(xm))
        --xm;
    while (fits(xm + 1))
        ++xm;
    // X has the parity of l + r + 1.
    if (((xm + l + r + 1) & 1) != 0)
        --xm;
    if (xm < 0)
        return {};
    const long long first = (l + r - 1 - xm) / 2;
    const long long last = (l + r - 1 + xm) / 2;
    return {ClampToInt(first), ClampToInt(last + 1)};
}

// A box with corners rounded by ellipses w x h; w = 0 or h = 0 is a plain box, w and h equal to
// the box size an ellipse. Each row is a single run, mirrored exactly about the box centre.
// Coordinates are kept in 64 bits so that no box of int corners can overflow.
struct RoundBox {
    long long l, t, r, b, w, h;

    // Corner ellipses ew x eh; `ellipse` makes them as large as the box.
    RoundBox(int left, int top, int right, int bottom, long long ew, long long eh, bool ellipse = false)
    {
        l = std::min(left, right);
        r = std::max(left, right);
        t = std::min(top, bottom);
        b = std::max(top, bottom);
        w = ellipse ? r - l : std::clamp<long long>(std::llabs(ew), 0, r - l);
        h = ellipse ? b - t : std::clamp<long long>(std::llabs(eh), 0, b - t);
    }

    // The same shape on a grid `s` times finer: every measure times s.
    RoundBox Scaled(int s) const
    {
        RoundBox box = *this;
        for (long long* v : {&box.l, &box.t, &box.r, &box.b, &box.w, &box.h})
            *v *= s;
        return box;
    }

    Run Row(int y) const
    {
        if (y < t || y >= b)
            return {};
        if (w == 0 || h == 0)
            return {ClampToInt(l), ClampToInt(r)};
        const long long y2 = 2LL * y + 1;
        const bool top = y2 < 2 * t + h;
        const bool bottom = y2 > 2 * b - h;
        if (!top && !bottom)
            return {ClampToInt(l), ClampToInt(r)};
        const long long et = top ? t : b - h;
        const Run corner = EllipseRow(l, et, l + w, et + h, y);
        // First pixel whose centre lies right of the corner ellipse's centre: from there the
        // straight top or bottom edge runs to the mirrored corner.
        long long x0 = FloorDiv2(2 * l + w);
        if (!corner.Empty())
            x0 = std::min<long long>(x0, corner.x0);
        const long long x1 = l + r - x0;
        if (x0 >= x1)
            return {};
        return {ClampToInt(x0), ClampToInt(x1)};
    }
};

// Dash patterns of the 1-pixel styled pens (on, off, on, off ...).
const std::vector<int>& DashPattern(TPenStyle style)
{
    static const std::vector<int> solid;
    static const std::vector<int> dash{18, 6};
    static const std::vector<int> dot{3, 3};
    static const std::vector<int> dashDot{9, 6, 3, 6};
    static const std::vector<int> dashDotDot{9, 3, 3, 3, 3, 3};
    switch (style) {
    case psDash: return dash;
    case psDot: return dot;
    case psDashDot: return dashDot;
    case psDashDotDot: return dashDotDot;
    default: return solid;
    }
}

int DashPeriod(const std::vector<int>& pattern)
{
    int period = 0;
    for (int n : pattern)
        period += n;
    return period;
}

// Whether pixel k of a styled line is drawn.
bool DashOn(const std::vector<int>& pattern, int period, long long k)
{
    if (period == 0)
        return true;
    long long pos = k % period;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pos < pattern[i])
            return i % 2 == 0;
        pos -= pattern[i];
    }
    return false;
}

// The rows `lo`..`hi`-1 of `shape` (`full`), each eroded `steps` times by one pixel towards the
// inside, a pixel staying only when its 4 neighbours are in: what lies inside an outline that
// many pixels wide. Rows of the shape outside the window count as unbounded.
std::vector<Run> ErodeRows(const RoundBox& shape, const std::vector<Run>& full, int lo, int hi, int steps)
{
    auto neighbour = [&](const std::vector<Run>& rows, int y) -> Run {
        if (y < shape.t || y >= shape.b)
            return {};
        if (y < lo || y >= hi)
            return {INT_MIN, INT_MAX};
        return rows[static_cast<std::size_t>(y - lo)];
    };
    std::vector<Run> inner = full;
    for (int step = 0; step < steps; ++step) {
        std::vector<Run> next(inner.size());
        for (int y = lo; y < hi; ++y) {
            const Run cur = inner[static_cast<std::size_t>(y - lo)];
            const Run up = neighbour(inner, y - 1);
            const Run down = neighbour(inner, y + 1);
            if (cur.Empty() || up.Empty() || down.Empty())
                continue;
            Run eroded;
            eroded.x0 = std::max({up.x0, cur.x0 + 1, down.x0});
            eroded.x1 = std::min({up.x1, cur.x1 - 1, down.x1});
            next[static_cast<std::size_t>(y - lo)] = eroded.Empty() ? Run{} : eroded;
        }
        inner = std::move(next);
    }
    return inner;
}

// Fills a shape given on the device grid with one colour, on the rows the target shows.
void FillShape(const Target& target, const RoundBox& shape, QRgb color)
{
    const int ya = ClampToInt(std::max(shape.t, target.FirstRow()));
    const int yb = ClampToInt(std::min(shape.b, target.EndRow()));
    for (int y = ya; y < yb; ++y) {
        const Run run = shape.Row(y);
        target.Span(y, run.x0, run.x1, color);
    }
}

// Fills and outlines a shape given in layout pixels: the outline is the pen width thick inside
// the shape (pixels within that many 4-neighbour steps of the outside), the brush fills what
// lies inside it. Both are worked out on the device grid, so at scale s the shape is s times as
// large and the pen s times as wide.
void DrawShape(const Target& target, const RoundBox& layoutShape, const TPen& pen, const TBrush& brush)
{
    const RoundBox shape = layoutShape.Scaled(target.s);
    if (target.Empty() || shape.l >= shape.r || shape.t >= shape.b)
        return;
    const bool penOn = pen.Style() != psClear;
    const bool brushOn = brush.Style() != bsClear;
    const int ya = ClampToInt(std::max(shape.t, target.FirstRow()));
    const int yb = ClampToInt(std::min(shape.b, target.EndRow()));
    if (ya >= yb)
        return;
    if (!penOn) {
        if (brushOn)
            FillShape(target, shape, ToPixel(brush.Color()));
        return;
    }
    const long long maxWidth = std::min(shape.r - shape.l, shape.b - shape.t) / 2 + 1;
    const int penWidth = static_cast<int>(
        std::clamp<long long>(static_cast<long long>(std::max(1, pen.Width())) * target.s, 1, maxWidth));
    // Rows the erosion needs: the visible ones plus penWidth on each side. Rows just outside
    // this window but inside the shape are taken as unbounded; the error that introduces moves
    // one row per erosion step and so never reaches the visible rows.
    const int lo = ClampToInt(std::max<long long>(shape.t, static_cast<long long>(ya) - penWidth));
    const int hi = ClampToInt(std::min<long long>(shape.b, static_cast<long long>(yb) + penWidth));
    std::vector<Run> full(static_cast<std::size_t>(hi - lo));
    for (int y = lo; y < hi; ++y)
        full[static_cast<std::size_t>(y - lo)] = shape.Row(y);
    const std::vector<Run> inner = ErodeRows(shape, full, lo, hi, penWidth);
    const QRgb penColor = ToPixel(pen.Color());
    const QRgb brushColor = ToPixel(brush.Color());
    for (int y = ya; y < yb; ++y) {
        const Run outer = full[static_cast<std::size_t>(y - lo)];
        const Run in = inner[static_cast<std::size_t>(y - lo)];
        if (in.Empty()) {
            target.Span(y, outer.x0, outer.x1, penColor);
            continue;
        }
        target.Span(y, outer.x0, in.x0, penColor);
        target.Span(y, in.x1, outer.x1, penColor);
        if (brushOn)
            target.Span(y, in.x0, in.x1, brushColor);
    }
}

// A 1-pixel styled outline of a box, the pattern running clockwise from the top-left corner.
// Only the visible stretches are walked; the pattern position follows from the pixel's place.
// Dashes are counted in layout pixels, each drawn as a whole layout pixel.
void DashedFrame(const Target& target, const RoundBox& box, TPenStyle style, QRgb color)
{
    const std::vector<int>& pattern = DashPattern(style);
    const int period = DashPeriod(pattern);
    const long long l = box.l, t = box.t, r = box.r, b = box.b;
    const long long vx0 = FloorDiv(target.cl - target.ox, target.s), vx1 = CeilDiv(target.cr - target.ox, target.s);
    const long long vy0 = FloorDiv(target.ct - target.oy, target.s), vy1 = CeilDiv(target.cb - target.oy, target.s);
    auto put = [&](long long x, long long y, long long k) {
        if (DashOn(pattern, period, k))
            target.Pixel(x, y, color);
    };
    auto visibleRow = [&](long long y) { return y >= vy0 && y < vy1; };
    auto visibleColumn = [&](long long x) { return x >= vx0 && x < vx1; };
    if (b - t == 1) {
        if (visibleRow(t))
            for (long long x = std::max(l, vx0); x < std::min(r, vx1); ++x)
                put(x, t, x - l);
        return;
    }
    if (r - l == 1) {
        if (visibleColumn(l))
            for (long long y = std::max(t, vy0); y < std::min(b, vy1); ++y)
                put(l, y, y - t);
        return;
    }
    if (visibleRow(t))
        for (long long x = std::max(l, vx0); x < std::min(r, vx1); ++x)
            put(x, t, x - l);
    if (visibleColumn(r - 1))
        for (long long y = std::max(t + 1, vy0); y < std::min(b, vy1); ++y)
            put(r - 1, y, (r - l) + (y - t - 1));
    if (visibleRow(b - 1))
        for (long long x = std::max(l, vx0); x < std::min(r - 1, vx1); ++x)
            put(x, b - 1, (r - l) + (b - t - 1) + (r - 2 - x));
    const long long leftStart = 2 * (r - l) + (b - t) - 2;
    if (visibleColumn(l))
        for (long long y = std::max(t + 1, vy0); y < std::min(b - 1, vy1); ++y)
            put(l, y, leftStart + (b - 2 - y));
}

// ---- copies -------------------------------------------------------------------------------

struct Box {
    long long l, t, r, b;
};

// Puts the two edges of a box in order; true when they were the wrong way round (mirrored).
bool PutInOrder(long long& from, long long& to)
{
    if (to >= from)
        return false;
    std::swap(from, to);
    return true;
}

// The part of a destination box that the target's clip lets through, in image pixels.
struct Visible {
    long long xa, xb, ya, yb;
};

// Same size, not mirrored: whole rows of 32-bit words, limited to the source's own pixels.
void CopySameSize(const Target& target, const Box& dest, const QImage& source, const Box& src, const Visible& v,
                  const QRgb* key)
{
    const QRgb keyValue = key != nullptr ? (*key & 0xFFFFFFu) : 0;
    const long long srcHeight = source.height();
    const long long ca = std::max(v.xa, dest.l - src.l);
    const long long cb = std::min(v.xb, dest.l - src.l + source.width());
    if (ca >= cb)
        return;
    for (long long y = v.ya; y < v.yb; ++y) {
        const long long sy = src.t + (y - dest.t);
        if (sy < 0 || sy >= srcHeight)
            continue;
        QRgb* out = target.Row(static_cast<int>(y)) + ca;
        const QRgb* in =
            reinterpret_cast<const QRgb*>(source.constScanLine(static_cast<int>(sy))) + (src.l + (ca - dest.l));
        if (key == nullptr) {
            std::memcpy(out, in, static_cast<std::size_t>(cb - ca) * sizeof(QRgb));
        } else {
            for (long long i = 0; i < cb - ca; ++i)
                if ((in[i] & 0xFFFFFFu) != keyValue)
                    out[i] = in[i];
        }
    }
}

// Destination pixel i of a span of `to` pixels samples source pixel floor((i + 1/2) * from / to),
// counted from the far end when mirrored.
long long NearestSource(long long i, long long from, long long to, bool mirror)
{
    long long s = 0;
    if (i < (1LL << 30) && from < (1LL << 30))
        s = ((2 * i + 1) * from) / (2 * to);
    else // only for absurd boxes; a product in 64 bits would overflow
        s = static_cast<long long>((static_cast<long double>(2 * i + 1) * from) / (2.0L * to));
    return mirror ? from - 1 - s : s;
}

// Stretched or mirrored: every destination pixel takes its nearest source pixel.
void CopyScaled(const Target& target, const Box& dest, const QImage& source, const Box& src, const Visible& v,
                bool mirrorX, bool mirrorY, const QRgb* key)
{
    const QRgb keyValue = key != nullptr ? (*key & 0xFFFFFFu) : 0;
    const long long srcWidth = source.width(), srcHeight = source.height();
    const long long dw = dest.r - dest.l, dh = dest.b - dest.t;
    const long long sw = src.r - src.l, sh = src.b - src.t;
    std::vector<long long> columns(static_cast<std::size_t>(v.xb - v.xa));
    for (long long x = v.xa; x < v.xb; ++x)
        columns[static_cast<std::size_t>(x - v.xa)] = src.l + NearestSource(x - dest.l, sw, dw, mirrorX);
    for (long long y = v.ya; y < v.yb; ++y) {
        const long long sy = src.t + NearestSource(y - dest.t, sh, dh, mirrorY);
        if (sy < 0 || sy >= srcHeight)
            continue;
        QRgb* out = target.Row(static_cast<int>(y));
        const QRgb* in = reinterpret_cast<const QRgb*>(source.constScanLine(static_cast<int>(sy)));
        for (long long x = v.xa; x < v.xb; ++x) {
            const long long sx = columns[static_cast<std::size_t>(x - v.xa)];
            if (sx < 0 || sx >= srcWidth)
                continue;
            const QRgb value = in[sx];
            if (key == nullptr || (value & 0xFFFFFFu) != keyValue)
                out[x] = value;
        }
    }
}

// Copies `src` of `source` into `dest` (both in image coordinates) of the target, stretched
// by nearest pixel when the sizes differ and mirrored when exactly one of the two boxes is.
// A same-size copy moves whole 32-bit words, the fourth byte included. With `key`, source
// pixels of that colour (fourth byte ignored) are left out.
void Blit(const Target& target, Box dest, const QImage& source, Box src, const QRgb* key)
{
    if (target.Empty() || source.isNull())
        return;
    if (&source == target.image || source.constBits() == target.image->constBits()) {
        const QImage copy = source.copy(); // overlapping copies within one image
        Blit(target, dest, copy, src, key);
        return;
    }
    if (!Is32Bit(source)) {
        const QImage converted = source.convertToFormat(QImage::Format_RGB32);
        Blit(target, dest, converted, src, key);
        return;
    }
    const bool mirrorX = PutInOrder(dest.l, dest.r) != PutInOrder(src.l, src.r);
    const bool mirrorY = PutInOrder(dest.t, dest.b) != PutInOrder(src.t, src.b);
    const long long dw = dest.r - dest.l, dh = dest.b - dest.t;
    const long long sw = src.r - src.l, sh = src.b - src.t;
    if (dw == 0 || dh == 0 || sw == 0 || sh == 0)
        return;
    const Visible v{std::max<long long>(dest.l, target.cl), std::min<long long>(dest.r, target.cr),
                    std::max<long long>(dest.t, target.ct), std::min<long long>(dest.b, target.cb)};
    if (v.xa >= v.xb || v.ya >= v.yb)
        return;
    if (dw == sw && dh == sh && !mirrorX && !mirrorY)
        CopySameSize(target, dest, source, src, v, key);
    else
        CopyScaled(target, dest, source, src, v, mirrorX, mirrorY, key);
}

// A box of a canvas (layout pixels) in device pixels of its surface.
Box ToImage(const TRect& r, const TCanvas& canvas)
{
    const TPoint o = canvas.Origin();
    const long long s = canvas.Scale();
    return {(static_cast<long long>(r.Left) + o.X) * s, (static_cast<long long>(r.Top) + o.Y) * s,
            (static_cast<long long>(r.Right) + o.X) * s, (static_cast<long long>(r.Bottom) + o.Y) * s};
}

// ---- text ---------------------------------------------------------------------------------

void RequireGui()
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        throw Exception("Text cannot be measured or drawn before the application object exists");
}

std::vector<QString> SplitLines(const std::string& text)
{
    std::vector<QString> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(FromAnsi(line));
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    lines.push_back(FromAnsi(line));
    return lines;
}

// Breaks a line between words so that each part fits `width`; a word wider than that stands alone.
void WrapLine(const QString& line, const QFontMetrics& metrics, int width, std::vector<QString>& out)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        out.push_back(QString());
        return;
    }
    QString current;
    for (const QString& word : words) {
        const QString candidate = current.isEmpty() ? word : current + QLatin1Char(' ') + word;
        if (current.isEmpty() || metrics.horizontalAdvance(candidate) <= width) {
            current = candidate;
        } else {
            out.push_back(current);
            current = word;
        }
    }
    out.push_back(current);
}

} // namespace

// Opens a painter on a canvas's surface: clipped to the target's clip box, layout coordinates
// from the canvas origin mapped onto device pixels (so text is rendered at the device size),
// antialiasing off. It paints on a plain view of the surface's pixels: the surface's own
// device pixel ratio would scale a second time.
class TCanvasPainter {
public:
    explicit TCanvasPainter(const Target& target)
        : FView(target.bits, target.image->width(), target.image->height(), target.stride, target.image->format()),
          FPainter(&FView)
    {
        if (!FPainter.isActive())
            return;
        FPainter.setClipRect(QRect(target.cl, target.ct, target.cr - target.cl, target.cb - target.ct));
        FPainter.translate(static_cast<qreal>(target.ox), static_cast<qreal>(target.oy));
        FPainter.scale(target.s, target.s);
        FPainter.setRenderHint(QPainter::Antialiasing, false);
        FPainter.setRenderHint(QPainter::TextAntialiasing, false);
        FPainter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    }
    bool Active() const { return FPainter.isActive(); }
    QPainter& Painter() { return FPainter; }

private:
    QImage FView;
    QPainter FPainter;
};

// ---- colours ------------------------------------------------------------------------------

TColor ColorToRGB(TColor color)
{
    const auto value = static_cast<std::uint32_t>(color);
    if ((value & 0xFF000000u) == 0xFF000000u) {
        const std::uint32_t index = value & 0x00FFFFFFu;
        if (index < std::size(kSystemColors))
            return kSystemColors[index];
    }
    return static_cast<TColor>(value & 0x00FFFFFFu);
}

bool IdentToColor(const std::string& ident, TColor& color)
{
    for (const NamedColor& entry : kColorNames) {
        if (SameText(ident, entry.name)) {
            color = entry.value;
            return true;
        }
    }
    std::string_view text(ident);
    if (text.empty())
        return false;
    if (text.front() == '$') {
        text.remove_prefix(1);
        std::uint32_t value = 0;
        if (text.empty() || text.size() > 8)
            return false;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
        if (error != std::errc() || end != text.data() + text.size())
            return false;
        color = static_cast<TColor>(value);
        return true;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size())
        return false;
    if (value < INT32_MIN || value > static_cast<long long>(UINT32_MAX))
        return false;
    color = static_cast<TColor>(static_cast<std::uint32_t>(value));
    return true;
}

// ---- pens, brushes, fonts -----------------------------------------------------------------

void TGraphicsObject::Changed()
{
    if (OnChange)
        OnChange(this);
}

void TPen::Assign(const TPersistent* source)
{
    if (const auto* pen = dynamic_cast<const TPen*>(source)) {
        if (FColor == pen->FColor && FStyle == pen->FStyle && FWidth == pen->FWidth)
            return;
        FColor = pen->FColor;
        FStyle = pen->FStyle;
        FWidth = pen->FWidth;
        Changed();
        return;
    }
    TPersistent::Assign(source);
}

void TPen::SetColor(TColor value)
{
    if (value == FColor)
        return;
    FColor = value;
    Changed();
}

void TPen::SetStyle(TPenStyle value)
{
    if (value == FStyle)
        return;
    FStyle = value;
    Changed();
}

void TPen::SetWidth(int value)
{
    if (value == FWidth)
        return;
    FWidth = value;
    Changed();
}

void TBrush::Assign(const TPersistent* source)
{
    if (const auto* brush = dynamic_cast<const TBrush*>(source)) {
        if (FColor == brush->FColor && FStyle == brush->FStyle)
            return;
        FColor = brush->FColor;
        FStyle = brush->FStyle;
        Changed();
        return;
    }
    TPersistent::Assign(source);
}

void TBrush::SetColor(TColor value)
{
    if (value == FColor)
        return;
    FColor = value;
    Changed();
}

void TBrush::SetStyle(TBrushStyle value)
{
    if (value == FStyle)
        return;
    FStyle = value;
    Changed();
}

void TFont::Assign(const TPersistent* source)
{
    if (const auto* font = dynamic_cast<const TFont*>(source)) {
        if (*this == *font)
            return;
        FName = font->FName;
        FHeight = font->FHeight;
        FColor = font->FColor;
        FStyle = font->FStyle;
        FCharset = font->FCharset;
        Changed();
        return;
    }
    TPersistent::Assign(source);
}

bool TFont::operator==(const TFont& other) const
{
    return FName == other.FName && FHeight == other.FHeight && FColor == other.FColor && FStyle == other.FStyle
        && FCharset == other.FCharset;
}

void TFont::SetName(const std::string& value)
{
    if (value == FName)
        return;
    FName = value;
    Changed();
}

void TFont::SetHeight(int value)
{
    if (value == FHeight)
        return;
    FHeight = value;
    Changed();
}

int TFont::Size() const
{
    return -MulDiv(FHeight, 72, 96);
}

void TFont::SetSize(int points)
{
    SetHeight(-MulDiv(points, 96, 72));
}

void TFont::SetColor(TColor value)
{
    if (value == FColor)
        return;
    FColor = value;
    Changed();
}

void TFont::SetStyle(TFontStyles value)
{
    if (value == FStyle)
        return;
    FStyle = value;
    Changed();
}

void TFont::SetCharset(int value)
{
    if (value == FCharset)
        return;
    FCharset = value;
    Changed();
}

// ---- canvas -------------------------------------------------------------------------------

TCanvas::TCanvas()
    : FPen(std::make_unique<TPen>()), FBrush(std::make_unique<TBrush>()), FFont(std::make_unique<TFont>())
{}

TCanvas::~TCanvas() = default;

void TCanvas::SetSurface(QImage* image, TPoint origin, const TRect& clip)
{
    FImage = image;
    FOrigin = origin;
    FClip = clip;
}

void TCanvas::ClearSurface()
{
    FImage = nullptr;
}

int TCanvas::Scale() const
{
    return FImage != nullptr ? ScaleOf(*FImage) : 1;
}

void TCanvas::FillRect(const TRect& rect)
{
    if (FBrush->Style() == bsClear)
        return;
    const Target target = MakeTarget(*this);
    if (target.Empty())
        return;
    FillShape(target, RoundBox(rect.Left, rect.Top, rect.Right, rect.Bottom, 0, 0).Scaled(target.s),
              ToPixel(FBrush->Color()));
}

void TCanvas::FrameRect(const TRect& rect)
{
    if (FBrush->Style() == bsClear)
        return;
    TPen pen;
    pen.SetColor(FBrush->Color());
    TBrush hollow;
    hollow.SetStyle(bsClear);
    DrawShape(MakeTarget(*this), RoundBox(rect.Left, rect.Top, rect.Right, rect.Bottom, 0, 0), pen, hollow);
}

void TCanvas::Rectangle(int l, int t, int r, int b)
{
    const Target target = MakeTarget(*this);
    const RoundBox box(l, t, r, b, 0, 0);
    const TPenStyle style = FPen->Style();
    // Styled pens are 1 pixel wide, as they were; the gaps show the brush.
    if (style != psSolid && style != psClear && FPen->Width() <= 1) {
        if (target.Empty() || box.l >= box.r || box.t >= box.b)
            return;
        if (FBrush->Style() != bsClear)
            FillShape(target, box.Scaled(target.s), ToPixel(FBrush->Color()));
        DashedFrame(target, box, style, ToPixel(FPen->Color()));
        return;
    }
    DrawShape(target, box, *FPen, *FBrush);
}

void TCanvas::RoundRect(int l, int t, int r, int b, int ellipseWidth, int ellipseHeight)
{
    DrawShape(MakeTarget(*this), RoundBox(l, t, r, b, ellipseWidth, ellipseHeight), *FPen, *FBrush);
}

void TCanvas::Ellipse(int l, int t, int r, int b)
{
    DrawShape(MakeTarget(*this), RoundBox(l, t, r, b, 0, 0, true), *FPen, *FBrush);
}

void TCanvas::MoveTo(int x, int y)
{
    FPenPos = {x, y};
}

void TCanvas::LineTo(int x, int y)
{
    const TPoint from = FPenPos;
    FPenPos = {x, y};
    if (FPen->Style() == psClear)
        return;
    const Target target = MakeTarget(*this);
    if (target.Empty())
        return;
    const QRgb color = ToPixel(FPen->Color());
    if (FPen->Width() > 1) {
        TCanvasPainter painter(target);
        if (!painter.Active())
            return;
        painter.Painter().setPen(
            QPen(QColor::fromRgb(color), FPen->Width(), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.Painter().drawLine(from.X, from.Y, x, y);
        return;
    }
    // Bresenham in layout pixels, leaving out the end point so that joined lines do not paint a
    // pixel twice; on a scaled surface each pixel is a block, so the line is as wide as the
    // other shapes' outlines.
    long long x0 = from.X, y0 = from.Y;
    const long long dx = std::llabs(static_cast<long long>(x) - x0), dy = -std::llabs(static_cast<long long>(y) - y0);
    const int sx = x0 < x ? 1 : -1, sy = y0 < y ? 1 : -1;
    long long err = dx + dy;
    const std::vector<int>& pattern = DashPattern(FPen->Style());
    const int period = DashPeriod(pattern);
    const long long steps = std::max(dx, -dy);
    for (long long i = 0; i < steps; ++i) {
        if (DashOn(pattern, period, i))
            target.Pixel(x0, y0, color);
        const long long e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

void TCanvas::TextOut(int x, int y, const std::string& text)
{
    RequireGui();
    const QFont font = CanvasFont(*FFont);
    const QFontMetrics metrics(font);
    const QString string = FromAnsi(text);
    const Target target = MakeTarget(*this);
    if (!target.Empty() && !string.isEmpty()) {
        TCanvasPainter painter(target);
        if (painter.Active()) {
            painter.Painter().setFont(font);
            painter.Painter().setPen(QColor::fromRgb(ToPixel(FFont->Color())));
            painter.Painter().drawText(QPoint(x, y + metrics.ascent()), string);
        }
    }
    FPenPos = {x + metrics.horizontalAdvance(string), y};
}

int TCanvas::TextWidth(const std::string& text) const
{
    RequireGui();
    return QFontMetrics(CanvasFont(*FFont)).horizontalAdvance(FromAnsi(text));
}

// Every line of a font has the same cell height.
int TCanvas::TextHeight(const std::string&) const
{
    RequireGui();
    return QFontMetrics(CanvasFont(*FFont)).height();
}

void TCanvas::TextRect(const TRect& rect, const std::string& text, unsigned flags)
{
    RequireGui();
    Target target = MakeTarget(*this);
    if (target.Empty())
        return;
    // Text stays inside its rectangle.
    const Box r = ToImage(rect, *this);
    target.cl = static_cast<int>(std::max<long long>(target.cl, std::min(r.l, r.r)));
    target.ct = static_cast<int>(std::max<long long>(target.ct, std::min(r.t, r.b)));
    target.cr = static_cast<int>(std::min<long long>(target.cr, std::max(r.l, r.r)));
    target.cb = static_cast<int>(std::min<long long>(target.cb, std::max(r.t, r.b)));
    if (target.Empty())
        return;
    const QFont font = CanvasFont(*FFont);
    const QFontMetrics metrics(font);
    std::vector<QString> lines;
    for (const QString& line : SplitLines(text)) {
        if ((flags & dtWordBreak) != 0)
            WrapLine(line, metrics, rect.Width(), lines);
        else
            lines.push_back(line);
    }
    const int lineHeight = metrics.height();
    int y = rect.Top;
    if ((flags & dtVCenter) != 0)
        y = rect.Top + (rect.Height() - lineHeight * static_cast<int>(lines.size())) / 2;
    TCanvasPainter painter(target);
    if (!painter.Active())
        return;
    painter.Painter().setFont(font);
    painter.Painter().setPen(QColor::fromRgb(ToPixel(FFont->Color())));
    for (const QString& line : lines) {
        const int width = metrics.horizontalAdvance(line);
        int x = rect.Left;
        if ((flags & dtCenter) != 0)
            x = rect.Left + (rect.Width() - width) / 2;
        else if ((flags & dtRight) != 0)
            x = rect.Right - width;
        if (!line.isEmpty())
            painter.Painter().drawText(QPoint(x, y + metrics.ascent()), line);
        y += lineHeight;
    }
}

void TCanvas::CopyRect(const TRect& dest, const TCanvas* canvas, const TRect& source)
{
    if (canvas == nullptr || canvas->Surface() == nullptr)
        return;
    const Target target = MakeTarget(*this);
    Blit(target, ToImage(dest, *this), *canvas->Surface(), ToImage(source, *canvas), nullptr);
}

void TCanvas::Draw(int x, int y, TGraphic* graphic)
{
    if (graphic == nullptr)
        return;
    graphic->Draw(this, Bounds(x, y, graphic->Width(), graphic->Height()));
}

void TCanvas::StretchDraw(const TRect& rect, TGraphic* graphic)
{
    if (graphic != nullptr)
        graphic->Draw(this, rect);
}

// ---- graphics -----------------------------------------------------------------------------

void TGraphic::Changed()
{
    if (OnChange)
        OnChange(this);
}

void TGraphic::SetTransparent(bool value)
{
    if (value == FTransparent)
        return;
    FTransparent = value;
    Changed();
}

TBitmap::TBitmap() : FImage(std::make_unique<QImage>()) {}

TBitmap::~TBitmap() = default;

void TBitmap::SurfaceChanged()
{
    if (FCanvas)
        FCanvas->SetSurface(FImage.get(), TPoint{0, 0}, Rect(0, 0, Width(), Height()));
}

void TBitmap::Assign(const TPersistent* source)
{
    if (source == this)
        return;
    if (source == nullptr) {
        *FImage = QImage();
        FWidth = FHeight = 0;
        FScale = 1;
        SurfaceChanged();
        Changed();
        return;
    }
    if (const auto* bitmap = dynamic_cast<const TBitmap*>(source)) {
        *FImage = bitmap->FImage->copy();
        FWidth = bitmap->Width();
        FHeight = bitmap->Height();
        FScale = bitmap->FScale;
        FTransparent = bitmap->FTransparent;
        SurfaceChanged();
        Changed();
        return;
    }
    if (const auto* graphic = dynamic_cast<const TGraphic*>(source)) {
        // Any other graphic becomes its picture at its own size, pixel for pixel.
        *FImage = QImage();
        FWidth = FHeight = 0;
        FScale = 1;
        SetSize(graphic->Width(), graphic->Height());
        // Drawing does not change a graphic; Draw is just not declared const.
        const_cast<TGraphic*>(graphic)->Draw(Canvas(), Rect(0, 0, Width(), Height()));
        Changed();
        return;
    }
    TPersistent::Assign(source);
}

int TBitmap::Width() const
{
    return FImage->isNull() ? FWidth : FImage->width() / FScale;
}

int TBitmap::Height() const
{
    return FImage->isNull() ? FHeight : FImage->height() / FScale;
}

int TBitmap::PixelWidth() const
{
    return FImage->isNull() ? FWidth * FScale : FImage->width();
}

int TBitmap::PixelHeight() const
{
    return FImage->isNull() ? FHeight * FScale : FImage->height();
}

void TBitmap::SetWidth(int value)
{
    SetSize(value, Height());
}

void TBitmap::SetHeight(int value)
{
    SetSize(Width(), value);
}

void TBitmap::SetSize(int width, int height)
{
    width = std::max(0, width);
    height = std::max(0, height);
    if (width == Width() && height == Height())
        return;
    Reallocate(width, height, FScale, true);
}

void TBitmap::SetScale(int value)
{
    value = std::max(1, value);
    if (value == FScale)
        return;
    Reallocate(Width(), Height(), value, false);
}

void TBitmap::Reallocate(int width, int height, int scale, bool keep)
{
    QImage image;
    if (width > 0 && height > 0) {
        const long long pw = static_cast<long long>(width) * scale;
        const long long ph = static_cast<long long>(height) * scale;
        if (pw <= INT_MAX && ph <= INT_MAX)
            image = QImage(static_cast<int>(pw), static_cast<int>(ph), QImage::Format_RGB32);
        if (image.isNull())
            throw EOutOfResources("Out of system resources");
        image.setDevicePixelRatio(scale);
        image.fill(0xFFFFFFFFu);
        if (keep) {
            // Keep what was drawn at the top-left.
            const int rows = std::min(image.height(), FImage->height());
            const int bytes = std::min(image.width(), FImage->width()) * 4;
            for (int y = 0; y < rows; ++y)
                std::memcpy(image.scanLine(y), FImage->constScanLine(y), static_cast<std::size_t>(bytes));
        }
    }
    *FImage = std::move(image);
    FWidth = width;
    FHeight = height;
    FScale = scale;
    SurfaceChanged();
    Changed();
}

std::uint8_t* TBitmap::ScanLine(int y)
{
    if (y < 0 || y >= PixelHeight())
        throw Exception("Scan line index out of range");
    return FImage->isNull() ? nullptr : FImage->scanLine(y);
}

const std::uint8_t* TBitmap::ScanLine(int y) const
{
    if (y < 0 || y >= PixelHeight())
        throw Exception("Scan line index out of range");
    return FImage->isNull() ? nullptr : FImage->constScanLine(y);
}

TCanvas* TBitmap::Canvas()
{
    if (!FCanvas) {
        FCanvas = std::make_unique<TCanvas>();
        SurfaceChanged();
    }
    return FCanvas.get();
}

void TBitmap::Draw(TCanvas* canvas, const TRect& rect)
{
    if (canvas == nullptr || FImage->isNull())
        return;
    const Target target = MakeTarget(*canvas);
    // A transparent bitmap leaves out the colour of its bottom-left pixel.
    QRgb key = 0;
    if (FTransparent)
        key = reinterpret_cast<const QRgb*>(FImage->constScanLine(FImage->height() - 1))[0];
    Blit(target, ToImage(rect, *canvas), *FImage, Box{0, 0, FImage->width(), FImage->height()},
         FTransparent ? &key : nullptr);
}

void TBitmap::LoadFromBytes(const std::vector<std::uint8_t>& data)
{
    QImage image;
    if (!data.empty() && data.size() <= static_cast<std::size_t>(INT_MAX))
        image.loadFromData(data.data(), static_cast<int>(data.size()));
    if (image.isNull())
        throw Exception("Bitmap image is not valid");
    if (image.format() != QImage::Format_RGB32) {
        image = image.convertToFormat(QImage::Format_RGB32);
        if (image.isNull())
            throw EOutOfResources("Out of system resources");
    }
    image.setDevicePixelRatio(1);
    *FImage = std::move(image);
    FWidth = FImage->width();
    FHeight = FImage->height();
    FScale = 1;
    SurfaceChanged();
    Changed();
}

// ---- pictures -----------------------------------------------------------------------------

namespace {

std::map<std::string, TGraphicFactory>& GraphicClasses()
{
    // Built on first use, so registrations from any static initialiser find TBitmap there.
    static std::map<std::string, TGraphicFactory> classes{
        {"tbitmap", [] { return std::unique_ptr<TGraphic>(std::make_unique<TBitmap>()); }}};
    return classes;
}

std::unique_ptr<TGraphic> CopyGraphic(const TGraphic* graphic)
{
    if (graphic == nullptr)
        return nullptr;
    const TGraphicFactory factory = FindGraphicClass(graphic->ClassName());
    if (!factory)
        throw Exception("Unknown picture class '" + graphic->ClassName() + "'");
    std::unique_ptr<TGraphic> copy = factory();
    copy->Assign(graphic);
    return copy;
}

} // namespace

void RegisterGraphicClass(const std::string& className, TGraphicFactory factory)
{
    GraphicClasses()[LowerCase(className)] = std::move(factory);
}

TGraphicFactory FindGraphicClass(const std::string& className)
{
    const auto& classes = GraphicClasses();
    const auto found = classes.find(LowerCase(className));
    return found == classes.end() ? TGraphicFactory() : found->second;
}

TPicture::TPicture() = default;

TPicture::~TPicture() = default;

void TPicture::Assign(const TPersistent* source)
{
    if (source == this)
        return;
    if (source == nullptr) {
        SetGraphic(nullptr);
        return;
    }
    if (const auto* picture = dynamic_cast<const TPicture*>(source)) {
        SetGraphic(CopyGraphic(picture->Graphic()));
        return;
    }
    if (const auto* graphic = dynamic_cast<const TGraphic*>(source)) {
        SetGraphic(CopyGraphic(graphic));
        return;
    }
    TPersistent::Assign(source);
}

void TPicture::SetGraphic(std::unique_ptr<TGraphic> graphic)
{
    FGraphic = std::move(graphic);
    // The picture reports every change of the graphic it holds as its own.
    if (FGraphic)
        FGraphic->OnChange = [this](TObject*) {
            if (OnChange)
                OnChange(this);
        };
    if (OnChange)
        OnChange(this);
}

void TPicture::LoadFromBytes(const std::string& className, const std::vector<std::uint8_t>& data)
{
    const TGraphicFactory factory = FindGraphicClass(className);
    if (!factory)
        throw Exception("Unknown picture class '" + className + "'");
    std::unique_ptr<TGraphic> graphic = factory();
    graphic->LoadFromBytes(data);
    SetGraphic(std::move(graphic));
}

void EnsureGuiApplication()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (qobject_cast<QGuiApplication*>(app) != nullptr)
        return;
    if (app != nullptr)
        throw Exception("A non-graphical application object exists already");
    static int argc = 1;
    static char name[] = "setup";
    static char* argv[] = {name, nullptr};
    // Lives as long as the process: Qt's GUI state must outlive every font and image.
    new QGuiApplication(argc, argv);
}
