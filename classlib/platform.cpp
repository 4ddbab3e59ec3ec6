#include "platform.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The value of a toolkit option on the command line (Qt takes the last one), or "".
std::string ToolkitOptionValue(int argc, char** argv, std::string_view name)
{
    std::string value;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--"))
            arg.remove_prefix(1);
        if (arg == name)
            value = argv[++i];
    }
    return value;
}

// The X display the program shows on: the toolkit's -display option, else DISPLAY (as Qt
// takes it); set when the window system is chosen.
std::string& XDisplayName()
{
    static std::string name;
    return name;
}

// Connects and lets go at once: an X server that accepts us (and our authorisation) is the
// only proof that the X platform will start; a DISPLAY variable alone may name a dead one.
bool XDisplayReachable(const std::string& name)
{
    xcb_connection_t* connection = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

// Where libwayland-client would connect: WAYLAND_DISPLAY (default wayland-0), relative to
// XDG_RUNTIME_DIR unless absolute; a compositor that handed us a socket counts as well.
bool WaylandDisplayReachable()
{
    if (!Env("WAYLAND_SOCKET").empty())
        return true;
    std::string path = Env("WAYLAND_DISPLAY");
    if (path.empty())
        path = "wayland-0";
    if (path.front() != '/') {
        const std::string runtime = Env("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = runtime + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Our messages go out through C's stdio, in one piece each: the C++ streams would cost the
// program their start-up and a good part of the C++ library's pages in memory.
void WriteStderr(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool IsWaylandPlatform(std::string_view name)
{
    return name.starts_with("wayland");
}

// True when a platform list ("xcb", "wayland;xcb", "xcb:option") names only platforms that
// show on a display server and none of those servers answers: Qt would abort on it.
bool ChoiceHasNoDisplay(const std::string& choice, const std::string& xDisplay)
{
    std::string_view rest = choice;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        entry = entry.substr(0, entry.find(':'));
        if (entry == "xcb") {
            if (XDisplayReachable(xDisplay))
                return false;
        } else if (IsWaylandPlatform(entry)) {
            if (WaylandDisplayReachable())
                return false;
        } else if (!entry.empty()) {
            return false; // offscreen, vnc, eglfs...: not ours to judge
        }
    }
    return true;
}

} // namespace

namespace {
std::string& StoredProgramName()
{
    static std::string name = "setup";
    return name;
}
} // namespace

void SetProgramName(const std::string& name)
{
    StoredProgramName() = name;
}

const std::string& ProgramName()
{
    return StoredProgramName();
}

void WriteMessage(const std::string& text)
{
    WriteStderr(ProgramName() + ": " + text + "\n");
}

std::string ProgramName(const char* argv0)
{
    if (argv0 == nullptr || *argv0 == '\0')
        return "setup";
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

bool IsToolkitOption(std::string_view arg)
{
    if (arg.starts_with("--"))
        arg.remove_prefix(1);
    return arg == "-platform" || arg == "-display";
}

bool PrepareWindowSystem(int argc, char** argv)
{
    std::string xDisplay = ToolkitOptionValue(argc, argv, "-display");
    if (xDisplay.empty())
        xDisplay = Env("DISPLAY");
    XDisplayName() = xDisplay;
    std::string choice = ToolkitOptionValue(argc, argv, "-platform");
    if (choice.empty())
        choice = Env("QT_QPA_PLATFORM");
    bool found;
    if (!choice.empty()) {
        found = !ChoiceHasNoDisplay(choice, xDisplay);
    } else if (XDisplayReachable(xDisplay)) {
        found = true;
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        found = WaylandDisplayReachable();
        if (found)
            setenv("QT_QPA_PLATFORM", "wayland", 1);
    }
    if (!found)
        WriteStderr(ProgramName(argc > 0 ? argv[0] : nullptr)
                    + ": no display found (neither an X server nor a Wayland compositor answers)\n");
    return found;
}

void NoteWindowSystem(int argc, char** argv)
{
    if (IsWaylandPlatform(QGuiApplication::platformName().toStdString()))
        WriteStderr(ProgramName(argc > 0 ? argv[0] : nullptr) + ": running natively on Wayland,"
                    + " where popups cannot be placed beside their options\n");
}

void SetApplicationIdentity(const std::string& name, const std::string& desktopEntryId)
{
    QGuiApplication::setApplicationName(QString::fromStdString(name));
    QGuiApplication::setDesktopFileName(QString::fromStdString(desktopEntryId));
}

namespace {

// The X server's connection, or null when the program is not shown on X11.
xcb_connection_t* X11Connection()
{
    if (QGuiApplication::platformName() != "xcb")
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

const xcb_screen_t* RootScreen(xcb_connection_t* connection)
{
    return connection != nullptr ? xcb_setup_roots_iterator(xcb_get_setup(connection)).data : nullptr;
}

// The atom of `name`; with `onlyIfExists`, none while no client has created it.
xcb_atom_t InternAtom(xcb_connection_t* connection, std::string_view name, bool onlyIfExists)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return atom;
}

// An atom that some client (the window manager) has created, none while nobody has; `cache`
// keeps it once it exists.
xcb_atom_t ExistingAtom(xcb_connection_t* connection, std::string_view name, xcb_atom_t& cache)
{
    if (cache == XCB_ATOM_NONE && connection != nullptr)
        cache = InternAtom(connection, name, true);
    return cache;
}

} // namespace

void SetWindowOwner(QWindow* window, QWindow* owner)
{
    if (window == nullptr || owner == nullptr || window == owner)
        return;
    if (window->transientParent() != owner)
        window->setTransientParent(owner);
    xcb_connection_t* connection = X11Connection();
    if (connection == nullptr)
        return;
    // An ordinary window is never marked transient by Qt; the window manager reads the mark
    // when the window is mapped (and follows later changes of it).
    const auto id = static_cast<xcb_window_t>(window->winId());
    const auto ownerId = static_cast<xcb_window_t>(owner->winId());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                        &ownerId);
    xcb_flush(connection);
}

namespace {

// The window manager's record of the active window (`atom`, _NET_ACTIVE_WINDOW) on `root`, read
// on `connection`.
bool ReadActiveWindow(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t atom, unsigned long long& id)
{
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, root, atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool known = reply != nullptr && reply->type == XCB_ATOM_WINDOW && reply->format == 32
        && xcb_get_property_value_length(reply) >= 4;
    if (known)
        id = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    free(reply);
    return known;
}

} // namespace

bool ActiveWindow(unsigned long long& id)
{
    xcb_connection_t* connection = X11Connection();
    const xcb_screen_t* screen = RootScreen(connection);
    static xcb_atom_t activeWindow = XCB_ATOM_NONE;
    const xcb_atom_t atom = ExistingAtom(connection, "_NET_ACTIVE_WINDOW", activeWindow);
    return screen != nullptr && atom != XCB_ATOM_NONE && ReadActiveWindow(connection, screen->root, atom, id);
}

int ActiveWindowIsOurs(const std::vector<unsigned long long>& ours)
{
    unsigned long long active = 0;
    if (!ActiveWindow(active))
        return -1;
    // None named: the focus is between windows, no other program has it.
    return active == XCB_WINDOW_NONE || std::find(ours.begin(), ours.end(), active) != ours.end() ? 1 : 0;
}

namespace {

// Times of the X server wrap around after 49.7 days.
bool Later(std::uint32_t time, std::uint32_t than)
{
    return static_cast<std::int32_t>(time - than) > 0;
}

// Reads the toolkit's X events as they pass, before Qt handles them: the window manager's
// records that Qt does not report, and the time of the program's own presses. A connection of
// its own to the X server follows what Qt never asks for: the requests to the window manager to
// activate a window (from a task bar, a window switcher, voice control, a script) and, from
// XInput's raw events (sent whichever program has the keyboard or a grab), everyone's presses.
// Of a press only its time is kept, never which key or button it was.
class WindowSystemWatch : public QAbstractNativeEventFilter {
public:
    explicit WindowSystemWatch(xcb_connection_t* connection) : connection_(connection)
    {
        // Created if need be: the window manager may not have started yet.
        activeAtom_ = InternAtom(connection, "_NET_ACTIVE_WINDOW", false);
        extentsAtom_ = InternAtom(connection, "_NET_FRAME_EXTENTS", false);
        root_ = RootScreen(connection)->root;
        xiOpcode_ = XInputOpcode(connection);
        Listen();
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS: lastOurs_ = reinterpret_cast<const xcb_key_press_event_t*>(event)->time; break;
        case XCB_BUTTON_PRESS: lastOurs_ = reinterpret_cast<const xcb_button_press_event_t*>(event)->time; break;
        case XCB_PROPERTY_NOTIFY: Property(reinterpret_cast<const xcb_property_notify_event_t*>(event)); break;
        case XCB_GE_GENERIC: {
            const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            if (xiOpcode_ != 0 && ge->extension == xiOpcode_
                && (ge->event_type == XCB_INPUT_KEY_PRESS || ge->event_type == XCB_INPUT_BUTTON_PRESS
                    || ge->event_type == XCB_INPUT_TOUCH_BEGIN))
                lastOurs_ = reinterpret_cast<const xcb_input_button_press_event_t*>(event)->time;
            break;
        }
        default: break;
        }
        return false;
    }

    // The window manager's record of the active window, read on the listening connection: every
    // request and press the X server sent before its answer has been taken in by then.
    bool ActiveWindowInOrder(unsigned long long& id)
    {
        if (listener_ == nullptr)
            return ActiveWindow(id);
        const bool known = ReadActiveWindow(listener_, root_, activeAtom_, id);
        TakeIn();
        return known;
    }

    // Whether the user has pressed anything anywhere later than `time`.
    bool PressedAfter(std::uint32_t time)
    {
        TakeIn();
        return pressedAnywhere_ && Later(lastAnywhere_, time);
    }

    // Whether a request to activate `window` came after the press at `time`, with no press
    // between that one and the request, or later ones.
    bool Requested(xcb_window_t window, std::uint32_t time)
    {
        TakeIn();
        return std::any_of(requests_.begin(), requests_.end(), [&](const ActivationRequest& r) {
            return r.window == window && r.afterPressed && !Later(time, r.afterPress);
        });
    }

    WindowSystemHooks hooks;
    std::uint32_t lastOurs_ = 0;

private:
    static std::uint8_t XInputOpcode(xcb_connection_t* connection)
    {
        const xcb_query_extension_reply_t* xi = xcb_get_extension_data(connection, &xcb_input_id);
        return xi != nullptr && xi->present ? xi->major_opcode : 0;
    }

    // A program asks the window manager to activate a window by a message to the root window,
    // sent to the clients that redirect or follow the changes of its children (EWMH). The
    // manager answers with the same record (_NET_ACTIVE_WINDOW) as for a choice of its own, so
    // only the message tells the two apart. Qt follows no children of the root window, and its
    // windows would take such a request for one of them for the manager's word that they have
    // the focus: so the listening is done on a connection that Qt never reads.
    void Listen()
    {
        int screen = 0;
        listener_ = xcb_connect(XDisplayName().empty() ? nullptr : XDisplayName().c_str(), &screen);
        // A connection the server refused (too many clients, say) has no setup to read.
        bool sameRoot = false;
        if (xcb_connection_has_error(listener_) == 0) {
            xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(listener_));
            for (int i = 0; i < screen && roots.rem > 0; ++i)
                xcb_screen_next(&roots);
            sameRoot = roots.rem > 0 && roots.data->root == root_;
        }
        if (!sameRoot) {
            xcb_disconnect(listener_);
            listener_ = nullptr;
            return;
        }
        const std::uint32_t selection = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(listener_, root_, XCB_CW_EVENT_MASK, &selection);
        ListenToPresses();
        xcb_flush(listener_);
        notifier_ = new QSocketNotifier(xcb_get_file_descriptor(listener_), QSocketNotifier::Read, qApp);
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { TakeIn(); });
    }

    void ListenToPresses()
    {
        listenerXi_ = XInputOpcode(listener_);
        if (listenerXi_ == 0)
            return;
        // Raw events reach a client that selects them on the root window from XInput 2.1 on.
        xcb_input_xi_query_version_reply_t* version =
            xcb_input_xi_query_version_reply(listener_, xcb_input_xi_query_version(listener_, 2, 2), nullptr);
        const bool raw = version != nullptr
            && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
        free(version);
        if (!raw)
            return;
        struct {
            xcb_input_event_mask_t head;
            std::uint32_t mask;
        } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                    XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS
                        | XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_BEGIN};
        xcb_input_xi_select_events(listener_, root_, 1, &selection.head);
    }

    // Takes in what the listening connection has brought, in the order the X server sent it.
    void TakeIn()
    {
        if (listener_ == nullptr)
            return;
        while (xcb_generic_event_t* event = xcb_poll_for_event(listener_)) {
            Listened(event);
            free(event);
        }
        if (xcb_connection_has_error(listener_) != 0) {
            // The X server has gone: Qt ends the program for it; nothing more to follow here.
            notifier_->setEnabled(false);
            notifier_->deleteLater();
            notifier_ = nullptr;
            xcb_disconnect(listener_);
            listener_ = nullptr;
        }
    }

    void Listened(const xcb_generic_event_t* event)
    {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (message->type != activeAtom_ || message->format != 32)
                return;
            // With the latest press before it: the requests and the presses come on this one
            // connection, in the order the X server had them.
            requests_[nextRequest_] = {message->window, lastAnywhere_, pressedAnywhere_};
            nextRequest_ = (nextRequest_ + 1) % requests_.size();
            return;
        }
        if (type != XCB_GE_GENERIC)
            return;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if (listenerXi_ == 0 || ge->extension != listenerXi_)
            return;
        if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS || ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS
            || ge->event_type == XCB_INPUT_RAW_TOUCH_BEGIN) {
            lastAnywhere_ = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event)->time;
            pressedAnywhere_ = true;
        }
    }

    void Property(const xcb_property_notify_event_t* event)
    {
        if (event->atom == XCB_ATOM_NONE)
            return;
        // Handed on once Qt has handled the event (and so taken its time as the latest).
        if (event->atom == activeAtom_ && event->window == root_ && hooks.activeWindowChanged) {
            QTimer::singleShot(0, qApp, hooks.activeWindowChanged);
        } else if (event->atom == extentsAtom_ && hooks.frameChanged) {
            for (QWindow* window : QGuiApplication::allWindows())
                if (window->handle() != nullptr && window->winId() == event->window)
                    QTimer::singleShot(0, window, [f = hooks.frameChanged, w = QPointer<QWindow>(window)] {
                        if (w)
                            f(w);
                    });
        }
    }

    struct ActivationRequest {
        xcb_window_t window = XCB_WINDOW_NONE;
        std::uint32_t afterPress = 0;
        bool afterPressed = false;
    };

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t activeAtom_ = XCB_ATOM_NONE;
    xcb_atom_t extentsAtom_ = XCB_ATOM_NONE;
    std::uint8_t xiOpcode_ = 0;
    // The listening connection, null where it could not be had.
    xcb_connection_t* listener_ = nullptr;
    std::uint8_t listenerXi_ = 0;
    QSocketNotifier* notifier_ = nullptr;
    std::uint32_t lastAnywhere_ = 0;
    bool pressedAnywhere_ = false;
    // The latest requests, for any program's windows: a few seconds' worth.
    std::array<ActivationRequest, 16> requests_{};
    std::size_t nextRequest_ = 0;
};

// Set up the first time it is asked for once the program shows itself on X11.
WindowSystemWatch* Watch()
{
    static WindowSystemWatch* watch = nullptr;
    if (watch == nullptr) {
        xcb_connection_t* connection = X11Connection();
        if (connection == nullptr || RootScreen(connection) == nullptr)
            return nullptr;
        // Lives as long as the program: Qt calls it until the end.
        watch = new WindowSystemWatch(connection);
        qApp->installNativeEventFilter(watch);
    }
    return watch;
}

} // namespace

void HookWindowSystem(WindowSystemHooks hooks)
{
    if (WindowSystemWatch* watch = Watch())
        watch->hooks = std::move(hooks);
}

std::uint32_t LastPressTimeOfOurs()
{
    WindowSystemWatch* watch = Watch();
    return watch != nullptr ? watch->lastOurs_ : 0;
}

bool PressedAnywhereAfter(std::uint32_t time)
{
    WindowSystemWatch* watch = Watch();
    return watch != nullptr && watch->PressedAfter(time);
}

bool ActiveWindowInOrder(unsigned long long& id)
{
    WindowSystemWatch* watch = Watch();
    return watch != nullptr ? watch->ActiveWindowInOrder(id) : ActiveWindow(id);
}

bool ActivationRequestedAfter(unsigned long long window, std::uint32_t time)
{
    WindowSystemWatch* watch = Watch();
    return watch != nullptr && window != XCB_WINDOW_NONE && watch->Requested(static_cast<xcb_window_t>(window), time);
}

bool QueryWindowFrame(QWindow* window, WindowFrame& frame)
{
    xcb_connection_t* connection = X11Connection();
    const xcb_screen_t* screen = RootScreen(connection);
    static xcb_atom_t frameExtents = XCB_ATOM_NONE;
    const xcb_atom_t extents = ExistingAtom(connection, "_NET_FRAME_EXTENTS", frameExtents);
    if (window == nullptr || screen == nullptr || extents == XCB_ATOM_NONE)
        return false;
    const auto id = static_cast<xcb_window_t>(window->winId());
    // Both questions go out before either answer is awaited: one round trip.
    const xcb_get_property_cookie_t property = xcb_get_property(connection, 0, id, extents, XCB_ATOM_CARDINAL, 0, 4);
    const xcb_translate_coordinates_cookie_t origin = xcb_translate_coordinates(connection, id, screen->root, 0, 0);
    xcb_get_property_reply_t* margins = xcb_get_property_reply(connection, property, nullptr);
    xcb_translate_coordinates_reply_t* where = xcb_translate_coordinates_reply(connection, origin, nullptr);
    const bool known = margins != nullptr && where != nullptr && margins->type == XCB_ATOM_CARDINAL
        && margins->format == 32 && xcb_get_property_value_length(margins) == 16;
    if (known) {
        // _NET_FRAME_EXTENTS: left, right, top, bottom, in the X server's pixels.
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(margins));
        const qreal ratio = window->devicePixelRatio() > 0 ? window->devicePixelRatio() : 1.0;
        const auto toolkit = [ratio](qint64 pixels) { return static_cast<int>(qRound(pixels / ratio)); };
        frame.x = toolkit(where->dst_x);
        frame.y = toolkit(where->dst_y);
        frame.left = toolkit(v[0]);
        frame.right = toolkit(v[1]);
        frame.top = toolkit(v[2]);
        frame.bottom = toolkit(v[3]);
    }
    free(margins);
    free(where);
    return known;
}
