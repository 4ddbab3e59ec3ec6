#include "twojumper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "stdctrls.h"

namespace {

bool IsVertical(TOrientationType o)
{
    return o == otLeft || o == otRight;
}

} // namespace

TTwoJumper::TTwoJumper(TComponent* AOwner) : TGraphicControl(AOwner)
{
    FControlStyle |= csReplicatable;
    SetBounds(Left(), Top(), 34, 18);
    SetCursor(crHandPoint); // clicking a jumper toggles it
    FOrientation = otUp;
    FClosed = false;
    FOutBitmap = std::make_unique<TBitmap>();
    FWorkBitmap = std::make_unique<TBitmap>();
    FSwapPending = false;
    FPainted = false;
    FBaseColor = clGray;
    FPinColor = clYellow;
    FJumperColor = clMaroon;
    FBorderStyle = bsSingle;
    // Tab reaches the jumper and Space clicks it, for those who work without a mouse.
    SetTabStop(true);
}

void TTwoJumper::DefineProperties()
{
    TGraphicControl::DefineProperties();
    RegisterBoolProperty("Closed", [this](bool v) { SetClosed(v); });
    RegisterColorProperty("BaseColor", [this](TColor c) { SetBaseColor(c); });
    RegisterColorProperty("PinColor", [this](TColor c) { SetPinColor(c); });
    RegisterColorProperty("JumperColor", [this](TColor c) { SetJumperColor(c); });
    RegisterEnumProperty("Orientation", {"otUp", "otDown", "otLeft", "otRight"},
                         [this](int v) { SetOrientation(static_cast<TOrientationType>(v)); });
    // A jumper has an outline or none; the window styles of the shared names do not apply.
    RegisterEnumProperty("BorderStyle", {BorderStyleNames()[bsNone], BorderStyleNames()[bsSingle]},
                         [this](int v) { SetBorderStyle(static_cast<TBorderStyle>(v)); });
}

TTwoJumper::~TTwoJumper()
{
    FOutBitmap.reset();
    FWorkBitmap.reset();
}

void TTwoJumper::SetClosed(bool value)
{
    if (value == FClosed)
        return;
    FClosed = value;
    Invalidate();
    NotifyAccessibleStateChanged();
}

std::string TTwoJumper::AccessibleName() const
{
    std::string name = TGraphicControl::AccessibleName();
    if (!name.empty() || Parent() == nullptr)
        return name;
    // The label nearest to the jumper in its panel names it, as it does on the board.
    const TLabel* nearest = nullptr;
    long best = 0;
    for (int i = 0; i < Parent()->ControlCount(); ++i) {
        const auto* label = dynamic_cast<const TLabel*>(Parent()->Controls(i));
        if (label == nullptr)
            continue;
        const long dx = std::max({0, label->Left() - (Left() + Width()), Left() - (label->Left() + label->Width())});
        const long dy = std::max({0, label->Top() - (Top() + Height()), Top() - (label->Top() + label->Height())});
        if (nearest == nullptr || dx * dx + dy * dy < best) {
            nearest = label;
            best = dx * dx + dy * dy;
        }
    }
    return nearest != nullptr && !nearest->AccessibleName().empty() ? nearest->AccessibleName() + " jumper" : "jumper";
}

std::string TTwoJumper::AccessibleDescription() const
{
    std::string description = TGraphicControl::AccessibleDescription();
    if (!description.empty())
        return description;
    // Whether a cap closes the pins is the checked state, which listeners hear change; the
    // description stays as it is.
    const bool horizontal = FOrientation == otUp || FOrientation == otDown;
    return std::string("Two-pin jumper, pins ") + (horizontal ? "side by side" : "one above the other")
        + "; checked while a cap closes them";
}

void TTwoJumper::SetBaseColor(TColor value)
{
    if (value == FBaseColor)
        return;
    FBaseColor = value;
    Invalidate();
}

void TTwoJumper::SetPinColor(TColor value)
{
    if (value == FPinColor)
        return;
    FPinColor = value;
    Invalidate();
}

void TTwoJumper::SetJumperColor(TColor value)
{
    if (value == FJumperColor)
        return;
    FJumperColor = value;
    Invalidate();
}

void TTwoJumper::SetBorderStyle(TBorderStyle value)
{
    if (value == FBorderStyle)
        return;
    FBorderStyle = value;
    Invalidate();
}

void TTwoJumper::SetOrientation(TOrientationType value)
{
    if (value == FOrientation)
        return;
    // Moving between the horizontal and the vertical pair turns the control's size, but only
    // at the next paint and only once it has been shown: a layout stores the turned size already.
    if (IsVertical(value) != IsVertical(FOrientation))
        FSwapPending = true;
    FOrientation = value;
    Invalidate();
}

TJumperHost* TTwoJumper::Host() const
{
    // The parent says whether the jumper is its own: a radio panel's derived classes are not.
    auto* host = dynamic_cast<TJumperHost*>(Parent());
    return host != nullptr && host->HostsJumpers() ? host : nullptr;
}

TColor TTwoJumper::ParentBackground() const
{
    return Host() != nullptr ? Parent()->Color() : clBtnFace;
}

void TTwoJumper::Click()
{
    FClosed = !FClosed;
    Invalidate();
    NotifyAccessibleStateChanged();
    if (TJumperHost* host = Host())
        host->JumperClicked(this);
    TGraphicControl::Click();
}

void TTwoJumper::RenderPicture()
{
    // The drawing is made at the resolution of the surface it goes to: on a scaled screen the
    // canvas draws the same shapes on the finer grid, and the turn moves device pixels.
    const int scale = Canvas()->Scale();
    FWorkBitmap->SetScale(scale);
    FOutBitmap->SetScale(scale);
    DrawLyingFlat();
    TurnIntoPlace();
}

void TTwoJumper::DrawLyingFlat()
{
    const int W = Width();
    const int H = Height();
    if (IsVertical(FOrientation))
        FWorkBitmap->SetSize(H, W);
    else
        FWorkBitmap->SetSize(W, H);
    const int BW = FWorkBitmap->Width();
    const int BH = FWorkBitmap->Height();
    TCanvas* canvas = FWorkBitmap->Canvas();

    auto savedBrush = std::make_unique<TBrush>();
    auto savedPen = std::make_unique<TPen>();
    savedBrush->Assign(canvas->Brush());
    savedPen->Assign(canvas->Pen());

    const TColor background = ParentBackground();
    canvas->Brush()->SetColor(background);
    canvas->Pen()->SetColor(background);
    canvas->Rectangle(0, 0, BW, BH);

    canvas->Pen()->SetStyle(psSolid);
    canvas->Pen()->SetWidth(1);

    const TColor body = FClosed ? FJumperColor : FBaseColor;
    canvas->Brush()->SetColor(body);
    canvas->Pen()->SetColor(FBorderStyle == bsSingle ? clBlack : body);

    if (FClosed)
        canvas->Rectangle(0, 0, BW, BH);
    else
        canvas->RoundRect(1, 1, BW - 1, BH - 1, BH / 2, BH / 2);

    canvas->Pen()->SetStyle(psClear);
    canvas->Brush()->SetColor(FPinColor);

    // Halves go to the even neighbour.
    const int q = static_cast<int>(std::nearbyint(BW / 3.5));
    const int cx = q + 1;
    const int r = std::min(q / 3, static_cast<int>(std::nearbyint(BH / 4.0)));
    const int cy = BH / 2;

    canvas->Ellipse(cx - r, cy - r, cx + r, cy + r);
    canvas->Ellipse(BW - cx - r, cy - r, BW - cx + r, cy + r);

    canvas->Brush()->Assign(savedBrush.get());
    canvas->Pen()->Assign(savedPen.get());
    savedBrush.reset();
    savedPen.reset();
}

void TTwoJumper::TurnIntoPlace()
{
    const int BW = FWorkBitmap->Width();
    const int BH = FWorkBitmap->Height();
    if (IsVertical(FOrientation))
        FOutBitmap->SetSize(BH, BW);
    else
        FOutBitmap->SetSize(BW, BH);
    if (BW <= 0 || BH <= 0)
        return;
    // The turn goes over the work surface's pixels: BW x BH times the scale.
    const int PW = FWorkBitmap->PixelWidth();
    const int PH = FWorkBitmap->PixelHeight();
    constexpr int kPixel = 4; // blue, green, red, x
    for (int y = 0; y < PH; ++y) {
        const std::uint8_t* in = FWorkBitmap->ScanLine(y);
        for (int x = 0; x < PW; ++x) {
            int ox = x;
            int oy = y;
            switch (FOrientation) {
            case otUp: break;
            case otDown:
                ox = PW - 1 - x;
                oy = PH - 1 - y;
                break;
            case otLeft: // anticlockwise: the drawing's left end comes to the bottom
                ox = y;
                oy = PW - 1 - x;
                break;
            case otRight: // clockwise: the drawing's left end comes to the top
                ox = PH - 1 - y;
                oy = x;
                break;
            }
            std::memcpy(FOutBitmap->ScanLine(oy) + static_cast<std::size_t>(ox) * kPixel,
                        in + static_cast<std::size_t>(x) * kPixel, kPixel);
        }
    }
}

void TTwoJumper::Paint()
{
    RenderPicture();
    if (FSwapPending) {
        FSwapPending = false;
        if (FPainted) {
            const int oldWidth = Width();
            const int oldHeight = Height();
            SetWidth(oldHeight);
            SetHeight(oldWidth);
        }
    }
    const TRect area = Rect(0, 0, Width(), Height());
    Canvas()->CopyRect(area, FOutBitmap->Canvas(), area);
    FPainted = true;
}
