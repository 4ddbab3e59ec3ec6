// TApplication: the toolkit's start, the event loop, the standard exception handler, message
// boxes and the control under the pointer.
#include "forms.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QIcon>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QWindow>

#include <memory>
#include <vector>

#include "graphics_qt.h"
#include "layout.h"
#include "platform.h"

TApplication* Application = nullptr;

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
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override
    {
        if (hint == QStyle::SH_Menu_KeyboardSearch)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
    QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override
    {
        if (which != SP_ToolBarHorizontalExtensionButton)
            return QProxyStyle::standardIcon(which, option, widget);
        const bool rtl =
            (widget != nullptr ? widget->layoutDirection() : QGuiApplication::layoutDirection()) == Qt::RightToLeft;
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

// Watches pointer movement and focus across all windows of the program, and counts what the
// user presses in them.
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
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            // From the window system only: what the program sends itself is no user's doing.
            if (event->spontaneous())
                ++presses;
            break;
        default: break;
        }
        return false;
    }
    unsigned presses = 0;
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
    // The lower units report to whichever application object is the current one.
    SetExceptionHandler([](const std::exception& e) {
        if (Application != nullptr)
            Application->HandleException(e);
    });
    ControlHooks().ControlDestroyed = [](TControl* control) {
        if (Application != nullptr)
            Application->ControlDestroyed(control);
    };
    ControlHooks().VisibilityChanged = [] {
        if (Application != nullptr)
            Application->UpdateMouseControlSoon();
    };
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
    // The old system's menus and message boxes spoke in the same font as a new window's
    // controls: the drop-down menus then match the menu bar, and no other face is loaded
    // for what Qt draws on its own (a new text box lays out its empty text at once).
    const TFont defaultFont;
    QApplication::setFont(ToQFont(defaultFont));
    qApp->installEventFilter(&d->watcher);
    QObject::connect(qApp, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
        if (now == nullptr)
            return;
        TWinControl* control = TWinControl::FromWidget(now);
        if (control == nullptr)
            return;
        TWinControl* top = TWinControl::FromWidget(now->window());
        CallGuarded([&] {
            if (top != nullptr)
                top->SetFocusedControl(control == top ? nullptr : control);
        });
    });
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

bool TApplication::Active() const
{
    if (Screen == nullptr)
        return false;
    // The window manager knows which program the user works in. Qt knows only its own
    // windows, and for a moment none of them while one hides and the next gets the focus.
    std::vector<unsigned long long> ours;
    for (int i = 0; i < Screen->FormCount(); ++i)
        if (QWindow* handle = Screen->Forms(i)->Widget()->windowHandle();
            handle != nullptr && handle->handle() != nullptr)
            ours.push_back(handle->winId());
    const int active = ActiveWindowIsOurs(ours);
    if (active >= 0)
        return active == 1;
    return Screen->ActiveForm() != nullptr;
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

int TApplication::MessageBox(const std::string& text, const std::string& caption, TMsgDlgType type,
                             TMsgDlgButtons buttons)
{
    if (FMessageBoxHook)
        return FMessageBoxHook(text, caption, type, buttons);
    // Without a real screen nobody could answer the box: say it on stderr instead.
    QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") {
        WriteMessage(text);
        return buttons == mbYesNo ? mrNo : mrOk;
    }
    // Owned by the window it belongs to: the active one, else the main window.
    TForm* owner = Screen != nullptr ? Screen->ActiveForm() : nullptr;
    if (owner == nullptr || !owner->Visible())
        owner = FMainForm;
    QMessageBox box(owner != nullptr && owner->Visible() ? owner->Widget() : nullptr);
    box.setWindowTitle(FromAnsi(caption));
    box.setText(FromAnsi(text));
    box.setIcon(type == mtError              ? QMessageBox::Critical
                    : type == mtWarning      ? QMessageBox::Warning
                    : type == mtConfirmation ? QMessageBox::Question
                                             : QMessageBox::Information);
    box.setStandardButtons(buttons == mbYesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
    // Above every window of ours, stay-on-top ones included. Window managers keep an owned
    // box just above its owner, so as the old library did, the stay-on-top windows step down
    // while the box is up.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    std::vector<QPointer<QWindow>> lowered;
    if (Screen != nullptr) {
        for (int i = 0; i < Screen->FormCount(); ++i) {
            QWidget* w = Screen->Forms(i)->Widget();
            QWindow* handle = w->windowHandle();
            if (w->isVisible() && handle != nullptr && (handle->flags() & Qt::WindowStaysOnTopHint)) {
                handle->setFlags(handle->flags() & ~Qt::WindowStaysOnTopHint);
                lowered.emplace_back(handle);
            }
        }
    }
    const int answer = box.exec();
    for (const QPointer<QWindow>& handle : lowered)
        if (handle != nullptr)
            handle->setFlags(handle->flags() | Qt::WindowStaysOnTopHint);
    if (buttons == mbYesNo)
        return answer == QMessageBox::Yes ? mrYes : mrNo;
    return mrOk;
}

void TApplication::SetIconResource(const std::string& name)
{
    std::vector<std::uint8_t> bytes = LoadResource(name);
    QByteArray data =
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    // The format is the one the extension names.
    const std::size_t dot = name.rfind('.');
    const QByteArray format = dot == std::string::npos ? QByteArray() : QByteArray::fromStdString(name.substr(dot + 1));
    d->icon = QIcon(QPixmap::fromImage(ReadImage(&buffer, format)));
    QApplication::setWindowIcon(d->icon);
}

unsigned TApplication::UserPressCount() const
{
    return d->watcher.presses;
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

void TApplication::UpdateMouseControlSoon()
{
    if (QCoreApplication::instance() == nullptr)
        return;
    const unsigned request = ++FMouseUpdateRequest;
    // Queued behind whatever the change itself posted (a window posts its first work when
    // shown); queued on the toolkit's application object, so dropped with it and never run
    // on a TApplication that is gone.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [request] {
            if (Application != nullptr && Application->FMouseUpdateRequest == request)
                Application->UpdateMouseControl();
        },
        Qt::QueuedConnection);
}

void TApplication::ControlDestroyed(TControl* control)
{
    if (FMouseControl == control)
        FMouseControl = nullptr;
}

int MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons)
{
    std::string caption = Application != nullptr ? Application->Title() : std::string();
    return Application != nullptr ? Application->MessageBox(text, caption, type, buttons) : mrNo;
}
