#!/usr/bin/env python3
"""Journey: the program with a real screen reader, keyboard only, as a blind user meets it.

Debian's Orca reads the program through the AT-SPI bus on the test's own Xvfb with openbox,
in a private D-Bus session; what it speaks is read from its debug log (orca.py). The journey:
the help window closed with Escape hands the focus to the main window's first circle in the
order of the screen (the installed-cards window stays open); Tab and Shift+Tab move between the
circles, the focused one framed; Space presses one and its
popup opens with the focus on the panel named after the option, the panel framed in the focus
colour (as is the explanation when it has the focus); the combo box is heard by the option it sets, and picking 8X is heard to close the
jumper, toggling the jumper to set the combo box back; Tab reaches the explanation, labelled,
then the buttons; Enter on Next opens the next popup, whose radio group is heard by its choice
with each button's place, in the order of the screen, the jumper that the choice shows heard
too; Terminate ticked is heard to close the jumper; Escape closes the popup and the first
Alt+S after it opens the Settings menu, heard as a menu, which stays open for the arrows and
Enter; the popup opened from it comes back with the focus where it was; Enter on Done closes
it; File > Exit ends the program.

Usage: test_orca.py <setup binary> <source dir> [<board.jpg>]
Exits 77 (skipped) only when the machine lacks Orca, speech-dispatcher or the accessibility bus.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspisession  # noqa: E402
import orca  # noqa: E402

if __name__ == "__main__":
    # Orca and pyatspi belong to the system's python3.
    atspisession.enter(__file__, "SETUP_E2E_ORCA_SESSION", "the screen-reader journey",
                       "orca, speech-dispatcher, python3-speechd, at-spi2-core, python3-pyatspi, "
                       "dbus-daemon", missing=orca.missing(), pythons=(orca.SYSTEM_PYTHON,))

import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402
import test_accessibility as bus  # noqa: E402

CARD = "OCTA-422(485)"
FOCUS_RGB = bus.FOCUS_RGB


class Journey:
    """The keys pressed and everything Orca said after each, for the transcript."""

    def __init__(self, desk, reader):
        self.desk = desk
        self.reader = reader
        self.transcript = []

    def press(self, key, what, *patterns, absent=(), timeout=20):
        """Presses `key`; Orca must say lines matching every pattern (in any order) and none
        matching `absent`; returns the lines."""
        mark = self.reader.mark()
        self.desk.key(key)
        for pattern in patterns:
            self.reader.wait_said(mark, "%s (%s)" % (what, key), pattern, timeout)
        said = self.reader.settle(mark, quiet=1.5)
        self.transcript.append((key, said))
        log("%-10s -> %s" % (key, said))
        for pattern in absent:
            if any(re.search(pattern, s) for s in said):
                raise HarnessError("%s (%s): Orca said %r; it should not have (/%s/)"
                                   % (what, key, said, pattern))
        return said

    def write_transcript(self):
        if not self.desk.artifact_dir:
            return
        os.makedirs(self.desk.artifact_dir, exist_ok=True)
        with open(os.path.join(self.desk.artifact_dir, "orca-transcript.txt"), "w",
                  encoding="utf-8") as f:
            for key, said in self.transcript:
                f.write("[%s]\n" % key)
                for line in said:
                    f.write("    %s\n" % line)


def framed(desk, rect, name):
    """The focus colour two pixels wide just outside `rect` (x, y, w, h) on screen."""
    x, y, w, h = rect

    def look():
        shot = desk.screenshot(name)
        ring = [(x - 1 - d, y + h // 2) for d in (0, 1)] + [(x + w + d, y + h // 2) for d in (0, 1)] \
            + [(x + w // 2, y - 1 - d) for d in (0, 1)] + [(x + w // 2, y + h + d) for d in (0, 1)]
        return all(shot.pixel(px, py) == FOCUS_RGB for px, py in ring)
    harness.poll("the focus mark around %s" % (rect,), look, 10)


def framed_inside(desk, acc, name):
    """The focus colour along the inner edge of the accessible `acc` (a control that holds the
    focus), where it stands on the screen at each look: a window still being laid out or
    placed is waited for."""
    seen = []

    def look():
        x, y, w, h = rect = bus.extents(acc)
        if not seen or seen[-1] != rect:
            seen.append(rect)
        shot = desk.screenshot(name)
        edge = [(x, y + h // 2), (x + w - 1, y + h // 2), (x + w // 2, y), (x + w // 2, y + h - 1)]
        return all(shot.pixel(px, py) == FOCUS_RGB for px, py in edge)
    try:
        harness.poll("the focus frame inside %r" % acc.name, look, 10)
    except HarnessError as e:
        raise HarnessError("%s; it stood at %s" % (e, ", then ".join(str(r) for r in seen)))


def journey(argv):
    if len(argv) < 2:
        raise HarnessError("usage: test_orca.py <setup binary> <source dir> [board.jpg]")
    binary = argv[0]
    with harness.Desktop() as desk:
        launcher = bus.start_bus(desk)
        try:
            with orca.Orca(desk) as reader:
                listener = bus.Listener()
                mark = reader.mark()
                app = desk.start_program(binary, registry=bus.registry_with_card(),
                                         env=bus.PROGRAM_ENV)
                main_win = desk.wait_for_window("Setup", pid=app.pid, timeout=20)
                root = bus.wait_application(listener, app.pid)
                helpw = desk.wait_for_window("Help", pid=app.pid, timeout=20)
                reader.wait_said(mark, "the help window read at start", r"^Help dialog", 30)
                reader.settle(mark, quiet=2.0, timeout=30)
                desk.activate(helpw)
                j = Journey(desk, reader)
                try:
                    run(j, desk, listener, root, app, main_win)
                finally:
                    j.write_transcript()
        finally:
            harness._kill_group(launcher)


def run(j, desk, listener, root, app, main_win):
    # The help window closes; the main window, not the installed-cards window, takes the keys
    # and its first circle in the order of the screen (Port Test, over the connector at the
    # left) the focus.
    j.press("Escape", "Escape on the help window", r"^Setup frame", r"Port Test push button")
    harness.poll("the main window to be active", lambda: desk.active_window() == main_win, 10)
    frame = bus.find(root, "frame", "Setup")
    board = bus.find(frame, "image", CARD + " board")
    circles = {c.name: c for c in bus.children(board)}
    j.press("Tab", "Tab past the connector's circle", r"Port Termination push button")
    j.press("Tab", "Tab to the next circle", r"Baud Multiplier push button")
    framed(desk, bus.extents(circles["Baud Multiplier"]), "orca-circle-focused")
    j.press("shift+Tab", "Shift+Tab back", r"Port Termination push button")
    j.press("Tab", "Tab again", r"Baud Multiplier push button")

    # Space presses the circle: the popup opens with the focus on the panel named after it.
    j.press("space", "Space on the circle", r"^Baud Multiplier dialog", r"Baud Multiplier panel",
            absent=[r"^panel\.?$"])
    popup = bus.wait_find(listener, root, "dialog", "Baud Multiplier", "the popup")
    panel = bus.find(popup, "panel", "Baud Multiplier")
    framed_inside(desk, panel, "orca-panel-focused")

    # The combo box is heard by what it sets; its linked jumper is heard to follow it.
    j.press("Tab", "Tab to the combo box", r"Baud Multiplier.*combo box", absent=[r"selected"])
    j.press("Down", "Down to 8X", r"8X", r"X8 CLK jumper checked")
    j.press("Tab", "Tab to the jumper", r"X8 CLK jumper check box checked",
            absent=[r"[Uu]nselected"])
    j.press("space", "Space opens the jumper", r"not checked", r"Baud Multiplier 1X")
    # The explanation is labelled and heard whole, not only its first wrapped line.
    j.press("Tab", "Tab to the explanation", r"Explanation read only text",
            r"crystal oscillator on the card permits.*can be achieved by installing this jumper")
    framed_inside(desk, bus.find(popup, "text", "Explanation"), "orca-memo-focused")
    j.press("Tab", "Tab to Previous", r"Previous push button")
    j.press("Tab", "Tab to Next", r"Next push button")

    # Enter presses Next: the termination popup, read in the order of the screen.
    j.press("Return", "Enter on Next", r"^Port Termination dialog", r"Port Termination panel")
    term = bus.wait_find(listener, root, "dialog", "Port Termination", "the next popup")
    j.press("Tab", "Tab to the radio group",
            r"Port type", r"RS-485 \(OCTA-485\)", r"selected radio button", r"1 of 2")
    j.press("Down", "Down selects RS-422",
            r"RS-422 \(OCTA-422\)", r"2 of 2", r"termination jumper A, RS-422 not checked")
    j.press("Tab", "Tab to Terminate", r"Terminate check box not checked")
    j.press("space", "Space ticks Terminate", r"^checked", r"termination jumper A, RS-422 checked")
    j.press("Tab", "Tab to the jumper", r"termination jumper A, RS-422 check box checked")
    desk.screenshot("orca-termination-jumper-focused")

    # Escape closes the popup; the first Alt+S after it opens the menu, which stays open.
    j.press("Escape", "Escape closes the popup", r"^Setup frame")
    harness.poll("the popup to close", lambda: "showing" not in bus.states(term), 10)
    harness.poll("the main window to be active again", lambda: desk.active_window() == main_win, 10)
    j.press("alt+s", "Alt+S opens the Settings menu", r"Settings menu", r"Baud Multiplier")
    j.press("Down", "Down in the menu", r"Port Termination")
    j.press("Up", "Up in the menu", r"Baud Multiplier")
    # Shown again, the popup gives the focus back to the control that had it (Next).
    j.press("Return", "Enter on the menu entry", r"^Baud Multiplier dialog", r"Next push button")
    j.press("Tab", "Tab to Done", r"Done push button")
    # Back on the board, at the circle that had the focus before the menu.
    j.press("Return", "Enter on Done", r"^Setup frame", r"Baud Multiplier push button")
    harness.poll("the popup to close on Done", lambda: "showing" not in bus.states(popup), 10)
    harness.exit_with_file_menu(desk, app, main_win)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
