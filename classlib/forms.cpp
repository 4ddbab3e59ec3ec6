#include "forms.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QFont>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QScreen>
#include <QShortcut>
#include <QStyleFactory>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>

#include "accessible.h"
#include "jpeg.h"
#include "layout.h"
#include "menus.h"
#include "platform.h"
#include "qtbridge.h"
#include "stdctrls.h"
#include "widgets_p.h"

TApplication* Application = nullptr;
TScreen* Screen = nullptr;

// ---- CustomWidget ----------------------------------------------------------------------

CustomWidget::CustomWidget(TWinControl* owner, QWidget* parent) : QWidget(parent), FOwner(owner)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setMouseTracking(true);
    // A click on a panel or on a drawn control leaves the focus where it is, as in the old
    // library; Tab reaches drawn controls through accessible.h.
    setFocusPolicy(Qt::NoFocus);
}

void CustomWidget::paintEvent(QPaintEvent* event)
{
    TWinControl* owner = TWinControl::FromWidget(this);
    if (owner == nullptr)
        return;
    // Rectangle by rectangle: painting the bounding box of a ragged region would also cover
    // child windows that are not repainted this time.
    for (const QRect& r : event->region())
        CallGuarded([&] { owner->PaintWindow(Bounds(r.x(), r.y(), r.width(), r.height())); });
}

void CustomWidget::resizeEvent(QResizeEvent*)
{
    if (FOwner != nullptr && FOwner->Widget() == this)
        CallGuarded([&] { FOwner->WidgetResized(); });
}

namespace {
TMouseButton ToButton(Qt::MouseButton b)
{
    return b == Qt::RightButton ? mbRight : (b == Qt::MiddleButton ? mbMiddle : mbLeft);
}

// The control that receives input at a point of the control's client widget.
TControl* InputTarget(TWinControl* owner, QPoint p, TPoint* local)
{
    TControl* child = owner->ControlAtPos(TPoint{p.x(), p.y()});
    if (child != nullptr && child->Enabled()) {
        *local = TPoint{p.x() - child->Left(), p.y() - child->Top()};
        return child;
    }
    *local = TPoint{p.x(), p.y()};
    return owner;
}

bool IsLiveTarget(TWinControl* owner, TControl* c)
{
    return c == owner || owner->IndexOfControl(c) >= 0;
}
} // namespace

void CustomWidget::mousePressEvent(QMouseEvent* event)
{
    TWinControl* owner = TWinControl::FromWidget(this);
    if (owner == nullptr)
        return;
    TPoint local;
    TControl* target = InputTarget(owner, event->position().toPoint(), &local);
    FPressed = event->button() == Qt::LeftButton ? target : nullptr;
    CallGuarded([&] { target->MouseDown(ToButton(event->button()), local.X, local.Y); });
}

void CustomWidget::mouseReleaseEvent(QMouseEvent* event)
{
    TWinControl* owner = TWinControl::FromWidget(this);
    if (owner == nullptr)
        return;
    TPoint local;
    TControl* target = InputTarget(owner, event->position().toPoint(), &local);
    TControl* pressed = FPressed;
    FPressed = nullptr;
    CallGuarded([&] {
        target->MouseUp(ToButton(event->button()), local.X, local.Y);
        if (event->button() == Qt::LeftButton && pressed == target && IsLiveTarget(owner, target))
            target->Click();
    });
}

void CustomWidget::mouseMoveEvent(QMouseEvent* event)
{
    TWinControl* owner = TWinControl::FromWidget(this);
    if (owner == nullptr)
        return;
    TPoint local;
    TControl* target = InputTarget(owner, event->position().toPoint(), &local);
    CallGuarded([&] { target->MouseMove(local.X, local.Y); });
}

void CustomWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    // The second press of a double click is a double click and a press, and its release
    // clicks nothing: a double click is one click and one double click, as in the old library.
    TWinControl* owner = TWinControl::FromWidget(this);
    if (owner == nullptr)
        return;
    TPoint local;
    TControl* target = InputTarget(owner, event->position().toPoint(), &local);
    FPressed = nullptr;
    CallGuarded([&] {
        if (target->OnDblClick)
            target->OnDblClick(target);
        if (IsLiveTarget(owner, target))
            target->MouseDown(mbLeft, local.X, local.Y);
    });
}

// ---- the top-level window of a form ----------------------------------------------------

namespace {

class FormWindow : public QWidget {
public:
    explicit FormWindow(TForm* form) : FForm(form)
    {
        setAttribute(Qt::WA_DeleteOnClose, false);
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

    CustomWidget* client;
    QMenuBar* menuBar = nullptr;
    TForm* FForm;

protected:
    void resizeEvent(QResizeEvent*) override
    {
        LayoutChildren();
        CallGuarded([&] { FForm->WindowMovedOrResized(); });
    }
    void moveEvent(QMoveEvent*) override
    {
        CallGuarded([&] { FForm->WindowMovedOrResized(); });
    }
    void showEvent(QShowEvent*) override
    {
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

struct FrameMargins {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The window system's frame, per kind of window, as last seen on a shown window; used
// to turn outer sizes into client sizes before a window has been shown.
FrameMargins& KnownMargins(bool tool)
{
    static FrameMargins normal, toolWindow;
    return tool ? toolWindow : normal;
}

} // namespace

struct TForm::Impl {
    FormWindow* window = nullptr;
    TWinControl* focused = nullptr;
    int minWidth = 0;
    int minHeight = 0;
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
    RegisterEnumProperty("Position", {"poDesigned", "poDefault", "poDefaultPosOnly", "poDefaultSizeOnly", "poScreenCenter", "poDesktopCenter", "poMainFormCenter", "poOwnerFormCenter"},
                         [this](int v) { SetPosition(static_cast<TPosition>(v)); });
    RegisterEnumProperty("FormStyle", {"fsNormal", "fsMDIChild", "fsMDIForm", "fsStayOnTop"},
                         [this](int v) { SetFormStyle(static_cast<TFormStyle>(v)); });
    RegisterEnumProperty("BorderStyle", BorderStyleNames(), [this](int v) { SetBorderStyle(static_cast<TFormBorderStyle>(v)); });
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
    bool known = d->window->isVisible();
    return known ? d->window->geometry().x() - d->window->frameGeometry().x() : KnownMargins(FBorderStyle >= bsToolWindow).left;
}

int TForm::FrameTop() const
{
    bool known = d->window->isVisible();
    return known ? d->window->geometry().y() - d->window->frameGeometry().y() : KnownMargins(FBorderStyle >= bsToolWindow).top;
}

int TForm::FrameRight() const
{
    bool known = d->window->isVisible();
    return known ? d->window->frameGeometry().right() - d->window->geometry().right() : KnownMargins(FBorderStyle >= bsToolWindow).right;
}

int TForm::FrameBottom() const
{
    bool known = d->window->isVisible();
    return known ? d->window->frameGeometry().bottom() - d->window->geometry().bottom() : KnownMargins(FBorderStyle >= bsToolWindow).bottom;
}

int TForm::ClientWidth() const
{
    return std::max(0, FWidth - FrameLeft() - FrameRight());
}

int TForm::ClientHeight() const
{
    return std::max(0, FHeight - FrameTop() - FrameBottom() - d->window->MenuHeight());
}

void TForm::SetClientWidth(int value)
{
    SetBounds(FLeft, FTop, value + FrameLeft() + FrameRight(), FHeight);
}

void TForm::SetClientHeight(int value)
{
    SetBounds(FLeft, FTop, FWidth, value + FrameTop() + FrameBottom() + d->window->MenuHeight());
}

void TForm::SetBounds(int left, int top, int width, int height)
{
    width = std::max(width, d->minWidth);
    height = std::max(height, d->minHeight);
    if (left == FLeft && top == FTop && width == FWidth && height == FHeight)
        return;
    const bool sized = width != FWidth || height != FHeight;
    FLeft = left;
    FTop = top;
    FWidth = width;
    FHeight = height;
    FormWindow* w = d->window;
    if (FWindowState != wsMaximized || !w->isVisible()) {
        w->move(left, top);
        // A move alone keeps the client size: the frame may have become known since the
        // size was set (first show), and the client area is what the form laid out.
        if (sized) {
            int cw = std::max(0, width - FrameLeft() - FrameRight());
            int ch = std::max(0, height - FrameTop() - FrameBottom());
            w->resize(cw, ch);
        }
        w->LayoutChildren();
    }
    AlignControls();
}

void TForm::WindowMovedOrResized()
{
    FormWindow* w = d->window;
    if (!w->isVisible())
        return;
    QRect frame = w->frameGeometry();
    FrameMargins& known = KnownMargins(FBorderStyle >= bsToolWindow);
    known.left = w->geometry().x() - frame.x();
    known.top = w->geometry().y() - frame.y();
    known.right = frame.right() - w->geometry().right();
    known.bottom = frame.bottom() - w->geometry().bottom();
    bool resized = frame.width() != FWidth || frame.height() != FHeight;
    FLeft = frame.x();
    FTop = frame.y();
    FWidth = frame.width();
    FHeight = frame.height();
    if (resized) {
        AlignControls();
        Invalidate();
    }
}

void TForm::SetMinimumSize(int width, int height)
{
    d->minWidth = width;
    d->minHeight = height;
    d->window->setMinimumSize(std::max(0, width - FrameLeft() - FrameRight()),
                              std::max(0, height - FrameTop() - FrameBottom()));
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
    Qt::WindowFlags flags = Qt::Window;
    if (FBorderStyle == bsToolWindow || FBorderStyle == bsSizeToolWin)
        flags = Qt::Tool;
    if (FBorderStyle == bsNone)
        flags |= Qt::FramelessWindowHint;
    if (FFormStyle == fsStayOnTop)
        flags |= Qt::WindowStaysOnTopHint;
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
    if (value == FVisible && value == d->window->isVisible())
        return;
    FVisible = value;
    VisibleChanged();
}

void TForm::VisibleChanged()
{
    FormWindow* w = d->window;
    if (FVisible) {
        if (!FShownOnce)
            PlaceOnFirstShow();
        if (FWindowState == wsMaximized)
            w->showMaximized();
        else if (FWindowState == wsMinimized)
            w->showMinimized();
        else
            w->show();
    } else {
        w->hide();
    }
    if (Application != nullptr)
        Application->UpdateMouseControl();
}

void TForm::PlaceOnFirstShow()
{
    // Centred by the outer size that the window will have: its client size and the frame as
    // known now. The frame may have become known only after the size was set (the first
    // windows are sized before any of them has been framed by the window manager).
    const int width = d->window->width() + FrameLeft() + FrameRight();
    const int height = d->window->height() + FrameTop() + FrameBottom();
    if (FPosition == poScreenCenter || FPosition == poDesktopCenter) {
        int l = (Screen->Width() - width) / 2;
        int t = (Screen->Height() - height) / 2;
        SetBounds(std::max(0, l), std::max(0, t), width, height);
    } else if (FPosition == poMainFormCenter || FPosition == poOwnerFormCenter) {
        TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
        if (main != nullptr && main != this) {
            int l = main->Left() + (main->Width() - width) / 2;
            int t = main->Top() + (main->Height() - height) / 2;
            SetBounds(std::max(0, l), std::max(0, t), width, height);
        }
    } else if (FPosition == poDefault || FPosition == poDefaultPosOnly) {
        // Cascade new windows from the top-left corner of the screen, as the old system did.
        static int cascade = 0;
        // Start below a maximised main window's caption and menu bar.
        int step = 22 * (cascade++ % 8);
        SetBounds(24 + step, 72 + step, FWidth, FHeight);
    }
}

void TForm::ShowAndRaise()
{
    SetVisible(true);
    d->window->raise();
    d->window->activateWindow();
}

void TForm::BringToFront()
{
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

void TForm::ActivationChanged(bool active)
{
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

void FocusMovedTo(TForm* form, TWinControl* control)
{
    if (form == nullptr)
        return;
    TWinControl* old = form->d->focused;
    if (old == control)
        return;
    form->d->focused = control;
    auto contains = [](TWinControl* ancestor, TControl* c) {
        for (; c != nullptr; c = c->Parent())
            if (c == ancestor)
                return true;
        return false;
    };
    // Exit from the old focus up to the common ancestor, then enter down to the new one.
    for (TWinControl* c = old; c != nullptr && c != form; c = c->Parent())
        if (control == nullptr || !contains(c, control))
            c->DoExit();
    std::vector<TWinControl*> entering;
    for (TWinControl* c = control; c != nullptr && c != form; c = c->Parent())
        if (old == nullptr || !contains(c, old))
            entering.push_back(c);
    for (auto it = entering.rbegin(); it != entering.rend(); ++it)
        (*it)->DoEnter();
}

// ---- TApplication ----------------------------------------------------------------------

namespace {

// Reads an image of the named format without sniffing: a sniffing read loads every
// image-format plug-in into the process to ask whether it knows the data.
QImage ReadImage(QIODevice* device, const QByteArray& format)
{
    QImageReader reader(device, format);
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

// Fusion, except that
//  - a letter typed in an open menu picks the item with that access key (as the old platform
//    did) instead of only searching for it;
//  - the menu bar's overflow arrow, which every menu bar asks for when it is built, is read
//    without sniffing.
class ProgramStyle : public QProxyStyle {
public:
    ProgramStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget, QStyleHintReturn* data) const override
    {
        if (hint == QStyle::SH_Menu_KeyboardSearch)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
    QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override
    {
        if (which != SP_ToolBarHorizontalExtensionButton)
            return QProxyStyle::standardIcon(which, option, widget);
        const bool rtl = (widget != nullptr ? widget->layoutDirection() : QGuiApplication::layoutDirection()) ==
                         Qt::RightToLeft;
        QIcon icon;
        for (int size : {8, 16, 32}) {
            QFile file(QStringLiteral(":/qt-project.org/styles/commonstyle/images/toolbar-ext-h-%1%2.png")
                           .arg(rtl ? QStringLiteral("rtl-") : QString())
                           .arg(size));
            const QImage image = ReadImage(&file, "png");
            if (!image.isNull())
                icon.addPixmap(QPixmap::fromImage(image));
        }
        return icon.isNull() ? QProxyStyle::standardIcon(which, option, widget) : icon;
    }
};

// Watches pointer movement and focus across all windows of the program.
class InputWatcher : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::Enter:
        case QEvent::Leave:
        case QEvent::HoverMove:
            if (Application != nullptr && watched->isWidgetType())
                Application->UpdateMouseControl();
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

struct TApplication::Impl {
    std::unique_ptr<QApplication> app;
    InputWatcher watcher;
    QIcon icon;
};

TApplication::TApplication() : TComponent(nullptr), d(std::make_unique<Impl>())
{
    Application = this;
    if (Screen == nullptr)
        Screen = new TScreen;
}

TApplication::~TApplication()
{
    DestroyComponents();
    if (Application == this)
        Application = nullptr;
    d->app.reset();
}

bool TApplication::Initialize(int& argc, char** argv)
{
    if (QApplication::instance() == nullptr) {
        if (!PrepareWindowSystem(argc, argv))
            return false;
        // Follow the desktop's scale in whole steps (1x, 2x, 3x): every layout pixel is then a
        // whole block of device pixels and the drawings stay pixel-exact at any scale.
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Round);
        d->app = std::make_unique<QApplication>(argc, argv);
    }
    QApplication::setStyle(new ProgramStyle);
    // The layout names the fonts of the old system; use their metric-compatible stand-ins.
    QFont::insertSubstitutions("MS Sans Serif", {"Liberation Sans", "Arimo", "DejaVu Sans"});
    QFont::insertSubstitutions("Arial", {"Liberation Sans", "Arimo", "DejaVu Sans"});
    QFont::insertSubstitutions("Verdana", {"DejaVu Sans", "Liberation Sans"});
    qApp->installEventFilter(&d->watcher);
    QObject::connect(qApp, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
        if (now == nullptr)
            return;
        TWinControl* control = TWinControl::FromWidget(now);
        if (control == nullptr)
            return;
        TWinControl* top = TWinControl::FromWidget(now->window());
        CallGuarded([&] { FocusMovedTo(dynamic_cast<TForm*>(top), control == top ? nullptr : control); });
    });
    InitJpegUnit();
    RegisterStandardClasses();
    InstallAccessibility();
    NoteWindowSystem(argc, argv);
    return true;
}

void TApplication::Run()
{
    if (FMainForm == nullptr)
        return;
    FMainForm->SetVisible(true);
    if (!FTerminated)
        QApplication::exec();
}

void TApplication::Terminate()
{
    FTerminated = true;
    // exit, not quit: quit asks every window to close, and ours decide that themselves.
    QApplication::exit(0);
}

void TApplication::ProcessMessages()
{
    QApplication::processEvents(QEventLoop::AllEvents);
    QApplication::sendPostedEvents();
    QApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::HandleException(const std::exception& e)
{
    std::string text = e.what();
    if (!text.empty() && text.back() != '.')
        text += '.';
    MessageBox(text, FTitle, mtError, mbOK);
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, TMsgDlgType type, TMsgDlgButtons buttons)
{
    if (FMessageBoxHook)
        return FMessageBoxHook(text, caption, type, buttons);
    // Without a real screen nobody could answer the box: say it on stderr instead.
    QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") {
        std::cerr << caption << ": " << text << std::endl;
        return buttons == mbYesNo ? mrNo : mrOk;
    }
    QMessageBox box;
    box.setWindowTitle(FromAnsi(caption));
    box.setText(FromAnsi(text));
    box.setIcon(type == mtError ? QMessageBox::Critical
                : type == mtWarning ? QMessageBox::Warning
                : type == mtConfirmation ? QMessageBox::Question
                                         : QMessageBox::Information);
    if (buttons == mbYesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? mrYes : mrNo;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return mrOk;
}

void TApplication::SetIconResource(const std::string& name)
{
    std::vector<std::uint8_t> bytes = LoadResource(name);
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    // The format is the one the extension names.
    const std::size_t dot = name.rfind('.');
    const QByteArray format = dot == std::string::npos ? QByteArray() : QByteArray::fromStdString(name.substr(dot + 1));
    d->icon = QIcon(QPixmap::fromImage(ReadImage(&buffer, format)));
    QApplication::setWindowIcon(d->icon);
}

void TApplication::UpdateMouseControl()
{
    if (FUpdatingMouse) {
        FMouseDirty = true;
        return;
    }
    FUpdatingMouse = true;
    do {
        FMouseDirty = false;
        TPoint p;
        GetCursorPos(&p);
        TControl* now = FindControlAtScreenPos(p);
        if (now == FMouseControl)
            continue;
        TControl* old = FMouseControl;
        FMouseControl = now;
        CallGuarded([&] {
            if (old != nullptr)
                old->Perform(CM_MOUSELEAVE, 0, 0);
            // The leave handling may have closed windows or freed controls.
            if (FMouseControl == now && now != nullptr)
                now->Perform(CM_MOUSEENTER, 0, 0);
        });
    } while (FMouseDirty);
    FUpdatingMouse = false;
}

void TApplication::ControlDestroyed(TControl* control)
{
    if (FMouseControl == control)
        FMouseControl = nullptr;
}

// ---- TScreen ---------------------------------------------------------------------------

int TScreen::Width() const
{
    QScreen* s = QGuiApplication::primaryScreen();
    return s != nullptr ? s->geometry().width() : 0;
}

int TScreen::Height() const
{
    QScreen* s = QGuiApplication::primaryScreen();
    return s != nullptr ? s->geometry().height() : 0;
}

TForm* TScreen::ActiveForm() const
{
    QWidget* w = QApplication::activeWindow();
    return dynamic_cast<TForm*>(TWinControl::FromWidget(w));
}

void TScreen::AddForm(TForm* form)
{
    FForms.push_back(form);
}

void TScreen::RemoveForm(TForm* form)
{
    FForms.erase(std::remove(FForms.begin(), FForms.end(), form), FForms.end());
}

int MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons)
{
    std::string caption = Application != nullptr ? Application->Title() : std::string();
    return Application != nullptr ? Application->MessageBox(text, caption, type, buttons) : mrNo;
}
