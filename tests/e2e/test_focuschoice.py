#!/usr/bin/env python3
"""Journey: whose choice the focus follows when a window of the program closes.

Escape closes the help window and the main window takes the keyboard back, also when the
focus went to another window of ours while the program was held up before it got to the key.
A window the user clicks a moment after the help has closed keeps the focus, whether the
click lands inside it or on its title bar, ten times at 50 to 200 ms after Escape: the
program asks for the focus a second time only against the window manager's own choice. So
does a window that another program (a task bar, a window switcher, voice control) asks the
window manager to activate, with no press at all: right after Escape, a moment later, and
while the program is held up before it gets to the key.

Usage: test_focuschoice.py <setup binary> <source dir> <board.jpg>
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import wmdesk  # noqa: E402
from harness import HarnessError, log  # noqa: E402

# How long a window must keep the focus after the click: well past the moment at which the
# program would take it back for its main window.
KEEPS = 1.0


def name_of(win, names):
    return names.get(win, "%s" % win)


def help_focused(desk, app, main):
    """Help > How to use this program; the help window with the focus."""
    harness.menu_command(desk, main, "alt+h", "o")
    helpw = wmdesk.window(desk, app, "Help")
    desk.activate(helpw)
    harness.poll("the help window to have the focus", lambda: desk.active_window() == helpw, 5)
    return helpw


def keeps_focus(desk, win, names, what):
    """`win` has the focus and keeps it well past the moment at which the program would take
    it back for its main window."""
    harness.poll("%s to have the focus" % what, lambda: desk.active_window() == win, 5)
    deadline = time.monotonic() + KEEPS
    while time.monotonic() < deadline:
        active = desk.active_window()
        if active != win:
            raise HarnessError("%s: the installed-cards window lost the focus to %s"
                               % (what, name_of(active, names)))
        time.sleep(0.05)


def escape_held_up(desk, app, helpw, cards, move):
    """Escape on the help while the program is held up (as a loaded machine holds it), and
    meanwhile xdotool's `move` ("windowfocus": the X server's focus alone, which openbox
    follows into its record of the active window; "windowactivate": a request to the window
    manager) takes the focus to the installed-cards window."""
    with wmdesk.Paused(app.pid):
        desk.key("Escape")
        desk.xdotool(move, cards)
        harness.poll("the window manager to name the installed-cards window active",
                     lambda: desk.active_window() == cards, 5)
    desk.wait_unmapped(helpw, "the help window")


def focus_back_after_escape(desk, app, main, cards, helpw, names):
    """The focus goes to the installed-cards window, with no request to the window manager
    and no press (as the manager's own choice comes), while the program is held up (as a
    loaded machine holds it) before it gets to Escape on the help: the main window still
    ends up with the focus."""
    desk.activate(helpw)
    harness.poll("the help window to have the focus", lambda: desk.active_window() == helpw, 5)
    escape_held_up(desk, app, helpw, cards, "windowfocus")
    try:
        harness.poll("the main window to take the focus back",
                     lambda: desk.active_window() == main, 5)
    except HarnessError:
        raise HarnessError("after Escape on the help the focus stayed on %s, not the main window"
                           % name_of(desk.active_window(), names))
    log("Escape on the help, the program held up meanwhile: the main window has the focus")


def requested_choice_kept(desk, app, main, cards, names):
    """Another program asks the window manager to activate the installed-cards window after
    Escape closed the help: right away, a moment later, and while the program is held up
    before it gets to the key. No press comes with the request; the window keeps the focus."""
    for delay in (0.0, 0.05, 0.15):
        helpw = help_focused(desk, app, main)
        desk.key("Escape")
        escaped = time.monotonic()
        time.sleep(delay)
        asked = time.monotonic() - escaped
        desk.xdotool("windowactivate", cards)
        desk.wait_unmapped(helpw, "the help window")
        keeps_focus(desk, cards, names, "asked for %.0f ms after Escape" % (asked * 1000))
        log("asked for %.0f ms after Escape: it kept the focus" % (asked * 1000))
    escape_held_up(desk, app, help_focused(desk, app, main), cards, "windowactivate")
    keeps_focus(desk, cards, names, "asked for while the program was held up")
    log("asked for while the program was held up before Escape: it kept the focus")


def user_choice_kept(desk, app, main, cards, names):
    geo = desk.window_geometry(cards)
    inside = (geo.x + geo.width // 2, geo.y + geo.height // 2)
    title_bar = (geo.x + geo.width // 2, geo.y - max(1, geo.top // 2))
    for k in range(10):
        delay = 0.050 + 0.150 * k / 9
        where, point = ("inside", inside) if k % 2 == 0 else ("on its title bar", title_bar)
        helpw = help_focused(desk, app, main)
        desk.move_pointer(*point)
        desk.key("Escape")
        escaped = time.monotonic()
        desk.wait_unmapped(helpw, "the help window")
        time.sleep(max(0.0, delay - (time.monotonic() - escaped)))
        clicked = time.monotonic() - escaped
        desk.click(1)
        keeps_focus(desk, cards, names, "clicked %s %.0f ms after Escape closed the help"
                    % (where, clicked * 1000))
        log("clicked %s %.0f ms after Escape: it kept the focus" % (where, clicked * 1000))


def journey(argv):
    binary, _photo = wmdesk.journey_args(argv, __file__)
    with wmdesk.desktop(1280, 1024) as desk:
        app, main, cards, helpw = wmdesk.start(desk, binary)
        names = {main: "the main window", cards: "the installed-cards window"}
        focus_back_after_escape(desk, app, main, cards, helpw, names)
        user_choice_kept(desk, app, main, cards, names)
        requested_choice_kept(desk, app, main, cards, names)
        desk.screenshot("focuschoice-cards-kept")
        wmdesk.no_qt_warnings(app)
        harness.exit_with_file_menu(desk, app, main)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
