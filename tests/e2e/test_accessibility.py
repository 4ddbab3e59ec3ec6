#!/usr/bin/env python3
"""Journey: the program as a screen-reader user meets it, read through the AT-SPI bus.

The program runs with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 in a private D-Bus session with its
own accessibility bus (at-spi-bus-launcher); Debian's pyatspi reads the tree and the events.
Checked: the window roles (frame, dialogs, an alert), the title line, the board image named
(and heard renamed) after the card with its two circles in their places, pressing a circle
opens and pins its popup and the circle reads and is heard pressed; toggling the clock jumper
by its action checks it and the combo box follows; toggling Terminate by its action closes the
termination jumper, pressing a radio button selects it, the termination panel reads in the
order of the screen with distinct jumper names, and Escape closes the popup; the radio buttons and their group; both
popups worked from the keyboard alone, with Tab reaching the jumpers, Space toggling them, the
jumpers heard to change whichever control changed them, and the focus mark drawn around a
focused jumper.

Usage: test_accessibility.py <setup binary> <source dir> [<board.jpg>]
Exits 77 (skipped) only when the machine lacks the accessibility bus or pyatspi.
"""

import os
import subprocess
import sys

import atspisession

LAUNCHER = atspisession.LAUNCHER

if __name__ == "__main__":
    atspisession.enter(__file__, "SETUP_E2E_A11Y_SESSION", "the accessibility journey",
                       "dbus-daemon, at-spi2-core, python3-pyatspi, gir1.2-atspi-2.0")

import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402

import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402

CARD = "OCTA-422(485)"
TITLE_LINE = CARD + " Series Setup Program"
# The circles relative to the board image, from the layout.
CIRCLES = {"Baud Multiplier": (566, 218, 28, 20), "Port Termination": (94, 147, 30, 173)}
# The two termination jumpers: the port's termination at the RS-485 and the RS-422 position.
OUT_JUMPER = "termination jumper A, RS-485"
IN_JUMPER = "termination jumper A, RS-422"
# The style's focus colour (Fusion's highlight), in which the focus mark is drawn.
FOCUS_RGB = (48, 140, 198)
EVENTS = ("object:state-changed", "object:property-change:accessible-name", "focus:",
          "window:activate")


# ---------------------------------------------------------------------------------------------
# The bus


class Listener:
    """Everything the bus tells a screen reader, as (event, name, role, detail1) tuples."""

    def __init__(self):
        self.events = []
        for kind in EVENTS:
            pyatspi.Registry.registerEventListener(self._heard, kind)

    def _heard(self, event):
        try:
            self.events.append((event.type, event.source.name, event.source.getRoleName(),
                                event.detail1))
        except Exception:  # the source may be gone already
            pass

    def pump(self):
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def mark(self):
        self.pump()
        return len(self.events)

    def since(self, mark):
        self.pump()
        return self.events[mark:]

    def wait_heard(self, mark, what, event, name, detail=None, timeout=10):
        """Waits until the bus carried `event` from the object `name` (and detail1) after
        `mark`; returns the events heard since the mark."""
        def heard():
            for kind, source, _role, detail1 in self.since(mark):
                if kind == event and source == name and (detail is None or detail1 == detail):
                    return True
            return False
        try:
            harness.poll(what, heard, timeout)
        except HarnessError:
            raise HarnessError("%s; heard instead: %s" % (what, self.since(mark)[-25:]))
        return self.since(mark)


def states(acc):
    acc.clearCache()
    return {pyatspi.stateToString(s) for s in acc.getState().getStates()}


def children(acc):
    acc.clearCache()
    return [c for c in (acc.getChildAtIndex(i) for i in range(acc.childCount)) if c is not None]


def find(acc, role, name=None, showing=False, depth=12):
    """The first descendant with the role (and name), depth first."""
    for child in children(acc):
        if child.getRoleName() == role and (name is None or child.name == name) \
                and (not showing or "showing" in states(child)):
            return child
        if depth > 0:
            found = find(child, role, name, showing, depth - 1)
            if found is not None:
                return found
    return None


def wait_find(listener, acc, role, name, what, timeout=10, showing=True):
    def look():
        listener.pump()
        return find(acc, role, name, showing)
    return harness.poll(what, look, timeout)


def extents(acc):
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def do_action(acc, name):
    action = acc.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    lowered = [n.lower() for n in names]
    if name not in lowered:
        raise HarnessError("%r offers the actions %s, not %r" % (acc.name, names, name))
    action.doAction(lowered.index(name))


def start_bus(desk):
    """The accessibility bus of this D-Bus session, on the test's X display."""
    env = dict(desk.env, DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"])
    launcher = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    def owned():
        out = subprocess.run(["dbus-send", "--session", "--print-reply",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
        if launcher.poll() is not None:
            raise HarnessError("at-spi-bus-launcher exited with %s" % launcher.returncode)
        return b"boolean true" in out.stdout
    harness.poll("the accessibility bus", owned, 15)
    # The program finds the bus through the session; so does pyatspi here.
    desk.env["DBUS_SESSION_BUS_ADDRESS"] = env["DBUS_SESSION_BUS_ADDRESS"]
    os.environ["DISPLAY"] = desk.env["DISPLAY"]
    return launcher


def wait_application(listener, pid, timeout=20):
    def look():
        listener.pump()
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            try:
                if app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        return None
    return harness.poll("the program on the accessibility bus", look, timeout)


PROGRAM_ENV = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1"}


def registry_with_card():
    return harness.registry_text([harness.pci_config(0x5A17, 0x2A41, bars=(0, 0, 0xE801))])


# ---------------------------------------------------------------------------------------------
# The journeys


def check_windows(listener, app, desk):
    """Window roles, the title line, the board image and its circles with their places."""
    frame = wait_find(listener, app, "frame", "Setup", "the main window as a frame")
    wait_find(listener, app, "dialog", "Help", "the help window as a dialog")
    wait_find(listener, app, "dialog", CARD + " Cards installed",
              "the installed-cards window as a dialog")
    wait_find(listener, frame, "label", TITLE_LINE, "the title line as a label")
    board = wait_find(listener, frame, "image", CARD + " board", "the board image")
    if not board.description:
        raise HarnessError("the board image has no description")
    bx, by, bw, bh = extents(board)
    if (bw, bh) != (600, 414):
        raise HarnessError("the board image reports %dx%d, not 600x414" % (bw, bh))
    circles = {c.name: c for c in children(board)}
    for name, (x, y, w, h) in CIRCLES.items():
        circle = circles.get(name)
        if circle is None or circle.getRoleName() != "push button":
            raise HarnessError("the board's children are %s, no push button %r"
                               % ([(c.getRoleName(), c.name) for c in children(board)], name))
        if circle.description != "Settings":
            raise HarnessError("%r is described as %r, not Settings" % (name, circle.description))
        if extents(circle) != (bx + x, by + y, w, h):
            raise HarnessError("%r reports %s on screen, the layout puts it at %s"
                               % (name, extents(circle), (bx + x, by + y, w, h)))
    check_board_renamed(listener)
    log("frame, dialogs, title line, board image and circles read as expected")
    return frame, board, circles


def check_board_renamed(listener):
    """The board image is named after the card when the support windows are built, a moment
    after the first show, and those windows' buttons are named in the same step. Qt joins the
    bus once the session has answered it, which on a busy machine can be after that step:
    then the program sent none of these names, and no listener could have read the old one.
    A program that sent the buttons' names must have sent the board's."""
    renamed = "object:property-change:accessible-name"
    try:
        listener.wait_heard(0, "the board image's new name", renamed, CARD + " board")
        return
    except HarnessError as e:
        heard = listener.since(0)
        built = [event for event in heard if event[0] == renamed and event[2] == "push button"]
        if built:
            raise HarnessError("%s; the support windows' buttons were named (%s); the first "
                               "events heard: %s" % (e, built[:4], heard[:25]))
        log("the program joined the bus after it had named the board and built the support "
            "windows (the first events heard: %s)" % heard[:6])


def close_start_windows(desk, app):
    cards = desk.wait_for_window(CARD + " Cards installed", pid=app.pid)
    helpw = desk.wait_for_window("Help", pid=app.pid)
    main = desk.wait_for_window("Setup", pid=app.pid)
    desk.dismiss(helpw, "the Help window", focus_to=main)
    desk.dismiss(cards, "the installed-cards window")


def press_circle(listener, app, circles):
    """The circle's action opens and pins its popup; the circle reads pressed and says so."""
    circle = circles["Baud Multiplier"]
    mark = listener.mark()
    do_action(circle, "press")
    popup = wait_find(listener, app, "dialog", "Baud Multiplier", "the Baud Multiplier popup")
    listener.wait_heard(mark, "the circle announcing pressed", "object:state-changed:pressed",
                        "Baud Multiplier", 1)
    if "pressed" not in states(circle):
        raise HarnessError("the circle of an open, pinned popup is not pressed: %s" % states(circle))
    log("pressing the circle pinned its popup; heard: %s"
        % [e for e in listener.since(mark) if e[1] in ("Baud Multiplier",)])
    return popup


def toggle_clock_jumper(listener, popup):
    jumper = wait_find(listener, popup, "check box", "X8 CLK jumper", "the clock jumper")
    box = find(popup, "combo box")
    if box is None:
        raise HarnessError("the popup has no combo box")
    for closed, item in ((True, "8X"), (False, "1X")):
        mark = listener.mark()
        do_action(jumper, "toggle")
        heard = listener.wait_heard(mark, "the jumper's checked state to change",
                                    "object:state-changed:checked", "X8 CLK jumper", int(closed))
        if ("checked" in states(jumper)) != closed:
            raise HarnessError("the jumper reads %s after its toggle" % states(jumper))
        harness.poll("the combo box to show %s" % item,
                     lambda: listener.pump() or (box.clearCache() or box.name == item), 5)
        log("toggled the clock jumper %s; heard %s" % ("closed" if closed else "open",
                                                          [e for e in heard if e[1]]))


def check_termination_by_actions(listener, desk, app, circles):
    """The termination popup worked through accessible actions alone: the check box's toggle
    runs what a click runs (the jumper follows), a radio button's press selects it; the
    controls read as the screen shows them; Escape closes the popup pinned by the action."""
    mark = listener.mark()
    do_action(circles["Port Termination"], "press")
    term = wait_find(listener, app, "dialog", "Port Termination", "the termination popup")
    listener.wait_heard(mark, "the circle pressed", "object:state-changed:pressed", "Port Termination", 1)
    panel = find(term, "panel", "Port Termination")
    names = [c.name for c in children(panel)]
    if names != ["Port type", "Terminate", "A", OUT_JUMPER, IN_JUMPER]:
        raise HarnessError("the termination panel reads %s" % names)
    check = find(term, "check box", "Terminate")
    for closed in (1, 0):
        mark = listener.mark()
        do_action(check, "toggle")
        listener.wait_heard(mark, "the jumper to follow Terminate's toggle",
                            "object:state-changed:checked", OUT_JUMPER, closed)
    mark = listener.mark()
    do_action(find(term, "radio button", "RS-422 (OCTA-422)"), "press")
    listener.wait_heard(mark, "RS-422 pressed to show its jumper",
                        "object:state-changed:showing", IN_JUMPER, 1)
    do_action(find(term, "radio button", "RS-485 (OCTA-485)"), "press")
    log("Terminate toggled and RS-422 pressed through their actions; the jumpers followed")
    popup_win = desk.wait_for_window("Port Termination", pid=None)
    mark = listener.mark()
    desk.activate(popup_win)
    desk.key("Escape")
    listener.wait_heard(mark, "Escape to close the popup", "object:state-changed:pressed",
                        "Port Termination", 0)


def close_popup_by_done(listener, popup, circle_name):
    mark = listener.mark()
    do_action(find(popup, "push button", "Done"), "press")
    listener.wait_heard(mark, "the circle to be no longer pressed",
                        "object:state-changed:pressed", circle_name, 0)


def focus_name(listener, mark):
    for kind, name, role, _d in reversed(listener.since(mark)):
        if kind == "focus:":
            return name, role
    return None


def wait_focus(listener, mark, name, role, what, timeout=10):
    harness.poll(what, lambda: focus_name(listener, mark) == (name, role), timeout)


def tab_to(listener, desk, name, role, key="Tab", limit=12):
    """Presses Tab until the focus lands on (name, role); every stop is announced."""
    stops = []
    for _ in range(limit):
        mark = listener.mark()
        desk.key(key)
        focus = harness.poll("the focus to move", lambda: focus_name(listener, mark), 5)
        stops.append(focus)
        if focus == (name, role):
            return stops
    raise HarnessError("Tab never reached %s %r; stops: %s" % (role, name, stops))


def check_focus_mark(desk, jumper, name):
    """A frame in the focus colour two pixels wide around the focused jumper."""
    x, y, w, h = extents(jumper)

    def framed():
        shot = desk.screenshot(name)
        ring = [(x - 2 + i, y - 2) for i in range(w + 4)] + [(x - 1 + i, y + h + 1) for i in range(w + 2)] \
            + [(x - 2, y + j) for j in range(h)] + [(x + w + 1, y + j) for j in range(h)]
        return all(shot.pixel(px, py) == FOCUS_RGB for px, py in ring)
    harness.poll("the focus mark around %r" % jumper.name, framed, 5)


def key_heard(listener, desk, key, what, name, detail, state="checked"):
    """Presses `key` and waits until the bus tells that the state of `name` changed to
    `detail`; returns the mark taken before the key."""
    mark = listener.mark()
    desk.key(key)
    listener.wait_heard(mark, what, "object:state-changed:" + state, name, detail)
    return mark


def keyboard_journey(listener, desk, app, main_win):
    """Both popups worked without the mouse: Settings menu, Tab, arrows and Space."""
    desk.activate(main_win)
    harness.poll("the main window to have the focus", lambda: desk.active_window() == main_win, 5)
    desk.key("alt+s")
    desk.key("Return")  # the first entry: Baud Multiplier
    popup = wait_find(listener, app, "dialog", "Baud Multiplier", "the popup from the menu")
    box = find(popup, "combo box")
    stops = tab_to(listener, desk, box.name, "combo box")
    key_heard(listener, desk, "Down",
              "Down in the combo box to close the jumper", "X8 CLK jumper", 1)
    stops += tab_to(listener, desk, "X8 CLK jumper", "check box")
    jumper = find(popup, "check box", "X8 CLK jumper")
    if "focused" not in states(jumper):
        raise HarnessError("the jumper has the focus but reads %s" % states(jumper))
    check_focus_mark(desk, jumper, "a11y-clock-jumper-focused")
    key_heard(listener, desk, "space", "Space to open the focused jumper", "X8 CLK jumper", 0)
    harness.poll("the combo box to follow the jumper to 1X",
                 lambda: listener.pump() or (box.clearCache() or box.name == "1X"), 5)
    stops += tab_to(listener, desk, "Next", "push button")
    log("Baud Multiplier popup by keyboard; focus stops: %s" % stops)

    # Next opens the other popup, pinned, with the focus in it; Tab goes as the eye reads.
    desk.key("space")
    term = wait_find(listener, app, "dialog", "Port Termination", "the next popup")
    stops = tab_to(listener, desk, "RS-485 (OCTA-485)", "radio button", limit=1)
    stops += tab_to(listener, desk, "Terminate", "check box", limit=1)
    key_heard(listener, desk, "space",
              "Space on Terminate to close the termination jumper", OUT_JUMPER, 1)
    stops += tab_to(listener, desk, "RS-485 (OCTA-485)", "radio button")
    group = find(term, "panel", "Port type")
    if group is None or [c.name for c in children(group)] != ["RS-485 (OCTA-485)",
                                                              "RS-422 (OCTA-422)"]:
        raise HarnessError("the radio buttons lie in no group named Port type")
    mark = key_heard(listener, desk, "Down", "Down to select RS-422", "RS-422 (OCTA-422)", 1)
    wait_focus(listener, mark, "RS-422 (OCTA-422)", "radio button", "the focus on RS-422")
    # The radio buttons swap the jumpers: one goes, the other comes.
    listener.wait_heard(mark, "RS-422 to hide the RS-485 jumper",
                        "object:state-changed:showing", OUT_JUMPER, 0)
    listener.wait_heard(mark, "RS-422 to show the RS-422 jumper",
                        "object:state-changed:showing", IN_JUMPER, 1)
    log("Down on RS-485; heard: %s" % listener.since(mark))
    # Only the selected radio button is a tab stop; then Terminate and the one visible jumper.
    stops += tab_to(listener, desk, IN_JUMPER, "check box", limit=2)
    check_focus_mark(desk, find(term, "check box", IN_JUMPER, showing=True),
                     "a11y-termination-jumper-focused")
    key_heard(listener, desk, "space", "Space to open the termination jumper", IN_JUMPER, 0)
    harness.poll("Terminate to follow the jumper",
                 lambda: "checked" not in states(find(term, "check box", "Terminate")), 5)
    stops += tab_to(listener, desk, "Done", "push button")
    log("Port Termination popup by keyboard; focus stops: %s" % stops)
    key_heard(listener, desk, "space",
              "Done to close the popup", "Port Termination", 0, state="pressed")


def check_alert(desk, binary):
    """A malformed registry value makes an error box: an alert saying what went wrong."""
    registry = ("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\n"
                '"NumDevices"=dword:00000001\n"PCICommonConfig"=dword:00000000\n\n')
    listener = Listener()
    app = desk.start_program(binary, registry=registry, env=PROGRAM_ENV)
    root = wait_application(listener, app.pid)
    alert = wait_find(listener, root, "alert", "Setup", "the error box as an alert")
    if "Invalid data type for 'PCICommonConfig'" not in alert.description:
        raise HarnessError("the alert says %r" % alert.description)
    log("error box read as alert %r: %r" % (alert.name, alert.description))


def journey(argv):
    if len(argv) < 2:
        raise HarnessError("usage: test_accessibility.py <setup binary> <source dir> [board.jpg]")
    binary = argv[0]
    with harness.Desktop() as desk:
        launcher = start_bus(desk)
        try:
            # Listening before the program starts: it learns at once what to send.
            listener = Listener()
            app = desk.start_program(binary, registry=registry_with_card(), env=PROGRAM_ENV)
            main_win = desk.wait_for_window("Setup", pid=app.pid, timeout=15)
            root = wait_application(listener, app.pid)
            frame, board, circles = check_windows(listener, root, desk)
            close_start_windows(desk, app)

            popup = press_circle(listener, root, circles)
            toggle_clock_jumper(listener, popup)
            close_popup_by_done(listener, popup, "Baud Multiplier")
            check_termination_by_actions(listener, desk, root, circles)

            keyboard_journey(listener, desk, root, main_win)
            harness.exit_with_file_menu(desk, app, main_win)

            check_alert(desk, binary)
        finally:
            harness._kill_group(launcher)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
