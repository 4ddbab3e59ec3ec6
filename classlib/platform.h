// Which window system the program shows itself on, and under which name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QWindow;

// The name the program was started by (installed as octa-setup, built as setup), for its
// messages.
std::string ProgramName(const char* argv0);
// The one name that starts every message the program writes: set once at start, from
// argv[0] ("setup" until then).
void SetProgramName(const std::string& name);
const std::string& ProgramName();
// Writes "<program name>: <text>" and a line end to stderr, in one piece.
void WriteMessage(const std::string& text);

// True for the toolkit's own command-line options that take one value (-platform NAME,
// -display NAME; Qt accepts them with one or two dashes). The program passes these on and
// rejects every other option it does not know.
bool IsToolkitOption(std::string_view arg);

// Called before the toolkit starts. Popups must stand beside their options, and only X11
// lets a program place its own windows: so when the user has not chosen a platform (no
// QT_QPA_PLATFORM, no -platform), an X display that answers wins, through XWayland too.
// Without one a Wayland compositor is used natively. Returns false, after one line on
// stderr, when there is no display at all to show on.
bool PrepareWindowSystem(int argc, char** argv);

// Called once the toolkit runs: on native Wayland, says once on stderr that popups cannot
// be placed beside their options.
void NoteWindowSystem(int argc, char** argv);

// The name the window system knows the program by: the class of WM_CLASS on X11, and the
// desktop entry (its id without ".desktop") that a Wayland compositor or a task bar
// matches the windows with.
void SetApplicationIdentity(const std::string& name, const std::string& desktopEntryId);

// Makes `owner` the owner of `window`: the window stands in front of its owner and goes and
// comes back with it when the owner is minimised and restored (WM_TRANSIENT_FOR on X11, which
// Qt writes for dialogs and tool windows only; the parent of a toplevel on Wayland).
void SetWindowOwner(QWindow* window, QWindow* owner);

// Where a mapped window stands on the screen as the window system has it now: the origin of its
// client area and the frame the window manager draws around it (_NET_FRAME_EXTENTS), in the
// toolkit's coordinates. Qt learns both late (it may report a window just mapped again at
// (0, 0) and without its frame); the X server and the window manager's own record do not lag.
// False when the window system does not say (not X11, a window manager that keeps no frame
// extents, a window that is not mapped).
struct WindowFrame {
    int x = 0, y = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
};
bool QueryWindowFrame(QWindow* window, WindowFrame& frame);

// The window the window manager calls active (an X11 window id, 0 when it names none); false
// when the window system does not say (no X11, no window manager that tells).
bool ActiveWindow(unsigned long long& id);

// ActiveWindow, read so that every event the window system sent before the record has been
// taken in: the presses and the requests that led to it are then known to PressedAnywhereAfter
// and ActivationRequestedAfter.
bool ActiveWindowInOrder(unsigned long long& id);

// Whether the window the window manager calls active is one of `ours` (X11 window ids): 1 when
// it is, or when it names none (the focus is between windows); 0 when it is another program's;
// -1 when the window system does not say.
int ActiveWindowIsOurs(const std::vector<unsigned long long>& ours);

// What the window system tells that the toolkit does not pass on. Each call comes after the
// toolkit has taken in the event, so a request made from it carries a later time than the
// event. On X11 only; elsewhere nothing is called.
struct WindowSystemHooks {
    // The window manager has named another window active (_NET_ACTIVE_WINDOW).
    std::function<void()> activeWindowChanged;
    // The window manager has recorded a new frame for one of the program's windows
    // (_NET_FRAME_EXTENTS): Qt learns it late and says nothing when it does.
    std::function<void(QWindow*)> frameChanged;
};
void HookWindowSystem(WindowSystemHooks hooks);

// The time (the X server's, in milliseconds) of the last key or button press the window system
// sent one of the program's windows; 0 before the first.
std::uint32_t LastPressTimeOfOurs();

// Whether the user has pressed a key or a button anywhere on the screen, in any program or on
// the window manager's frames, later than `time` (from LastPressTimeOfOurs). False when the
// window system does not say (no X11, no XInput 2.1).
bool PressedAnywhereAfter(std::uint32_t time);

// Whether some program (a task bar, a window switcher, voice control, a script; this one too)
// has asked the window manager to activate `window` (an X11 window id) after the program's press
// at `time` (from LastPressTimeOfOurs): the window manager's record of that window as active is
// then the answer to a request, not a choice of its own. False when the window system does not
// say (no X11).
bool ActivationRequestedAfter(unsigned long long window, std::uint32_t time);
