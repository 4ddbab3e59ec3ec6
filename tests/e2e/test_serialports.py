#!/usr/bin/env python3
"""Journey: the Serial Ports window at twice the scale, reached and read without a mouse.

setup runs with QT_SCALE_FACTOR=2 on a fake sysfs tree (two cards: six ports of one at 1X,
all eight of the other at 8X) and without a registry file. From the keyboard alone (Alt+F,
P) the File menu opens the window; it is a real window of twice its laid-out size, its table
is heard through AT-SPI as a table with its column headers and cells, the registry file's
trouble is read in it, Tab walks from the table through the lines box to the buttons, and
Esc closes it. A screenshot is kept as serial-ports-2x.png.

Usage: test_serialports.py <setup binary> <source dir> [<board.jpg>]
Exits 77 (skipped) only when the machine lacks the accessibility bus or pyatspi.
"""

import os
import sys

import atspisession

if __name__ == "__main__":
    atspisession.enter(__file__, "SETUP_E2E_A11Y_SESSION", "the Serial Ports journey",
                       "dbus-daemon, at-spi2-core, python3-pyatspi")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fakesys  # noqa: E402
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402
import test_accessibility as a11y  # noqa: E402

SCALE = 2
# The window's client area and the table's place in it, as laid out.
CLIENT = (760, 726)
TABLE = (8, 64, 744, 232)
HEADERS = ["Card", "Port", "Node", "State", "I/O address", "IRQ (card)", "Baud base", "UART",
           "Model", "RS-422/485, termination", "Port test"]


def build_tree(base):
    tree = fakesys.Tree(base)
    tree.add_function("0000:00:00.0", 0x8086, 0x1237)
    tree.claimed_card("0000:03:00.0", 0xE801, 17, "new", 4, ports=6)
    tree.add_tty(0, "", "new", 4, 0x3F8, 4)
    tree.add_tty(1, "", "new", 0)
    tree.add_tty(2, "", "new", 0)
    tree.claimed_card("0000:05:01.0", 0xD001, 19, "old", 12, uartclk=14745600, device=0x2A42)
    return tree


def focused(acc):
    return "focused" in a11y.states(acc)


def journey(argv):
    binary = argv[0]
    with harness.Desktop(width=2560, height=1600) as desk:
        launcher = a11y.start_bus(desk)
        try:
            tree = build_tree(os.path.join(desk.tmp, "machine"))
            listener = a11y.Listener()
            env = dict(a11y.PROGRAM_ENV, SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev,
                       QT_SCALE_FACTOR=str(SCALE))
            app = desk.start_program(binary, registry=None, env=env)
            main_win = desk.wait_for_window("Setup", pid=app.pid, timeout=20)
            root = a11y.wait_application(listener, app.pid)
            # Both start-up windows are up before either is closed (the help, opened last,
            # takes the focus from whatever was activated before it came), the help first; after
            # each, the main window has the focus again before the next is activated.
            start_windows = [(desk.wait_for_window(title, pid=app.pid, timeout=15), title)
                             for title in ("OCTA-422(485) Cards installed", "Help")]
            for win, title in reversed(start_windows):
                desk.dismiss(win, title, focus_to=main_win)

            desk.activate(main_win)
            desk.key("alt+f")
            a11y.wait_find(listener, root, "menu item", "Serial Ports", "the File menu's entry")
            desk.key("p")
            win = desk.wait_for_window("Serial Ports", pid=app.pid, timeout=15)
            geo = desk.window_geometry(win)
            want = (CLIENT[0] * SCALE, CLIENT[1] * SCALE)
            if (geo.width, geo.height) != want:
                raise HarnessError("the window is %dx%d at %dx, not %dx%d"
                                   % (geo.width, geo.height, SCALE, want[0], want[1]))
            allowed = desk.run(["xprop", "-id", str(win), "_NET_WM_ALLOWED_ACTIONS"], check=False)
            if "_NET_WM_ACTION_RESIZE" not in allowed:
                raise HarnessError("the window manager may not resize the window: %s" % allowed)

            table = a11y.wait_find(listener, root, "table", "Serial ports", "the ports table")
            t = table.queryTable()
            headers = [t.getColumnHeader(c).name for c in range(t.nColumns)]
            if headers != HEADERS:
                raise HarnessError("the table's headers read %s" % headers)
            if t.nRows != 16:
                raise HarnessError("the table has %d rows, not 16" % t.nRows)
            cells = [t.getAccessibleAt(0, c).name for c in range(4)]
            if cells != ["0000:03:00.0", "COM-A", "/dev/ttyS4", "ready"]:
                raise HarnessError("the first row reads %s" % cells)
            state = t.getAccessibleAt(6, 3).name
            if state != "not registered by the kernel":
                raise HarnessError("COM-G reads %r" % state)
            # The bridge reports in the toolkit's own (unscaled) pixels: the table is checked
            # against the window as the bridge reports it; the screen's pixels are checked above.
            dialog = a11y.wait_find(listener, root, "dialog", "Serial Ports", "the window")
            dx, dy, dw, dh = a11y.extents(dialog)
            k = dw / CLIENT[0]
            if k not in (1, SCALE) or dh != CLIENT[1] * k:
                raise HarnessError("the window reads %s on the bus" % ((dx, dy, dw, dh),))
            want_table = tuple(int(v) for v in (dx + TABLE[0] * k, dy + TABLE[1] * k,
                                                TABLE[2] * k, TABLE[3] * k))
            if a11y.extents(table) != want_table:
                raise HarnessError("the table lies at %s, it belongs at %s"
                                   % (a11y.extents(table), want_table))
            labels = []

            def collect(acc, depth=8):
                for child in a11y.children(acc):
                    if child.getRoleName() == "label":
                        labels.append(child.name)
                    if depth:
                        collect(child, depth - 1)
            collect(dialog)
            if not any(n.startswith("Installed cards: registry file ") and "slotscan fills it" in n
                       for n in labels):
                raise HarnessError("no label tells why the registry file was not read: %s" % labels)
            log("table heard with its %d headers and %d rows; the registry's trouble read"
                % (len(headers), t.nRows))

            # The keyboard: the table first, Tab on through the lines box to Refresh.
            harness.poll("the table to have the focus", lambda: focused(table), 10)
            refresh = a11y.find(root, "push button", "Refresh")
            desk.key("Tab", "Tab")
            harness.poll("Refresh to have the focus", lambda: focused(refresh), 10)
            desk.screenshot("serial-ports-2x")
            desk.key("Escape")
            desk.wait_unmapped(win, "the Serial Ports window")
            log("Tab reaches Refresh; Esc closes the window")
            harness.exit_with_file_menu(desk, app, main_win)
        finally:
            harness._kill_group(launcher)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
