#include "boardhighlight.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "boardimage.h"
#include "menus.h"
#include "radiopanel.h"
#include "stdctrls.h"

// ---- texts from the title -----------------------------------------------------------------

namespace {

bool IsAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsValidIdent(const std::string& s)
{
    if (s.empty() || !(IsAsciiLetter(s[0]) || s[0] == '_'))
        return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; });
}

} // namespace

std::string TitleToIdent(std::string s)
{
    if (s.empty() || IsValidIdent(s))
        return s;
    auto first = std::find_if(s.begin(), s.end(), [](char c) { return IsAsciiLetter(c) || c == '_'; });
    s.erase(s.begin(), first);
    if (s.size() > 1)
        s.erase(std::remove_if(s.begin() + 1, s.end(),
                               [](char c) { return !(IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'); }),
                s.end());
    return s;
}

// ---- the ring -----------------------------------------------------------------------------

namespace {

// a + b (two exact doubles) rounded once to float. Rounding the double sum again could land
// on the other side of a float tie, so the sum's own rounding error decides ties.
float SumToFloat(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    const double err = (a - (s - bb)) + (b - bb);
    const float f = static_cast<float>(s);
    const double fd = f;
    if (err == 0.0 || fd == s)
        return f;
    const float g =
        std::nextafter(f, s > fd ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
    const double gd = g;
    if (std::fabs(s - fd) != std::fabs(gd - s))
        return f; // not a tie: the double was already on the right side
    // A tie in double only: the true sum lies towards g when err points there.
    return ((gd > s) == (err > 0.0)) ? g : f;
}

std::uint8_t BlendByte(std::uint8_t background, std::uint8_t ring, float k, float w)
{
    const double value = std::nearbyint(background * static_cast<double>(k) + ring * static_cast<double>(w));
    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
}

} // namespace

void PaintRing(TBitmap* bitmap, int MaxX, int MaxY, float Intensity, TColor Color, bool Bright)
{
    // With fewer than two pixels on a side the scale would divide by zero: nothing to draw.
    if (bitmap == nullptr || MaxX < 1 || MaxY < 1)
        return;
    // Pixel byte order: blue, green, red.
    const std::uint8_t ring[3] = {static_cast<std::uint8_t>((Color >> 16) & 0xFF),
                                  static_cast<std::uint8_t>((Color >> 8) & 0xFF),
                                  static_cast<std::uint8_t>(Color & 0xFF)};
    // Each of these is the exact value rounded once to float: float division is correctly
    // rounded, and the products and differences below are exact in double.
    const float sx = 2.0f / static_cast<float>(MaxX);
    const float sy = 2.0f / static_cast<float>(MaxY);
    const float inner = 0.16f;
    const int lastX = std::min(MaxX, bitmap->PixelWidth() - 1);
    const int lastY = std::min(MaxY, bitmap->PixelHeight() - 1);
    for (int y = 0; y <= lastY; ++y) {
        std::uint8_t* row = bitmap->ScanLine(y);
        if (row == nullptr)
            return;
        const float v = static_cast<float>(y * static_cast<double>(sy) - 1.0);
        const double vv = static_cast<double>(v) * v;
        for (int x = 0; x <= lastX; ++x) {
            const float u = static_cast<float>(x * static_cast<double>(sx) - 1.0);
            const float d = SumToFloat(static_cast<double>(u) * u, vv);
            if (d >= 1.0f)
                continue; // outside the ellipse the background shows through exactly
            std::uint8_t* p = row + 4 * x;
            float w = inner;
            if (static_cast<double>(d) >= 0.5929) {
                const float r = std::sqrt(d);
                w = static_cast<float>(1.0 - 8.0 * std::fabs(static_cast<double>(r) - 0.875));
                if (Bright) {
                    w = 2.0f * w;
                    if (w > 1.0f) {
                        p[0] = p[1] = p[2] = 255;
                        p[3] = 0;
                        w = 2.0f - w;
                    }
                }
            }
            w = static_cast<float>(static_cast<double>(w) * Intensity);
            const float k = static_cast<float>(1.0 - w);
            for (int i = 0; i < 3; ++i)
                p[i] = BlendByte(p[i], ring[i], k, w);
        }
    }
}

// ---- TPopupForm ---------------------------------------------------------------------------

namespace {

// The pointer watch of a popup that closes when the pointer leaves it.
constexpr std::uintptr_t kPointerWatch = 1;
constexpr UINT kPointerWatchInterval = 50;

// The watch of the pointer on its way from the circle to the popup. It may wander this far off
// the straight lines to the popup, fall back this far from the nearest it has come, and rest
// this long, and still be on its way.
constexpr std::uintptr_t kTravelWatch = 2;
constexpr UINT kTravelWatchInterval = 25;
constexpr double kTravelSlack = 3.0;
constexpr int kTravelFallBack = 4;
constexpr long long kTravelRestMs = 500;

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TPoint CentreOf(const TRect& r)
{
    return {(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2};
}

// How far p lies from the rectangle (0 inside it).
int DistanceTo(const TRect& r, TPoint p)
{
    const double dx = std::max({r.Left - p.X, 0, p.X - (r.Right - 1)});
    const double dy = std::max({r.Top - p.Y, 0, p.Y - (r.Bottom - 1)});
    return static_cast<int>(std::lround(std::sqrt(dx * dx + dy * dy)));
}

// True when p lies within `slack` pixels of the region swept by the straight lines from `apex`
// into `target` (the convex hull of the point and the rectangle): the way a pointer takes
// from the circle to its popup, the way good menus keep a submenu while the pointer heads
// for it.
bool OnTheWay(TPoint apex, const TRect& target, TPoint p, double slack)
{
    struct P {
        double x, y;
    };
    std::vector<P> pts{{double(apex.X), double(apex.Y)},
                       {double(target.Left), double(target.Top)},
                       {double(target.Right), double(target.Top)},
                       {double(target.Right), double(target.Bottom)},
                       {double(target.Left), double(target.Bottom)}};
    std::sort(pts.begin(), pts.end(), [](P a, P b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    auto cross = [](P o, P a, P b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
    // Andrew's monotone chain: the hull, counter-clockwise.
    std::vector<P> hull;
    for (int pass = 0; pass < 2; ++pass) {
        const std::size_t base = hull.size();
        for (const P& q : pts) {
            while (hull.size() >= base + 2 && cross(hull[hull.size() - 2], hull.back(), q) <= 0)
                hull.pop_back();
            hull.push_back(q);
        }
        hull.pop_back();
        std::reverse(pts.begin(), pts.end());
    }
    const P q{double(p.X), double(p.Y)};
    bool inside = hull.size() >= 3;
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < hull.size(); ++i) {
        const P a = hull[i];
        const P b = hull[(i + 1) % hull.size()];
        if (cross(a, b, q) < 0)
            inside = false;
        const double lx = b.x - a.x, ly = b.y - a.y;
        const double len2 = lx * lx + ly * ly;
        const double t = len2 > 0 ? std::clamp(((q.x - a.x) * lx + (q.y - a.y) * ly) / len2, 0.0, 1.0) : 0.0;
        nearest = std::min(nearest, std::hypot(q.x - (a.x + t * lx), q.y - (a.y + t * ly)));
    }
    return inside || nearest <= slack;
}

// Moves the window so that it lies on the screen: left and top edges not negative, right and
// bottom edges not past the screen's.
void KeepOnScreen(TForm* form)
{
    int left = form->Left();
    int top = form->Top();
    if (left < 0)
        left = 0;
    else if (left + form->Width() > Screen->Width())
        left = Screen->Width() - form->Width();
    if (top < 0)
        top = 0;
    else if (top + form->Height() > Screen->Height())
        top = Screen->Height() - form->Height();
    form->SetBounds(left, top, form->Width(), form->Height());
}

} // namespace

TPopupForm::TPopupForm(TComponent* AOwner) : TForm(AOwner) {}

bool TPopupForm::CancelKey()
{
    // Escape closes the popup as its close box does.
    if (!TForm::CancelKey())
        Close();
    return true;
}

void TPopupForm::Dispatch(TMessage& message)
{
    if (message.Msg == WM_ACTIVATE) {
        WMActivate(message);
        return;
    }
    if (message.Msg == CM_MOUSELEAVE) {
        CMMouseLeave(message);
        return;
    }
    if (message.Msg == WM_TIMER && message.WParam == kPointerWatch) {
        WatchPointer();
        return;
    }
    if (message.Msg == WM_TIMER && message.WParam == kTravelWatch) {
        WatchTravel();
        return;
    }
    TForm::Dispatch(message);
}

void TPopupForm::WMActivate(TMessage& message)
{
    // The group's ring follows the activation; the form's own handling is not wanted here.
    if (FHighlight != nullptr)
        FHighlight->SetPopupActive(message.WParam != WA_INACTIVE);
    message.Result = 0;
}

void TPopupForm::CMMouseLeave(TMessage& message)
{
    // The notification also comes when the pointer only leaves one of our own controls.
    TPoint p;
    GetCursorPos(&p);
    if (PtInRect(BoundsRect(), p) || !FCloseOnLeave) {
        TForm::Dispatch(message);
        return;
    }
    Close();
}

void TPopupForm::SetCloseOnLeave(bool value)
{
    FCloseOnLeave = value;
    // The window's frame belongs to the window manager: a pointer leaving over the title bar
    // or a border brings us no notification, so while the rule holds the pointer is watched.
    // Nothing runs while no popup waits for the pointer to leave it.
    if (value) {
        FWatchedBounds = BoundsRect();
        SetTimer(Handle(), kPointerWatch, kPointerWatchInterval);
    } else if (HandleAllocated()) {
        KillTimer(Handle(), kPointerWatch);
    }
}

void TPopupForm::WatchPointer()
{
    if (!FCloseOnLeave || !Visible())
        return;
    // A window being moved or sized follows the pointer a moment late: judge it once it
    // stands still.
    if (BoundsRect() != FWatchedBounds) {
        FWatchedBounds = BoundsRect();
        return;
    }
    TPoint p;
    GetCursorPos(&p);
    if (!PtInRect(BoundsRect(), p))
        Close();
}

void TPopupForm::AwaitPointer(const TRect& circle)
{
    FTravelling = true;
    FTravelFrom = circle;
    TPoint p;
    GetCursorPos(&p);
    FTravelMovedAt = NowMs();
    FTravelNearest = DistanceTo(BoundsRect(), p);
    SetTimer(Handle(), kTravelWatch, kTravelWatchInterval);
}

void TPopupForm::WatchTravel()
{
    auto stop = [this] {
        FTravelling = false;
        KillTimer(Handle(), kTravelWatch);
    };
    // Closed, or held open meanwhile (a click, its menu entry): nothing to wait for.
    if (!FTravelling || !Visible() || FCloseOnLeave || FHighlight == nullptr || FHighlight->Pinned()) {
        stop();
        return;
    }
    TPoint p;
    GetCursorPos(&p);
    if (PtInRect(BoundsRect(), p)) {
        stop();
        FHighlight->EnterPopup();
        return;
    }
    // Back on the circle: its own notifications decide again when the pointer leaves it.
    if (PtInRect(FTravelFrom, p)) {
        stop();
        return;
    }
    // Coming nearer is what counts: a pointer that rests, or wanders along the gap, for a
    // moment is not on its way.
    const long long now = NowMs();
    const int distance = DistanceTo(BoundsRect(), p);
    if (distance < FTravelNearest) {
        FTravelNearest = distance;
        FTravelMovedAt = now;
    }
    TControl* under = FindControlAtScreenPos(p);
    const bool onAnotherCircle = under != nullptr && under != FHighlight && under->ClassName() == "TBoardHighlight";
    const bool onTheWay =
        OnTheWay(CentreOf(FTravelFrom), BoundsRect(), p, kTravelSlack) && distance <= FTravelNearest + kTravelFallBack;
    if (onTheWay && !onAnotherCircle && now - FTravelMovedAt < kTravelRestMs)
        return;
    // Stopped short, turned away or gone elsewhere: as if it had left the circle there.
    stop();
    Close();
}

void TPopupForm::FrameChanged()
{
    const bool placed = FPlaced && Left() == FPlacedAt.X && Top() == FPlacedAt.Y;
    KeepOnScreen(this);
    if (placed)
        FPlacedAt = {Left(), Top()};
}

// ---- TBoardHighlight ----------------------------------------------------------------------

namespace {

struct MenuPlace {
    const char* caption;
    const char* nameBase;
    std::vector<std::string> before; // the new menu goes before the first of these
};

const MenuPlace& PlaceOf(THighlightType type)
{
    static const MenuPlace options{"&Options", "Options", {"&Help"}};
    static const MenuPlace settings{"&Settings", "Settings", {"&Calibration", "&Options", "&Help"}};
    static const MenuPlace calibration{"&Calibration", "Calibration", {"&Options", "&Help"}};
    switch (type) {
    case htSettings: return settings;
    case htCalibration: return calibration;
    default: return options;
    }
}

bool IsBoardImage(const TControl* control)
{
    return control != nullptr && SameText(control->ClassName(), "TBoardImage");
}

} // namespace

TBoardHighlight::TBoardHighlight(TComponent* AOwner)
    : TGraphicControl(AOwner),
      FIdleImage(std::make_unique<TBitmap>()),
      FActiveImage(std::make_unique<TBitmap>()),
      FHoverImage(std::make_unique<TBitmap>())
{
    SetBounds(0, 0, 65, 65);
    // A circle is clicked like a button.
    SetCursor(crHandPoint);
    FHover = false;
    FInitialized = false;
    FPinned = false;
    FPopupActive = false;
    FPopup = nullptr;
    FMenu = nullptr;
    FCreatePopup = true;
    SetHighlightType(htSettings);
    // Tab reaches the circle and Space or Enter presses it, for those who work without a mouse.
    SetTabStop(true);
}

void TBoardHighlight::DefineProperties()
{
    TGraphicControl::DefineProperties();
    RegisterBoolProperty("CreatePopup", [this](bool v) { SetCreatePopup(v); });
    RegisterEnumProperty("HighlightType", {"htOptions", "htSettings", "htCalibration"},
                         [this](int v) { SetHighlightType(static_cast<THighlightType>(v)); });
    RegisterReference<TRadioPanel>("RadioPanel", [this](TRadioPanel* v) { SetRadioPanel(v); });
    RegisterStringProperty("Title", [this](const std::string& v) { SetTitle(v); });
}

TBoardHighlight::~TBoardHighlight()
{
    // The popup goes now, while this highlight is still whole: hiding it reports a
    // deactivation, which must not reach a half-destroyed highlight.
    if (FPopup != nullptr) {
        TPopupForm* popup = FPopup;
        FPopup = nullptr;
        popup->FHighlight = nullptr;
        popup->OnClose = nullptr;
        delete popup;
    }
}

void TBoardHighlight::SetHighlightType(THighlightType value)
{
    if (value == FHighlightType)
        return;
    FHighlightType = value;
    switch (value) {
    case htOptions:
        FRingColor = 0xFF0000;
        FIdleIntensity = 0.25f;
        FHoverIntensity = 0.5f;
        FActiveIntensity = 1.0f;
        break;
    case htSettings:
        FRingColor = 0x00FFFF;
        FIdleIntensity = 0.5f;
        FHoverIntensity = 0.75f;
        FActiveIntensity = 1.0f;
        break;
    case htCalibration:
        FRingColor = 0x0000FF;
        FIdleIntensity = 0.5f;
        FHoverIntensity = 0.75f;
        FActiveIntensity = 1.0f;
        break;
    }
    Invalidate();
}

void TBoardHighlight::SetTitle(const std::string& value)
{
    if (value == FTitle)
        return;
    FTitle = value;
    FPopupCaption = StripHotkey(value);
    FNamePrefix = TitleToIdent(value);
}

void TBoardHighlight::SetRadioPanel(TRadioPanel* value)
{
    if (value == FRadioPanel)
        return;
    if (value == nullptr) {
        FRadioPanel = nullptr;
        return;
    }
    if (PanelTakenByUnlinked(value))
        return;
    FRadioPanel = value;
    if (!IsDesigning() || IsLoading() || Parent() == nullptr)
        return;
    OfferPanelToLinked(value);
}

bool TBoardHighlight::PanelTakenByUnlinked(TRadioPanel* value) const
{
    TWinControl* parent = Parent();
    if (parent == nullptr)
        return false;
    // One panel may serve several highlights only if they are linked.
    for (int i = 0; i < parent->ControlCount(); ++i) {
        TControl* c = parent->Controls(i);
        if (c == this || !SameText(c->ClassName(), "TBoardHighlight"))
            continue;
        auto* other = dynamic_cast<TBoardHighlight*>(c);
        if (other == nullptr || other->FRadioPanel != value)
            continue;
        if (other->FTitle != FTitle || other->FHighlightType != FHighlightType) {
            if (parent->IsDesigning())
                MessageDlg(value->Name() + " has already been assigned to " + other->Name() + ".", mtError, mbOK);
            return true;
        }
    }
    return false;
}

void TBoardHighlight::OfferPanelToLinked(TRadioPanel* value)
{
    TWinControl* parent = Parent();
    for (int i = 0; i < parent->ControlCount(); ++i) {
        TControl* c = parent->Controls(i);
        if (c == this || !IsLinkedTo(c))
            continue;
        auto* other = static_cast<TBoardHighlight*>(c);
        if (other->FRadioPanel == value)
            continue;
        if (MessageDlg(Name() + "'s RadioPanel property changed. Synchronize linked component " + other->Name() + "?",
                       mtConfirmation, mbYesNo)
            == mrYes)
            other->AssignRadioPanel(value);
    }
}

bool TBoardHighlight::IsLinkedTo(const TControl* control) const
{
    if (control == nullptr || !SameText(control->ClassName(), "TBoardHighlight"))
        return false;
    const auto* other = dynamic_cast<const TBoardHighlight*>(control);
    return other != nullptr && other->FTitle == FTitle && other->FHighlightType == FHighlightType;
}

template <class Fn>
void TBoardHighlight::ForEachLinked(Fn fn)
{
    TWinControl* parent = Parent();
    if (!IsBoardImage(parent))
        return;
    const int count = parent->ControlCount();
    // A handler may reorder the children; the walk still goes by index, but never past the end.
    for (int i = 0; i < count && i < parent->ControlCount(); ++i) {
        TControl* c = parent->Controls(i);
        if (IsLinkedTo(c))
            fn(static_cast<TBoardHighlight*>(c));
    }
}

void TBoardHighlight::BuildImages()
{
    const int w = Width();
    const int h = Height();
    // On a scaled screen the images hold the device pixels under the control, and the ring is
    // the same formula evaluated on that finer grid: sharp, not a small ring blown up.
    const int scale = Canvas()->Scale();
    const struct {
        TBitmap* image;
        float intensity;
        bool bright;
    } images[] = {{FIdleImage.get(), FIdleIntensity, false},
                  {FActiveImage.get(), FActiveIntensity, true},
                  {FHoverImage.get(), FHoverIntensity, false}};
    for (const auto& item : images) {
        item.image->SetScale(scale);
        item.image->SetSize(w, h);
        if (w <= 0 || h <= 0)
            continue;
        // What has been drawn under the control so far: the board and earlier siblings.
        item.image->Canvas()->CopyRect(Rect(0, 0, w, h), Canvas(), Rect(0, 0, w, h));
        PaintRing(item.image, item.image->PixelWidth() - 1, item.image->PixelHeight() - 1, item.intensity, FRingColor,
                  item.bright);
    }
}

void TBoardHighlight::FirstPaintSetup()
{
    BuildImages();
    if (auto* board = dynamic_cast<TBoardImage*>(Parent()); board != nullptr && IsBoardImage(board)) {
        FMenu = board->Menu();
        AddMenuEntry();
    } else {
        FMenu = nullptr;
    }
}

void TBoardHighlight::Paint()
{
    if (IsDesigning()) {
        BuildImages();
    } else if (!FInitialized) {
        // The images are made of what the canvas holds under the circle, which is the board
        // only where this paint reaches. Made from a paint of an exposed part, they would keep
        // whatever else was there (a window that covered the circle) for the rest of the run.
        if (!PaintCoversControl()) {
            Invalidate();
            return;
        }
        FirstPaintSetup();
        FInitialized = true;
    }
    TBitmap* image = FIdleImage.get();
    if (FHover && FPopupActive)
        image = FActiveImage.get();
    else if (FHover || FPopupActive)
        image = FHoverImage.get();
    Canvas()->CopyRect(Rect(0, 0, Width(), Height()), image->Canvas(), Rect(0, 0, Width(), Height()));
}

void TBoardHighlight::Dispatch(TMessage& message)
{
    // Handled here and not passed on: the board image must not see the circle's notifications.
    if (message.Msg == CM_MOUSEENTER) {
        CMMouseEnter(message);
        return;
    }
    if (message.Msg == CM_MOUSELEAVE) {
        CMMouseLeave(message);
        return;
    }
    TGraphicControl::Dispatch(message);
}

void TBoardHighlight::CMMouseEnter(TMessage& message)
{
    if (FHover)
        return;
    FHover = true;
    Invalidate();
    if (FCreatePopup)
        ShowPopup();
    if (message.WParam == 1)
        return;
    ForEachLinked([](TBoardHighlight* h) { h->Perform(CM_MOUSEENTER, 1, 0); });
}

void TBoardHighlight::CMMouseLeave(TMessage& message)
{
    if (!FHover)
        return;
    if (FPopup != nullptr && !FPinned) {
        TPoint p;
        GetCursorPos(&p);
        if (PtInRect(FPopup->BoundsRect(), p)) {
            EnterPopup();
        } else if (HeadingForPopup(p)) {
            // On its way across the gap: the popup decides when the pointer gets there.
            FPopup->AwaitPointer(Bounds(ClientToScreen({0, 0}).X, ClientToScreen({0, 0}).Y, Width(), Height()));
        } else {
            FPopup->Close();
        }
    }
    if (message.WParam == 1)
        return;
    ForEachLinked([](TBoardHighlight* h) { h->Perform(CM_MOUSELEAVE, 1, 0); });
}

void TBoardHighlight::EnterPopup()
{
    if (FPopup == nullptr)
        return;
    // From the circle into its popup: keep it open until the pointer leaves it.
    FPopup->SetCloseOnLeave(true);
    Pin();
}

bool TBoardHighlight::HeadingForPopup(TPoint p) const
{
    if (FPopup == nullptr || !FPopup->Visible())
        return false;
    // Left on the popup's side of the circle, not anywhere else.
    const TPoint origin = ClientToScreen({0, 0});
    return OnTheWay(CentreOf(Bounds(origin.X, origin.Y, Width(), Height())), FPopup->BoundsRect(), p, kTravelSlack);
}

void TBoardHighlight::Click()
{
    TGraphicControl::Click();
    Pin();
}

void TBoardHighlight::Pin()
{
    if (FPopup != nullptr) {
        FPinned = true;
        SetMenuChecked(true);
    }
    ForEachLinked([](TBoardHighlight* h) { h->PinAndFocus(); });
    ForEachLinked([](TBoardHighlight* h) { h->NotifyAccessibleStateChanged(); });
}

void TBoardHighlight::PinAndFocus()
{
    if (FPopup == nullptr)
        return;
    FPinned = true;
    SetMenuChecked(true);
    // While another program is active the popup stays shown without taking its keystrokes;
    // it gets the focus when the user activates it.
    if (Application != nullptr && !Application->Active())
        return;
    // Focusing a window means focusing its active control (the option panel or the Done
    // button since ShowPopup); the window itself only when it has none.
    TWinControl* target = FPopup->ActiveControl();
    if (target != nullptr && target->CanFocus())
        target->SetFocus();
    else
        FPopup->SetFocus();
}

void TBoardHighlight::SetPopupActive(bool value)
{
    ApplyPopupActive(value, true);
}

void TBoardHighlight::ApplyPopupActive(bool value, bool relay)
{
    FPopupActive = value;
    BringToFront();
    Invalidate();
    TWinControl* parent = Parent();
    if (!relay || !IsBoardImage(parent))
        return;
    // Bringing a companion to the front moves it to the end of the list, so the next
    // child then stands at the same index.
    int n = parent->ControlCount();
    int i = 0;
    while (i < n && i < parent->ControlCount()) {
        TControl* c = parent->Controls(i);
        if (c != this && IsLinkedTo(c)) {
            static_cast<TBoardHighlight*>(c)->ApplyPopupActive(value, false);
            --n;
        } else {
            ++i;
        }
    }
}

void TBoardHighlight::ClearHover()
{
    FHover = false;
    Invalidate();
    NotifyAccessibleStateChanged();
}

// ---- what a listener meets ------------------------------------------------------------------

std::string TBoardHighlight::AccessibleName() const
{
    const std::string name = TGraphicControl::AccessibleName();
    return name.empty() ? FPopupCaption : name;
}

std::string TBoardHighlight::AccessibleDescription() const
{
    const std::string description = TGraphicControl::AccessibleDescription();
    return description.empty() ? StripHotkey(PlaceOf(FHighlightType).caption) : description;
}

unsigned TBoardHighlight::AccessibleState() const
{
    // Lit, and the group's popup shown and held open (a closing popup is still shown while
    // its close handler darkens the group).
    bool pinned = false;
    const_cast<TBoardHighlight*>(this)->ForEachLinked(
        [&](TBoardHighlight* h) { pinned = pinned || (h->FPopup != nullptr && h->FPinned && h->FPopup->Visible()); });
    return FHover && pinned ? asPressed : 0u;
}

void TBoardHighlight::DoAccessibleAction()
{
    // What the pointer does: it enters the circle, clicks it and leaves again.
    Perform(CM_MOUSEENTER, 0, 0);
    Click();
    Perform(CM_MOUSELEAVE, 0, 0);
}

// ---- the popup window ---------------------------------------------------------------------

void TBoardHighlight::ShowPopup()
{
    if (FPopup != nullptr) {
        ShowPopupAgain();
        return;
    }
    // The popup of a linked group is made once; its maker shows it on the relayed entry.
    if (LinkedPopupExists())
        return;

    TPopupForm* popup = NewPopupForm();
    TPoint panelPlace{0, 0};
    const int memoHeight = TakePanelIn(popup, panelPlace);
    SetUpPopupFrame(popup);
    popup->FPlaceOffset = PopupOffset(panelPlace);
    PlacePopup();

    popup->OnClose = [this](TObject* sender, TCloseAction& action) { PopupClose(sender, action); };

    TButton* done = BuildPopupControls(popup, memoHeight);
    KeepOnScreen(popup);
    ShowNewPopup(popup, FRadioPanel != nullptr ? static_cast<TWinControl*>(FRadioPanel) : done);
}

void TBoardHighlight::ShowPopupAgain()
{
    if (!FPopup->Visible()) {
        FPinned = false; // a popup shown again starts unpinned
        // Beside the circle where it is now (the main window may have moved), unless the
        // user has put the popup elsewhere.
        if (!FPopup->FPlaced || (FPopup->Left() == FPopup->FPlacedAt.X && FPopup->Top() == FPopup->FPlacedAt.Y))
            PlacePopup();
    }
    if (Application != nullptr && !Application->Active())
        FPopup->ShowWithoutActivating();
    else
        FPopup->ShowAndRaise();
}

bool TBoardHighlight::LinkedPopupExists() const
{
    for (int i = 0; i < Screen->FormCount(); ++i) {
        TForm* f = Screen->Forms(i);
        if (f->Caption() == FPopupCaption && f->Tag() == static_cast<long>(FHighlightType))
            return true;
    }
    return false;
}

TPopupForm* TBoardHighlight::NewPopupForm()
{
    auto* popup = new TPopupForm(this);
    FPopup = popup;
    popup->FHighlight = this;
    popup->SetAutoScroll(false);
    popup->SetBorderStyle(bsSizeToolWin);
    popup->SetFormStyle(fsStayOnTop);
    FPinned = false;
    return popup;
}

int TBoardHighlight::TakePanelIn(TPopupForm* popup, TPoint& layoutPlace)
{
    if (FRadioPanel == nullptr) {
        popup->SetBounds(popup->Left(), popup->Top(), 194, 141);
        return 58;
    }
    const int memoHeight = FRadioPanel->MemoHeight();
    popup->OnActivate = FRadioPanel->OnActivate;
    popup->OnDeactivate = FRadioPanel->OnDeactivate;
    layoutPlace = {FRadioPanel->Left(), FRadioPanel->Top()};
    FRadioPanel->SetBounds(0, 0, FRadioPanel->Width(), FRadioPanel->Height());
    FRadioPanel->SetVisible(true);
    // Status bar 19, buttons 25, 6 above the buttons, 1 between panel and memo.
    popup->SetClientWidth(FRadioPanel->Width());
    popup->SetClientHeight(FRadioPanel->Height() + memoHeight + 51);
    FRadioPanel->SetParent(popup);
    FRadioPanel->SetAnchors(FRadioPanel->FinalAnchors());
    FRadioPanel->FInPopup = true;
    return memoHeight;
}

void TBoardHighlight::SetUpPopupFrame(TPopupForm* popup) const
{
    popup->SetCaption(FPopupCaption);
    popup->SetWidth(std::max(194, popup->Width()));
    popup->SetHeight(std::max(122, popup->Height()));
    // The user may enlarge the window but not shrink it below its first size.
    popup->SetMinimumSize(popup->Width(), popup->Height());
    popup->SetTag(static_cast<long>(FHighlightType));
    popup->SetPosition(poDesigned);
}

TPoint TBoardHighlight::PopupOffset(TPoint layoutPlace) const
{
    // Where the panel was laid out, moved by as much as the board has moved since its
    // first paint; without a panel, just below the board.
    TWinControl* parent = Parent();
    int dx = 0;
    int dy = 0;
    if (auto* board = dynamic_cast<TBoardImage*>(parent); board != nullptr && IsBoardImage(board)) {
        dx = board->FDesignLeft - layoutPlace.X;
        dy = board->FDesignTop - layoutPlace.Y;
    }
    if (FRadioPanel == nullptr) {
        dx = 0;
        dy = -((parent != nullptr ? parent->Height() : 0) + 38);
    }
    return {dx, dy};
}

TButton* TBoardHighlight::BuildPopupControls(TPopupForm* popup, int memoHeight)
{
    const int cw = popup->ClientWidth();
    const int ch = popup->ClientHeight();
    auto place = [popup](TControl* c, const char* name, const TRect& r, TAnchors anchors) {
        c->SetName(name);
        c->SetParent(popup);
        c->SetBounds(r.Left, r.Top, r.Width(), r.Height());
        c->SetAnchors(anchors);
    };

    auto* status = new TStatusBar(popup);
    status->SetAlign(alNone);
    place(status, "PopupStatus", Bounds(0, ch - 19, cw, 19), akLeft | akRight | akBottom);
    status->SetSimplePanel(pbNone);
    popup->PopupStatus = status;

    auto* previous = new TButton(popup);
    place(previous, "PreviousButton", Bounds(6, ch - 44, 58, 25), akLeft | akBottom);
    previous->SetCaption("Previous");
    previous->OnClick = [this](TObject* sender) { PreviousButtonClick(sender); };

    auto* next = new TButton(popup);
    place(next, "NextButton", Bounds((cw - 58) / 2, ch - 44, 58, 25), akBottom);
    next->SetCaption("Next");
    next->OnClick = [this](TObject* sender) { NextButtonClick(sender); };

    auto* done = new TButton(popup);
    place(done, "DoneButton", Bounds(cw - 64, ch - 44, 58, 25), akRight | akBottom);
    done->SetCaption("Done");
    done->OnClick = [this](TObject* sender) { DoneButtonClick(sender); };

    auto* memo = new TMemo(popup);
    place(memo, "StatusMemo", Bounds(6, done->Top() - 6 - memoHeight, cw - 12, memoHeight),
          akLeft | akTop | akRight | akBottom);
    memo->SetReadOnly(true);
    memo->SetAccessibleName("Explanation");
    memo->SetScrollBars(ssVertical);
    memo->Clear();

    if (FRadioPanel != nullptr)
        memo->Lines()->Assign(FRadioPanel->Lines());
    return done;
}

void TBoardHighlight::ShowNewPopup(TPopupForm* popup, TWinControl* focus)
{
    if (Application != nullptr && !Application->Active()) {
        // Another program has the keyboard: shown, and focused once the user activates it.
        popup->ShowWithoutActivating();
        popup->SetActiveControl(focus);
        return;
    }
    popup->Show();
    // Focusing activates the window, which switches the group to its active ring.
    focus->SetFocus();
}

void TBoardHighlight::PlacePopup()
{
    TPopupForm* popup = FPopup;
    if (popup == nullptr)
        return;
    TWinControl* parent = Parent();
    const int parentLeft = parent != nullptr ? parent->Left() : 0;
    const int parentTop = parent != nullptr ? parent->Top() : 0;
    // The board's place counts from the main window's outer corner (it centres itself on the
    // window's outer size); on a maximised window that corner is the screen's, and a window
    // the user has moved takes its popups along.
    TControl* window = parent;
    while (window != nullptr && window->Parent() != nullptr)
        window = window->Parent();
    const bool isForm = dynamic_cast<TForm*>(window) != nullptr;
    const int originX = isForm ? window->Left() : 0;
    const int originY = isForm ? window->Top() : 0;
    popup->SetBounds(originX + parentLeft - popup->FPlaceOffset.X, originY + parentTop - popup->FPlaceOffset.Y,
                     popup->Width(), popup->Height());
    KeepOnScreen(popup);
    popup->FPlacedAt = {popup->Left(), popup->Top()};
    popup->FPlaced = true;
}

void TBoardHighlight::PopupClose(TObject*, TCloseAction&)
{
    SetMenuChecked(false);
    if (FPopup != nullptr)
        FPopup->SetCloseOnLeave(false);
    ClearHover();
    ForEachLinked([](TBoardHighlight* h) { h->ClearHover(); });
}

void TBoardHighlight::DoneButtonClick(TObject*)
{
    if (FPopup != nullptr)
        FPopup->Close();
}

// ---- the menu entry -----------------------------------------------------------------------

TMenuItem* TBoardHighlight::CreateMenuEntry(TComponent* owner)
{
    auto* entry = new TMenuItem(owner);
    // A title without any ASCII letter gives no identifier; a name of digits only is none.
    entry->SetName(UniqueComponentName(owner, FNamePrefix.empty() ? std::string("Item") : FNamePrefix));
    entry->SetCaption(FTitle);
    entry->OnClick = [this](TObject* sender) { MenuClick(sender); };
    return entry;
}

void TBoardHighlight::AddMenuEntry()
{
    if (FMenu == nullptr)
        return;
    const MenuPlace& place = PlaceOf(FHighlightType);
    TMenuItem* bar = FMenu->Items();
    for (int i = 0; i < bar->Count(); ++i) {
        TMenuItem* menu = bar->Items(i);
        if (menu->Caption() != place.caption)
            continue;
        for (int j = 0; j < menu->Count(); ++j)
            if (menu->Items(j)->Caption() == FTitle)
                return; // a linked highlight made it
        if (FTitle.empty())
            return;
        menu->Add(CreateMenuEntry(FMenu->Owner()));
        return;
    }

    TComponent* owner = FMenu->Owner();
    auto* menu = new TMenuItem(owner);
    menu->SetName(UniqueComponentName(owner, place.nameBase));
    menu->SetCaption(place.caption);
    int index = bar->Count();
    for (int i = 0; i < bar->Count(); ++i) {
        const std::string& caption = bar->Items(i)->Caption();
        if (std::find(place.before.begin(), place.before.end(), caption) != place.before.end()) {
            index = i;
            break;
        }
    }
    bar->Insert(index, menu);
    if (!FTitle.empty())
        menu->Add(CreateMenuEntry(owner));
}

bool TBoardHighlight::FindMenuEntry(TMenuItem*& menu, int& index) const
{
    if (FMenu == nullptr)
        return false;
    const char* caption = PlaceOf(FHighlightType).caption;
    TMenuItem* bar = FMenu->Items();
    for (int i = 0; i < bar->Count(); ++i) {
        TMenuItem* m = bar->Items(i);
        if (m->Caption() != caption)
            continue;
        for (int j = 0; j < m->Count(); ++j) {
            if (m->Items(j)->Caption() == FTitle) {
                menu = m;
                index = j;
                return true;
            }
        }
    }
    return false;
}

void TBoardHighlight::SetMenuChecked(bool value)
{
    TMenuItem* menu = nullptr;
    int index = 0;
    if (FindMenuEntry(menu, index))
        menu->Items(index)->SetChecked(value);
}

void TBoardHighlight::MenuClick(TObject* Sender)
{
    auto* item = dynamic_cast<TMenuItem*>(Sender);
    if (item != nullptr && item->ClassName() == "TMenuItem" && item->Checked()) {
        // Pinned open: close it, whoever of the group made it.
        if (FPopup != nullptr) {
            FPopup->Close();
            return;
        }
        ForEachLinked([Sender](TBoardHighlight* h) {
            if (h->FPopup != nullptr)
                h->MenuClick(Sender);
        });
        return;
    }
    Perform(CM_MOUSEENTER, 0, 0);
    Pin();
    Perform(CM_MOUSELEAVE, 0, 0);
}

void TBoardHighlight::StepEntry(int direction)
{
    TMenuItem* menu = nullptr;
    int j = 0;
    if (!FindMenuEntry(menu, j))
        return;
    if (FPopup != nullptr)
        FPopup->Close();
    const int c = menu->Count();
    int target = direction < 0 ? (j == 0 ? c - 1 : j - 1) : (j == c - 1 ? 0 : j + 1);
    TMenuItem* entry = menu->Items(target);
    if (entry->OnClick)
        entry->OnClick(this);
}

void TBoardHighlight::PreviousButtonClick(TObject*)
{
    StepEntry(-1);
}

void TBoardHighlight::NextButtonClick(TObject*)
{
    StepEntry(+1);
}
