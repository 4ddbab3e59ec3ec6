#include "highlightpopup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "radiopanel.h"
#include "stdctrls.h"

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

// The window's layout, in pixels: a status bar along the bottom, the buttons above it with a
// margin, and the explanation between the option panel and the buttons.
constexpr int kStatusHeight = 19;
constexpr int kButtonWidth = 58;
constexpr int kButtonHeight = 25;
constexpr int kMargin = 6;
constexpr int kPanelGap = 1;
// Without an option panel: the window's size and the explanation's height.
constexpr int kBareWidth = 194;
constexpr int kBareHeight = 141;
constexpr int kBareMemoHeight = 58;
// The window never starts smaller than this.
constexpr int kMinWidth = 194;
constexpr int kMinHeight = 122;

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

// ---- closing when the pointer has gone ------------------------------------------------------

bool TPopupForm::CloseIfLeft(TPoint p)
{
    if (!FCloseOnLeave || PtInRect(BoundsRect(), p))
        return false;
    Close();
    return true;
}

void TPopupForm::CMMouseLeave(TMessage& message)
{
    // The notification also comes when the pointer only leaves one of our own controls.
    TPoint p;
    GetCursorPos(&p);
    if (!CloseIfLeft(p))
        TForm::Dispatch(message);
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
    CloseIfLeft(p);
}

void TPopupForm::PointerLeftCircle(const TRect& circle, TPoint p)
{
    if (PtInRect(BoundsRect(), p)) {
        if (FHighlight != nullptr)
            FHighlight->EnterPopup();
    } else if (Visible() && OnTheWayFrom(circle, p)) {
        // On its way across the gap: decided when the pointer gets here.
        AwaitPointer(circle);
    } else {
        Close();
    }
}

bool TPopupForm::OnTheWayFrom(const TRect& circle, TPoint p) const
{
    // Left on the window's side of the circle, not anywhere else.
    return OnTheWay(CentreOf(circle), BoundsRect(), p, kTravelSlack);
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
    const bool onAnotherCircle = FHighlight->IsOtherCircle(under);
    const bool onTheWay = OnTheWayFrom(FTravelFrom, p) && distance <= FTravelNearest + kTravelFallBack;
    if (onTheWay && !onAnotherCircle && now - FTravelMovedAt < kTravelRestMs)
        return;
    // Stopped short, turned away or gone elsewhere: as if it had left the circle there.
    stop();
    Close();
}

// ---- building -------------------------------------------------------------------------------

int TPopupForm::TakePanelIn(TRadioPanel* panel, TPoint& layoutPlace)
{
    if (panel == nullptr) {
        SetBounds(Left(), Top(), kBareWidth, kBareHeight);
        return kBareMemoHeight;
    }
    const int memoHeight = panel->MemoHeight();
    OnActivate = panel->OnActivate;
    OnDeactivate = panel->OnDeactivate;
    layoutPlace = {panel->Left(), panel->Top()};
    panel->SetBounds(0, 0, panel->Width(), panel->Height());
    panel->SetVisible(true);
    SetClientWidth(panel->Width());
    SetClientHeight(panel->Height() + kPanelGap + memoHeight + kMargin + kButtonHeight + kStatusHeight);
    panel->SetParent(this);
    panel->SetAnchors(panel->FinalAnchors());
    panel->FInPopup = true;
    return memoHeight;
}

void TPopupForm::SetUpFrame(const std::string& caption, long tag)
{
    SetCaption(caption);
    SetWidth(std::max(kMinWidth, Width()));
    SetHeight(std::max(kMinHeight, Height()));
    // The user may enlarge the window but not shrink it below its first size.
    SetMinimumSize(Width(), Height());
    SetTag(tag);
    SetPosition(poDesigned);
}

TPopupForm::TButtons TPopupForm::BuildControls(int memoHeight, const TRadioPanel* panel)
{
    const int cw = ClientWidth();
    const int ch = ClientHeight();
    auto place = [this](TControl* c, const char* name, const TRect& r, TAnchors anchors) {
        c->SetName(name);
        c->SetParent(this);
        c->SetBounds(r.Left, r.Top, r.Width(), r.Height());
        c->SetAnchors(anchors);
    };

    auto* status = new TStatusBar(this);
    status->SetAlign(alNone);
    place(status, "PopupStatus", Bounds(0, ch - kStatusHeight, cw, kStatusHeight), akLeft | akRight | akBottom);
    status->SetSimplePanel(pbNone);
    PopupStatus = status;

    const int buttonTop = ch - kStatusHeight - kButtonHeight;
    auto button = [&](const char* name, const char* caption, int left, TAnchors anchors) {
        auto* b = new TButton(this);
        place(b, name, Bounds(left, buttonTop, kButtonWidth, kButtonHeight), anchors);
        b->SetCaption(caption);
        return b;
    };
    TButtons buttons{};
    buttons.previous = button("PreviousButton", "Previous", kMargin, akLeft | akBottom);
    buttons.next = button("NextButton", "Next", (cw - kButtonWidth) / 2, akBottom);
    buttons.done = button("DoneButton", "Done", cw - kMargin - kButtonWidth, akRight | akBottom);

    auto* memo = new TMemo(this);
    place(memo, "StatusMemo", Bounds(kMargin, buttonTop - kMargin - memoHeight, cw - 2 * kMargin, memoHeight),
          akLeft | akTop | akRight | akBottom);
    memo->SetReadOnly(true);
    memo->SetAccessibleName("Explanation");
    memo->SetScrollBars(ssVertical);
    memo->Clear();

    if (panel != nullptr)
        memo->Lines()->Assign(panel->Lines());
    return buttons;
}

// ---- placing --------------------------------------------------------------------------------

void TPopupForm::PlaceBy(TPoint board)
{
    SetBounds(board.X - FPlaceOffset.X, board.Y - FPlaceOffset.Y, Width(), Height());
    KeepOnScreen();
    FPlacedAt = {Left(), Top()};
    FPlaced = true;
}

bool TPopupForm::MovedByUser() const
{
    return FPlaced && (Left() != FPlacedAt.X || Top() != FPlacedAt.Y);
}

void TPopupForm::KeepOnScreen()
{
    // Left and top edges not negative, right and bottom edges not past the screen's.
    int left = Left();
    int top = Top();
    if (left < 0)
        left = 0;
    else if (left + Width() > Screen->Width())
        left = Screen->Width() - Width();
    if (top < 0)
        top = 0;
    else if (top + Height() > Screen->Height())
        top = Screen->Height() - Height();
    SetBounds(left, top, Width(), Height());
}

void TPopupForm::FrameChanged()
{
    const bool byTheRule = FPlaced && !MovedByUser();
    KeepOnScreen();
    if (byTheRule)
        FPlacedAt = {Left(), Top()};
}
