// TForm: a top-level window with an optional menu bar above its client area, placed and
// sized by its outer frame as the window manager draws it.
#include "forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "control_qt.h"
#include "graphics_qt.h"
#include "layout.h"
#include "menus.h"
#include "platform.h"
#include "stdctrls.h"

// The frame the window manager draws around a window.
struct FrameMargins {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const FrameMargins&) const = default;
    int Width() const { return left + right; }
    int Height() const { return top + bottom; }
};

namespace {

class FormWindow : public QWidget {
public:
    explicit FormWindow(TForm* form) : FForm(form)
    {
        setAttribute(Qt::WA_DeleteOnClose, false);
        // The window object exists from here on (the window system's window only from the first
        // show), so its hints can be set and its exposure followed before it is ever mapped.
        setAttribute(Qt::WA_NativeWindow);
        if (QWindow* handle = windowHandle())
            handle->installEventFilter(this);
        setMouseTracking(true);
        client = new CustomWidget(form, this);
        client->setProperty(kControlProperty, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(form)));
    }

    int MenuHeight() const { return menuBar != nullptr ? menuBar->sizeHint().height() : 0; }

    void LayoutChildren()
    {
        int mh = MenuHeight();
        if (menuBar != nullptr)
            menuBar->setGeometry(0, 0, width(), mh);
        client->setGeometry(0, mh, width(), std::max(0, height() - mh));
    }

    // Mapped by the window system, and so framed by the window manager.
    bool Exposed() const { return windowHandle() != nullptr && windowHandle()->isExposed(); }
    // Hidden by us, but the window system has not yet seen the end of it: a window hidden
    // before the window manager had mapped it is mapped late and unmapped only after that.
    bool Unsettled() const { return !isVisible() && (mapPending || Exposed()); }

    CustomWidget* client;
    QMenuBar* menuBar = nullptr;
    TForm* FForm;
    bool mapPending = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && watched == windowHandle()) {
            if (Exposed())
                mapPending = false;
            // Mapped: the frame is known now.
            CallGuarded([&] { FForm->WindowMovedOrResized(); });
        }
        return false;
    }
    void resizeEvent(QResizeEvent*) override
    {
        LayoutChildren();
        CallGuarded([&] { FForm->WindowMovedOrResized(); });
    }
    void moveEvent(QMoveEvent*) override
    {
        CallGuarded([&] { FForm->WindowMovedOrResized(); });
    }
    void showEvent(QShowEvent* event) override
    {
        // A spontaneous show is a window restored by the window manager, not mapped by us.
        if (!event->spontaneous())
            mapPending = true;
        CallGuarded([&] { FForm->WindowShown(); });
    }
    void hideEvent(QHideEvent*) override
    {
        CallGuarded([&] { FForm->WindowHidden(); });
    }
    void closeEvent(QCloseEvent* event) override
    {
        CallGuarded([&] { FForm->Close(); });
        // The form decides itself whether it hides; Qt must not close it on its own.
        event->ignore();
    }
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::ActivationChange)
            CallGuarded([&] { FForm->ActivationChanged(isActiveWindow()); });
        QWidget::changeEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            bool handled = false;
            CallGuarded([&] { handled = FForm->CancelKey(); });
            if (handled)
                return;
        }
        QWidget::keyPressEvent(event);
    }
};

// The window manager's frame per kind of window, as last seen on a framed window in the
// normal state (a maximised window loses its borders); used to turn outer sizes into client
// sizes before a window has been framed.
struct KnownFrame {
    FrameMargins margins;
    bool known = false;
};

KnownFrame& KnownMargins(bool tool)
{
    static KnownFrame normal, toolWindow;
    return tool ? toolWindow : normal;
}

// Where a mapped window stands: its client area and the frame around it. Qt learns the frame
// late: just after a window is mapped again it may report no frame at all (and a place of
// (0, 0)), and it sends no event once it knows better. A frame Qt does not know is then read
// from the window system itself. A frame Qt knows stays Qt's: while the window manager
// maximises or restores a window its record of the frame and the window's place change in
// separate steps.
struct Placement {
    QRect client;
    FrameMargins frame;
    QRect Outer() const { return client.adjusted(-frame.left, -frame.top, frame.right, frame.bottom); }
};

Placement Observe(const QWidget* w)
{
    const QRect outer = w->frameGeometry();
    const QRect client = w->geometry();
    const Placement seen{client,
                         {client.x() - outer.x(), client.y() - outer.y(), outer.right() - client.right(),
                          outer.bottom() - client.bottom()}};
    WindowFrame f;
    if (seen.frame == FrameMargins{} && QueryWindowFrame(w->windowHandle(), f))
        return {QRect(f.x, f.y, w->width(), w->height()), {f.left, f.top, f.right, f.bottom}};
    return seen;
}

bool InNormalState(const QWidget* w)
{
    return (w->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) == 0;
}

// The frame of a framed window, else the frame it is expected to get.
FrameMargins CurrentMargins(const FormWindow* w, TFormBorderStyle style)
{
    if (w->isVisible() && w->Exposed())
        return Observe(w).frame;
    if (style == bsNone)
        return {};
    const KnownFrame& tool = KnownMargins(true);
    if (style >= bsToolWindow && tool.known)
        return tool.margins;
    // Until a tool window has been framed, expect the frame of the others (most window
    // managers draw the same); a different one is corrected once the window is framed.
    return KnownMargins(false).margins;
}

} // namespace

struct TForm::Impl {
    FormWindow* window = nullptr;
    TWinControl* focused = nullptr;
    // The smallest client area the user may size the window to.
    int minClientWidth = 0;
    int minClientHeight = 0;
    // The outer bounds in the normal state, as the program asked for them or the user left
    // them, and the frame that was assumed when they were turned into a client size.
    TRect normalBounds;
    FrameMargins placedFrame;
    // The program sized the client area (its outer size then follows the frame), not the
    // outer size (which then stays when the frame turns out other than assumed).
    bool clientWidthKept = false;
    bool clientHeightKept = false;
    // Centred on its first show and not moved since: a frame other than assumed centres it again.
    bool centred = false;
    // What the form was last told about its activation.
    bool active = false;
    // While shown by ShowModalTo: the window it is modal to.
    TForm* modalOwner = nullptr;
};

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner), d(std::make_unique<Impl>())
{
    FVisible = false;
    FColor = clBtnFace;
    FControlStyle |= csAcceptsControls;
    SetCustomPainted(true);
    d->window = new FormWindow(this);
    SetWidget(d->window);
    if (Application != nullptr && !Application->Title().empty())
        d->window->setWindowTitle(FromAnsi(Application->Title()));
    if (Screen != nullptr)
        Screen->AddForm(this);
    FLeft = 0;
    FTop = 0;
    SetBounds(0, 0, 320, 240);
    ApplyWindowFlags();
}

TForm::~TForm()
{
    FComponentState |= csDestroying;
    d->window->client->setProperty(kControlProperty, QVariant());
    if (Screen != nullptr)
        Screen->RemoveForm(this);
    if (Application != nullptr && Application->MainForm() == this)
        Application->SetMainForm(nullptr);
    // A menu that outlives the form must not call back into it.
    if (FMenu != nullptr)
        FMenu->SetForm(nullptr);
    // Children and owned components go while the form is still whole.
    while (ControlCount() > 0) {
        TControl* child = Controls(ControlCount() - 1);
        delete child;
    }
    DestroyComponents();
}

void TForm::DefineProperties()
{
    TWinControl::DefineProperties();
    RegisterIntProperty("ClientWidth", [this](int v) { SetClientWidth(v); });
    RegisterIntProperty("ClientHeight", [this](int v) { SetClientHeight(v); });
    RegisterReference<TMainMenu>("Menu", [this](TMainMenu* m) { SetMenu(m); });
    RegisterEnumProperty("WindowState", {"wsNormal", "wsMinimized", "wsMaximized"},
                         [this](int v) { SetWindowState(static_cast<TWindowState>(v)); });
    RegisterEnumProperty("Position",
                         {"poDesigned", "poDefault", "poDefaultPosOnly", "poDefaultSizeOnly", "poScreenCenter",
                          "poDesktopCenter", "poMainFormCenter", "poOwnerFormCenter"},
                         [this](int v) { SetPosition(static_cast<TPosition>(v)); });
    RegisterEnumProperty("FormStyle", {"fsNormal", "fsMDIChild", "fsMDIForm", "fsStayOnTop"},
                         [this](int v) { SetFormStyle(static_cast<TFormStyle>(v)); });
    RegisterEnumProperty("BorderStyle", BorderStyleNames(),
                         [this](int v) { SetBorderStyle(static_cast<TFormBorderStyle>(v)); });
    RegisterBoolProperty("AutoScroll", [this](bool v) { SetAutoScroll(v); });
    RegisterIntProperty("PixelsPerInch", [](int) {});
    RegisterBoolProperty("OldCreateOrder", [](bool) {});
    RegisterIntProperty("TextHeight", [](int) {});
    RegisterBoolProperty("Scaled", [](bool) {});
    RegisterEvent("OnShow", OnShow);
    RegisterEvent("OnHide", OnHide);
    RegisterEvent("OnActivate", OnActivate);
    RegisterEvent("OnDeactivate", OnDeactivate);
    RegisterEvent("OnCreate", OnCreate);
    RegisterEvent("OnClose", OnClose);
}

QWidget* TForm::ClientWidget() const
{
    return d->window->client;
}

int TForm::FrameLeft() const
{
    return CurrentMargins(d->window, FBorderStyle).left;
}

int TForm::FrameTop() const
{
    return CurrentMargins(d->window, FBorderStyle).top;
}

int TForm::FrameRight() const
{
    return CurrentMargins(d->window, FBorderStyle).right;
}

int TForm::FrameBottom() const
{
    return CurrentMargins(d->window, FBorderStyle).bottom;
}

// The client area as laid out: the outer size less the frame it was worked out with (the
// frame expected for a window not yet framed may have changed since).
int TForm::ClientWidth() const
{
    return d->window->width();
}

int TForm::ClientHeight() const
{
    return std::max(0, d->window->height() - d->window->MenuHeight());
}

void TForm::SetClientWidth(int value)
{
    Place(FLeft, FTop, value + FrameLeft() + FrameRight(), FHeight);
    d->clientWidthKept = true;
}

void TForm::SetClientHeight(int value)
{
    Place(FLeft, FTop, FWidth, value + FrameTop() + FrameBottom() + d->window->MenuHeight());
    d->clientHeightKept = true;
}

void TForm::SetBounds(int left, int top, int width, int height)
{
    if (width != FWidth)
        d->clientWidthKept = false;
    if (height != FHeight)
        d->clientHeightKept = false;
    Place(left, top, width, height);
}

void TForm::Place(int left, int top, int width, int height)
{
    FormWindow* w = d->window;
    const FrameMargins frame = CurrentMargins(w, FBorderStyle);
    width = std::max(width, d->minClientWidth + frame.Width());
    height = std::max(height, d->minClientHeight + frame.Height());
    if (left == FLeft && top == FTop && width == FWidth && height == FHeight)
        return;
    const bool sized = width != FWidth || height != FHeight;
    FLeft = left;
    FTop = top;
    FWidth = width;
    FHeight = height;
    // A maximised window stays as it is; the bounds are kept for when it is restored.
    d->normalBounds = Bounds(left, top, width, height);
    if (!w->isVisible() && !FShownOnce) {
        // Never framed: the window manager puts the frame where the window is moved to.
        w->move(left, top);
        // A move alone keeps the client size: the client area is what the form laid out.
        if (sized) {
            d->placedFrame = frame;
            w->resize(std::max(0, width - frame.Width()), std::max(0, height - frame.Height()));
        }
    } else if (!w->isVisible() || InNormalState(w)) {
        if (sized) {
            d->placedFrame = frame;
            PutClientInFrame(frame, std::max(0, width - frame.Width()), std::max(0, height - frame.Height()));
        } else {
            PutClientInFrame(frame, w->width(), w->height());
        }
    }
    w->LayoutChildren();
    AlignControls();
}

void TForm::PutClientInFrame(const FrameMargins& frame, int clientWidth, int clientHeight)
{
    // Placed by its client area inside the frame it has, or gets once framed. Placing the
    // frame instead would leave it to Qt to know the frame: Qt forgets it while a window is
    // hidden and learns it late when the window is mapped again.
    d->window->setGeometry(FLeft + frame.left, FTop + frame.top, clientWidth, clientHeight);
}

TPoint TForm::OuterSizeWith(int frameWidth, int frameHeight) const
{
    // Kept client sizes take the new frame; kept outer sizes stay.
    const TRect& r = d->normalBounds;
    const FrameMargins& placed = d->placedFrame;
    return {r.Width() + (d->clientWidthKept ? frameWidth - placed.Width() : 0),
            r.Height() + (d->clientHeightKept ? frameHeight - placed.Height() : 0)};
}

void TForm::WindowMovedOrResized()
{
    FormWindow* w = d->window;
    // Until the window manager has framed the window its bounds stay as asked.
    if (!w->isVisible() || !w->Exposed())
        return;
    const Placement now = Observe(w);
    if (InNormalState(w) && FBorderStyle != bsNone) {
        KnownFrame& known = KnownMargins(FBorderStyle >= bsToolWindow);
        known.margins = now.frame;
        known.known = true;
        if (!(now.frame == d->placedFrame)) {
            Reframe(now.frame);
            return;
        }
    }
    const QRect frame = now.Outer();
    const bool resized = frame.width() != FWidth || frame.height() != FHeight;
    FLeft = frame.x();
    FTop = frame.y();
    FWidth = frame.width();
    FHeight = frame.height();
    if (InNormalState(w)) {
        // Settled: from now on the bounds are where the user leaves them.
        d->normalBounds = BoundsRect();
        d->centred = false;
    }
    if (resized) {
        AlignControls();
        Invalidate();
    }
}

void TForm::Reframe(const FrameMargins& frame)
{
    // The frame differs from the one the size was worked out with (the window was sized before
    // any window of its kind had been framed): size and place the window again by the same
    // rules, now with the real frame.
    FormWindow* w = d->window;
    const TPoint size = OuterSizeWith(frame.Width(), frame.Height());
    TPoint pos{d->normalBounds.Left, d->normalBounds.Top};
    if (d->centred)
        pos = CentredPosition(size.X, size.Y);
    d->placedFrame = frame;
    d->normalBounds = Bounds(pos.X, pos.Y, size.X, size.Y);
    FLeft = pos.X;
    FTop = pos.Y;
    FWidth = size.X;
    FHeight = size.Y;
    PutClientInFrame(frame, std::max(0, size.X - frame.Width()), std::max(0, size.Y - frame.Height()));
    w->LayoutChildren();
    AlignControls();
    Invalidate();
    FrameChanged();
}

void TForm::SetMinimumSize(int width, int height)
{
    const FrameMargins frame = CurrentMargins(d->window, FBorderStyle);
    d->minClientWidth = std::max(0, width - frame.Width());
    d->minClientHeight = std::max(0, height - frame.Height());
    d->window->setMinimumSize(d->minClientWidth, d->minClientHeight);
}

void TForm::SetMenu(TMainMenu* value)
{
    if (value == FMenu)
        return;
    if (FMenu != nullptr)
        FMenu->SetForm(nullptr);
    FMenu = value;
    if (FMenu != nullptr)
        FMenu->SetForm(this);
    MenuChanged();
}

void TForm::MenuItemsChanged()
{
    if (!(ComponentState() & csDestroying))
        MenuChanged();
}

void TForm::MenuDestroyed(TMainMenu* menu)
{
    if (FMenu == menu)
        SetMenu(nullptr);
}

void TForm::MenuChanged()
{
    FormWindow* w = d->window;
    if (FMenu == nullptr) {
        delete w->menuBar;
        w->menuBar = nullptr;
    } else {
        if (w->menuBar == nullptr) {
            w->menuBar = new QMenuBar(w);
            w->menuBar->setNativeMenuBar(false);
            w->menuBar->show();
        }
        FMenu->FillMenuBar(w->menuBar);
    }
    w->LayoutChildren();
    AlignControls();
}

void TForm::SetWindowState(TWindowState value)
{
    FWindowState = value;
    if (d->window->isVisible()) {
        if (value == wsMaximized)
            d->window->showMaximized();
        else if (value == wsMinimized)
            d->window->showMinimized();
        else
            d->window->showNormal();
    }
}

void TForm::SetFormStyle(TFormStyle value)
{
    if (value == FFormStyle)
        return;
    FFormStyle = value;
    ApplyWindowFlags();
}

void TForm::SetBorderStyle(TFormBorderStyle value)
{
    if (value == FBorderStyle)
        return;
    FBorderStyle = value;
    ApplyWindowFlags();
}

void TForm::ApplyWindowFlags()
{
    const bool tool = FBorderStyle == bsToolWindow || FBorderStyle == bsSizeToolWin;
    Qt::WindowFlags flags = Qt::Window;
    // A tool window's caption has a close box only.
    if (tool)
        flags = Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (FBorderStyle == bsNone)
        flags |= Qt::FramelessWindowHint;
    // Stay-on-top keeps a window above the program's main window, which owns it (ShowWindow),
    // not above every other program on the desktop. Only a window with no main window to
    // stand above asks the window manager for the top layer.
    TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
    if (FFormStyle == fsStayOnTop && (main == nullptr || main == this))
        flags |= Qt::WindowStaysOnTopHint;
    // Some window managers choose the buttons by the kind of window alone (openbox offers
    // minimise and maximise on every utility window, whatever the Motif hints say); a window
    // that also names itself a torn-off toolbar, first, gets a close box only there too.
    // (Qt's xcb platform takes the window kinds from this property of the window.)
    if (QWindow* handle = d->window->windowHandle())
        handle->setProperty("_q_xcb_wm_window_type", tool ? QVariant(0x8) : QVariant());
    bool visible = d->window->isVisible();
    d->window->setWindowFlags(flags);
    if (FBorderStyle == bsSingle || FBorderStyle == bsDialog || FBorderStyle == bsToolWindow) {
        d->window->setFixedSize(d->window->size());
    }
    if (visible)
        d->window->show();
}

void TForm::SetVisible(bool value)
{
    if (value == FVisible && value == d->window->isVisible()) {
        // Shown, but perhaps minimised by the window manager: showing brings it back.
        if (value)
            ShowWindow();
        return;
    }
    FVisible = value;
    VisibleChanged();
}

void TForm::VisibleChanged()
{
    FormWindow* w = d->window;
    if (FVisible) {
        if (!FShownOnce)
            PlaceOnFirstShow();
        ShowWindow();
    } else {
        const bool wasActive = w->isActiveWindow();
        w->hide();
        // Hiding the active window deactivates it.
        ActivationChanged(false);
        TForm* owner = d->modalOwner;
        d->modalOwner = nullptr;
        w->setWindowModality(Qt::NonModal);
        // A modal window hands the keyboard back to the window it was modal to.
        if (wasActive && owner != nullptr && owner->d->window->isVisible())
            owner->d->window->activateWindow();
        else if (wasActive)
            ReturnFocusToMainForm();
    }
    if (Application != nullptr)
        Application->UpdateMouseControlSoon();
}

void TForm::ShowWindow()
{
    FormWindow* w = d->window;
    if (!w->isVisible()) {
        // Mapping an X window again before the X server and the window manager are through
        // with its last unmap leaves the manager a window it is still withdrawing (Qt warns
        // "setNetWmStateOnUnmappedWindow() called on mapped window", and the window may lose
        // its stay-on-top state). That happens when a window is hidden before the manager
        // has mapped it: the map comes late and the unmap after it. Wait for both, briefly.
        QDeadlineTimer deadline(500);
        QTimer wake;
        wake.start(10);
        while (QGuiApplication::platformName() == "xcb" && w->Unsettled() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
        // Every other window belongs to the main window (a modal one to the window it is
        // modal to): it stays in front of it and goes and comes back with it when the main
        // window is minimised and restored.
        TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
        if (d->modalOwner != nullptr)
            main = d->modalOwner;
        if (main != nullptr && main != this)
            SetWindowOwner(w->windowHandle(), main->d->window->windowHandle());
        // Where its bounds say, whoever placed it last and whether or not Qt still knows the
        // frame it had.
        if (FShownOnce && FWindowState == wsNormal)
            PutClientInFrame(CurrentMargins(w, FBorderStyle), w->width(), w->height());
        if (FWindowState == wsMaximized)
            w->showMaximized();
        else if (FWindowState == wsMinimized)
            w->showMinimized();
        else
            w->show();
        // Qt clears the mark of an ordinary window as it maps it: mark it again.
        if (main != nullptr && main != this)
            SetWindowOwner(w->windowHandle(), main->d->window->windowHandle());
    }
    // A window the user minimised stays so through Qt's show; whatever shows it brings it
    // back. Only now: restoring a hidden window would map it behind Qt's back.
    if (FWindowState != wsMinimized && (w->windowState() & Qt::WindowMinimized))
        w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
}

void TForm::PlaceOnFirstShow()
{
    // Placed by the outer size that the window will have: its client size and the frame as
    // expected now. The frame may have become known only after the size was set (the first
    // windows are sized before any of them has been framed by the window manager).
    const FrameMargins frame = CurrentMargins(d->window, FBorderStyle);
    const TPoint size = OuterSizeWith(frame.Width(), frame.Height());
    TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
    if (FPosition == poScreenCenter || FPosition == poDesktopCenter
        || ((FPosition == poMainFormCenter || FPosition == poOwnerFormCenter) && main != nullptr && main != this)) {
        const TPoint pos = CentredPosition(size.X, size.Y);
        Place(pos.X, pos.Y, size.X, size.Y);
        d->centred = true;
    } else if (FPosition == poDefault || FPosition == poDefaultPosOnly) {
        // Cascade new windows from the top-left corner of the screen, as the old system did.
        static int cascade = 0;
        // Start below a maximised main window's caption and menu bar.
        int step = 22 * (cascade++ % 8);
        Place(24 + step, 72 + step, size.X, size.Y);
    }
}

TPoint TForm::CentredPosition(int width, int height) const
{
    TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
    if (FPosition == poScreenCenter || FPosition == poDesktopCenter)
        return {std::max(0, (Screen->Width() - width) / 2), std::max(0, (Screen->Height() - height) / 2)};
    // A modal window over the window it is modal to, and on the screen whole however large
    // that window is: its buttons are what the user must reach.
    if (FPosition == poOwnerFormCenter && d->modalOwner != nullptr) {
        const TForm* owner = d->modalOwner;
        return {std::max(0, std::min(owner->Left() + (owner->Width() - width) / 2, Screen->Width() - width)),
                std::max(0, std::min(owner->Top() + (owner->Height() - height) / 2, Screen->Height() - height))};
    }
    if (main != nullptr && main != this)
        return {std::max(0, main->Left() + (main->Width() - width) / 2),
                std::max(0, main->Top() + (main->Height() - height) / 2)};
    return {FLeft, FTop};
}

void TForm::ShowAndRaise()
{
    SetVisible(true);
    d->window->raise();
    d->window->activateWindow();
}

void TForm::ShowModalTo(TForm* owner)
{
    if (owner == this)
        owner = nullptr;
    // Qt takes the modality from a window as it is shown.
    if (!d->window->isVisible()) {
        d->modalOwner = owner;
        d->window->setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::NonModal);
    }
    ShowAndRaise();
}

void TForm::ShowWithoutActivating()
{
    FormWindow* w = d->window;
    w->setAttribute(Qt::WA_ShowWithoutActivating, true);
    SetVisible(true);
    w->raise();
    w->setAttribute(Qt::WA_ShowWithoutActivating, false);
}

void TForm::BringToFront()
{
    if (d->window->isVisible())
        ShowWindow();
    d->window->raise();
    d->window->activateWindow();
}

void TForm::WindowShown()
{
    FShownOnce = true;
    FVisible = true;
    WindowMovedOrResized();
    DoShow();
}

void TForm::WindowHidden()
{
    if (d->window->isVisible())
        return;
    FVisible = false;
    if (OnHide)
        OnHide(this);
}

void TForm::DoShow()
{
    if (OnShow)
        OnShow(this);
}

void TForm::Close()
{
    TCloseAction action = caHide;
    DoClose(action);
    if (action == caNone)
        return;
    if (Application != nullptr && Application->MainForm() == this) {
        Application->Terminate();
        return;
    }
    if (action == caHide || action == caFree)
        SetVisible(false);
    else if (action == caMinimize)
        d->window->showMinimized();
}

void TForm::DoClose(TCloseAction& action)
{
    if (OnClose)
        OnClose(this, action);
}

bool TForm::Active() const
{
    return d->window->isActiveWindow();
}

TWinControl* TForm::ActiveControl() const
{
    return d->focused;
}

void TForm::SetActiveControl(TWinControl* control)
{
    if (control == nullptr || control->Widget() == nullptr)
        return;
    if (Active()) {
        control->SetFocus();
        return;
    }
    // Qt keeps it as the window's focus widget and moves the focus there, with the enter
    // notifications, once the window is activated.
    control->Widget()->setFocus(Qt::OtherFocusReason);
}

void TForm::ActivationChanged(bool active)
{
    // A hidden window is never the active one, though the window manager may still focus a
    // window that was hidden right after it had asked to be activated.
    if (!d->window->isVisible())
        active = false;
    if (active == d->active)
        return;
    d->active = active;
    Perform(WM_ACTIVATE, active ? WA_ACTIVE : WA_INACTIVE, 0);
}

void TForm::Dispatch(TMessage& message)
{
    if (message.Msg == WM_ACTIVATE) {
        WMActivate(message);
        return;
    }
    TWinControl::Dispatch(message);
}

void TForm::WMActivate(TMessage& message)
{
    if (message.WParam != WA_INACTIVE) {
        if (OnActivate)
            OnActivate(this);
    } else if (OnDeactivate) {
        OnDeactivate(this);
    }
}

namespace {

// How long after a window of the program hides the main window's request for the focus is
// upheld against the window manager's own choice, and how often at most: the manager chooses
// once, in answer to the hide, but on a busy machine it may get to that late.
constexpr int kFocusChoiceMs = 3000;
constexpr int kFocusRequests = 3;

struct FocusReturn {
    QPointer<QWidget> main;
    // The program's windows that were up already: a window shown meanwhile is left alone.
    std::vector<QPointer<QWidget>> others;
    // The program's last press when the window hid, and its count of presses then.
    std::uint32_t since = 0;
    unsigned presses = 0;
    QDeadlineTimer until;
    int requests = 0;
};

// Whether the window system's window `id` is the window of `w`.
bool IsWindow(const QWidget* w, unsigned long long id)
{
    return w != nullptr && w->windowHandle() != nullptr && w->windowHandle()->handle() != nullptr && w->winId() == id;
}

std::optional<FocusReturn>& PendingFocusReturn()
{
    static std::optional<FocusReturn> pending;
    return pending;
}

// The window manager has named a window active, or may have before the program got to the
// hide. Until it has named the main window, another window of ours named while the user has
// pressed nothing since, and that nobody asked the manager for, is the manager's choice, and
// the main window asks again. That request carries the time of the manager's record, which
// came after its choice, so the X server honours it.
void UpholdFocusReturn()
{
    std::optional<FocusReturn>& pending = PendingFocusReturn();
    if (!pending)
        return;
    FocusReturn& r = *pending;
    QWidget* main = r.main;
    // Read first: the presses that came before the record are known after it.
    unsigned long long active = 0;
    const bool known = ActiveWindowInOrder(active);
    // A press anywhere since (in a window of ours, on a window manager's frame, in another
    // program) makes the next choice the user's own.
    if (main == nullptr || Application == nullptr || r.until.hasExpired() || r.requests >= kFocusRequests
        || Application->UserPressCount() != r.presses || PressedAnywhereAfter(r.since) || !main->isVisible()
        || (main->windowState() & Qt::WindowMinimized)) {
        pending.reset();
        return;
    }
    if (!known)
        return;
    // Honoured: a later change is someone's doing, not the manager's answer to the hide.
    if (IsWindow(main, active)) {
        pending.reset();
        return;
    }
    for (const QPointer<QWidget>& other : r.others)
        if (other != nullptr && other->isVisible() && IsWindow(other, active)) {
            // Asked for, by a task bar, a window switcher or voice control in the user's name:
            // the user's choice as much as a press would be.
            if (ActivationRequestedAfter(active, r.since)) {
                pending.reset();
                return;
            }
            ++r.requests;
            main->activateWindow();
            return;
        }
}

} // namespace

void TForm::ReturnFocusToMainForm()
{
    // Not to whichever window the window manager picks next (a stay-on-top list, say), where
    // the keys of the main window's menu would go nowhere.
    TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
    if (main == nullptr || main == this || !main->d->window->isVisible()
        || (main->d->window->windowState() & Qt::WindowMinimized))
        return;
    QWidget* window = main->d->window;
    const std::uint32_t since = LastPressTimeOfOurs();
    // A program held up before it got to the key that hid the window may find that the user
    // has chosen another window meanwhile (by a press, or by a task bar or a window switcher
    // that asked the window manager): that choice stands.
    unsigned long long active = 0;
    if (ActiveWindowInOrder(active) && active != 0 && !IsWindow(window, active) && !IsWindow(d->window, active)
        && (PressedAnywhereAfter(since) || ActivationRequestedAfter(active, since)))
        return;
    window->activateWindow();
    // The window manager takes the hidden window down in its own time and then gives the focus
    // to a window of its choosing. On a busy machine that may come after our request, or
    // before it reaches the X server, which then turns the request down for its older time.
    // So the request is upheld for a while against the manager's choice, never the user's.
    FocusReturn r;
    r.main = window;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != window && w->isVisible())
            r.others.push_back(w);
    r.since = since;
    r.presses = Application->UserPressCount();
    r.until = QDeadlineTimer(kFocusChoiceMs);
    r.requests = 1;
    PendingFocusReturn() = std::move(r);
    // The manager may have chosen already: its record passed before the program got to the key
    // that hid the window.
    QTimer::singleShot(0, window, UpholdFocusReturn);
}

void FollowWindowSystem()
{
    WindowSystemHooks hooks;
    hooks.activeWindowChanged = UpholdFocusReturn;
    hooks.frameChanged = [](QWindow* window) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* form = dynamic_cast<FormWindow*>(w); form != nullptr && form->windowHandle() == window)
                CallGuarded([&] { form->FForm->WindowMovedOrResized(); });
    };
    HookWindowSystem(std::move(hooks));
}

bool TForm::CancelKey()
{
    // Depth-first in control order: the first cancel button added wins.
    std::function<TButton*(TWinControl*)> find = [&](TWinControl* parent) -> TButton* {
        for (int i = 0; i < parent->ControlCount(); ++i) {
            TControl* c = parent->Controls(i);
            if (auto* b = dynamic_cast<TButton*>(c); b != nullptr && b->Cancel() && b->Visible() && b->Enabled())
                return b;
            if (auto* wc = dynamic_cast<TWinControl*>(c); wc != nullptr && wc->Visible())
                if (TButton* found = find(wc))
                    return found;
        }
        return nullptr;
    };
    TButton* button = find(this);
    if (button == nullptr)
        return false;
    button->Click();
    return true;
}

void TForm::TextChanged()
{
    d->window->setWindowTitle(FromAnsi(FCaption));
}

void TForm::ReadFormLayout(const std::string& resourceName)
{
    std::vector<std::uint8_t> bytes = LoadResource(resourceName);
    std::string text(bytes.begin(), bytes.end());
    ReadLayout(this, text, resourceName, LoadResource);
}

void TForm::SetFocusedControl(TWinControl* control)
{
    TWinControl* old = d->focused;
    if (old == control)
        return;
    d->focused = control;
    auto contains = [](TWinControl* ancestor, TControl* c) {
        for (; c != nullptr; c = c->Parent())
            if (c == ancestor)
                return true;
        return false;
    };
    // Exit from the old focus up to the common ancestor, then enter down to the new one.
    for (TWinControl* c = old; c != nullptr && c != this; c = c->Parent())
        if (control == nullptr || !contains(c, control))
            c->DoExit();
    std::vector<TWinControl*> entering;
    for (TWinControl* c = control; c != nullptr && c != this; c = c->Parent())
        if (old == nullptr || !contains(c, old))
            entering.push_back(c);
    for (auto it = entering.rbegin(); it != entering.rend(); ++it)
        (*it)->DoEnter();
}
