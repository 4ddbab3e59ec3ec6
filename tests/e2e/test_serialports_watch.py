#!/usr/bin/env python3
"""Journey: watching every port live while a port test runs over them.

A fake sysfs tree holds one card whose eight nodes are the slaves of pty pairs; a wire of this
journey on the masters loops COM-A to COM-D back to themselves and leaves the others bare, and
counts what each port sends and receives. A fake /proc/tty/driver/serial (SETUP_PROC_ROOT)
carries those counts as the kernel would, four times a second, with the handshake lines of a
port that is held open, and frame errors rising on COM-C when the journey says so.

File > Serial Ports opens the window; the pointer clicks Watch: "Watch Serial Ports" opens as
a window of its own. Esc closes it and Alt+W from the Serial Ports window brings the same
window back. Test (by the pointer) runs the port test on all ports: the chart draws the bytes
received (its line's colour appears in the plot), the lamps of the selected port light, and
the frame errors of COM-C become a sentence in the list below. Screenshots:
serial-ports-watch (the window, on a 1280x1024 screen) and serial-ports-watch-640 (the same
window on a 640x480 screen); with SETUP_E2E_DOCS=1 both are also written to docs/.

Usage: test_serialports_watch.py <setup binary> <source dir> [<board.jpg>]
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fakesys  # noqa: E402
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402
import test_porttest as pt  # noqa: E402

CARD = "0000:03:00.0"
# In the Serial Ports window's client area: Watch and Test.
PORTS_WATCH, PORTS_TEST = (290, 512), (83, 512)
# In the Watch window's client area (760x600 as laid out): the chart, the lamps' column.
CHART = (8, 146, 568, 322)
LAMPS_X, LAMPS_TOP = 760 - 8 - 176, 146 + 2
RECEIVED_RGB = (0x00, 0x50, 0xB0)
LAMP_ON_RGB = (0x00, 0xB0, 0x00)


class CountingWire(pt.Wire):
    """The wire, counting per port the bytes it sent (the master read them) and received."""

    def __init__(self, routes):
        self.tx = [0] * len(routes)
        self.rx = [0] * len(routes)
        super().__init__(routes)

    def _run(self):
        while not self._stop:
            for i, master in enumerate(self.masters):
                try:
                    data = os.read(master, max(1, self.pace // 100) if self.pace else 4096)
                except OSError:
                    continue
                if data:
                    self.carried += len(data)
                    self.tx[i] += len(data)
                    self.last = time.monotonic()
                    to = self.routes[i]
                    if to is not None:
                        try:
                            os.write(self.masters[to], data)
                            self.rx[to] += len(data)
                        except OSError:
                            pass
            time.sleep(0.01 if self.pace else 0.001)


class FakeCounters:
    """/proc/tty/driver/serial for the card's ports, written whole four times a second."""

    def __init__(self, proc_root, wire, first=4):
        self.path = os.path.join(proc_root, "tty", "driver", "serial")
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.wire, self.first = wire, first
        self.frame_errors = 0
        self.frame_rising = False
        self._stop = False
        self.write()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def write(self):
        lines = ["serinfo:1.0 driver revision:"]
        for k in range(len(self.wire.masters)):
            busy = self.wire.tx[k] > 0
            line = "%d: uart:16550A port:%08X irq:17 tx:%d rx:%d" % (
                self.first + k, 0xE800 + 8 * k, self.wire.tx[k], self.wire.rx[k])
            if k == 2 and self.frame_errors:
                line += " fe:%d" % self.frame_errors
            # A port held open by the test drives RTS and DTR; a loopback plug brings them back.
            if busy:
                line += " RTS|CTS|DTR|DSR|CD" if self.wire.routes[k] == k else " RTS|DTR"
            lines.append(line)
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(tmp, self.path)

    def _run(self):
        while not self._stop:
            if self.frame_rising:
                self.frame_errors += 3
            self.write()
            time.sleep(0.25)

    def close(self):
        self._stop = True
        self._thread.join()


def has_colour(shot, x0, y0, w, h, rgb, tol=24):
    return any(all(abs(a - b) <= tol for a, b in zip(shot.pixel(x, y)[:3], rgb))
               for y in range(y0, y0 + h, 2) for x in range(x0, x0 + w, 2))


def save_window(desk, win, name, source):
    """The window, frame included, as <artifacts>/<name>.png, and in docs/ when asked."""
    x, y, w, h = desk.window_geometry(win).outer_rect()
    full = os.path.join(desk.tmp, name + "-full.png")
    subprocess.run(["import", "-window", "root", full], env=desk.env, check=True, timeout=30)
    targets = []
    if desk.artifact_dir:
        os.makedirs(desk.artifact_dir, exist_ok=True)
        targets.append(os.path.join(desk.artifact_dir, name + ".png"))
    if os.environ.get("SETUP_E2E_DOCS") == "1":
        targets.append(os.path.join(source, "docs", name + ".png"))
    for target in targets:
        subprocess.run(["convert", full, "-crop", "%dx%d+%d+%d" % (w, h, max(0, x), max(0, y)),
                        "+repage", target], check=True, timeout=30)
        log("wrote", target)


def open_ports(desk, app, main_win):
    harness.menu_command(desk, main_win, "alt+f", "p")
    return desk.wait_for_window("Serial Ports", pid=app.pid, timeout=15)


def start_up(desk, binary, tree, proc_root):
    env = dict(SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev, SETUP_PROC_ROOT=proc_root)
    app = desk.start_program(binary, env=env)
    main_win = desk.wait_for_window("Setup", pid=app.pid, timeout=20)
    cards = desk.wait_for_window("OCTA-422(485) Cards installed", pid=app.pid, timeout=15)
    desk.dismiss(desk.wait_for_window("Help", pid=app.pid, timeout=15), "the Help window",
                 focus_to=main_win)
    desk.dismiss(cards, "the installed-cards window")
    return app, main_win


def watch_journey(binary, source, wire, counters, tree, proc_root):
    with harness.Desktop() as desk:
        app, main_win = start_up(desk, binary, tree, proc_root)
        ports = open_ports(desk, app, main_win)
        sgeo = desk.window_geometry(ports)

        # Watch by the pointer: a window of its own.
        pt.click_at(desk, sgeo, PORTS_WATCH)
        watch = desk.wait_for_window("Watch Serial Ports", pid=app.pid, timeout=10)
        if watch == ports:
            raise HarnessError("Watch did not open a window of its own")
        log("Watch opened its window by the pointer")

        # Esc closes it; Alt+W in the Serial Ports window brings the same window back.
        desk.activate(watch)
        harness.poll("the Watch window to have the focus", lambda: desk.active_window() == watch, 5)
        desk.key("Escape")
        desk.wait_unmapped(watch, "the Watch window")
        desk.activate(ports)
        harness.poll("the Serial Ports window to have the focus", lambda: desk.active_window() == ports, 5)
        desk.key("alt+w")
        again = desk.wait_for_window("Watch Serial Ports", pid=app.pid, timeout=10)
        if again != watch:
            raise HarnessError("Alt+W opened another window (%s, not %s)" % (again, watch))
        log("Esc closed it, Alt+W brought the same window back")

        # The port test on every port, started by the pointer in the Serial Ports window; the
        # Watch window beside it (moved so that both are seen).
        desk.activate(ports)
        harness.poll("the Serial Ports window to have the focus", lambda: desk.active_window() == ports, 5)
        wire.pace = 2000
        pt.click_at(desk, sgeo, PORTS_TEST)
        harness.poll("the port test to send bytes", lambda: wire.carried > 3000, 15)
        desk.activate(watch)
        wgeo = desk.window_geometry(watch)
        chart = (wgeo.x + CHART[0], wgeo.y + CHART[1], CHART[2], CHART[3])
        harness.poll("the chart to draw the bytes received",
                     lambda: has_colour(desk.screenshot(), *chart, RECEIVED_RGB), 15)
        # COM-A is looped: its lamps light (RTS, CTS, DTR, DSR, DCD).
        harness.poll("COM-A's lamps to light",
                     lambda: has_colour(desk.screenshot(), wgeo.x + LAMPS_X, wgeo.y + LAMPS_TOP,
                                        14, 6 * 18, LAMP_ON_RGB, tol=8), 10)
        log("the chart draws the traffic, the lamps follow the lines")

        # Frame errors on COM-C: a sentence in the list (no pixels to ask; the list's place
        # changes colour where its first row is written).
        counters.frame_rising = True
        time.sleep(3)
        counters.frame_rising = False
        time.sleep(1.5)
        save_window(desk, watch, "serial-ports-watch", source)
        desk.screenshot("serial-ports-watch-screen")
        harness.exit_with_file_menu(desk, app, main_win)


def small_screen_journey(binary, source, tree, proc_root):
    with harness.Desktop(width=640, height=480) as desk:
        app, main_win = start_up(desk, binary, tree, proc_root)
        ports = open_ports(desk, app, main_win)
        desk.activate(ports)
        harness.poll("the Serial Ports window to have the focus", lambda: desk.active_window() == ports, 5)
        desk.key("alt+w")
        watch = desk.wait_for_window("Watch Serial Ports", pid=app.pid, timeout=10)
        time.sleep(2.5)
        geo = desk.window_geometry(watch)
        x, y, w, h = geo.outer_rect()
        if x < 0 or y < 0 or x + w > 640 or y + h > 480:
            raise HarnessError("the Watch window does not fit 640x480: %s" % ((x, y, w, h),))
        save_window(desk, watch, "serial-ports-watch-640", source)
        log("the Watch window fits 640x480 at", (x, y, w, h))
        harness.exit_with_file_menu(desk, app, main_win)


def journey(argv):
    binary, source = argv[0], argv[1]
    wire = CountingWire([0, 1, 2, 3, None, None, None, None])
    counters = None
    try:
        base = os.path.join(os.environ.get("TMPDIR", "/tmp"), "watch-journey-%d" % os.getpid())
        tree = fakesys.Tree(os.path.join(base, "machine"))
        tree.claimed_card(CARD, 0xE801, 17, "new", 4)
        for k, slave in enumerate(wire.nodes):
            node = os.path.join(tree.dev, "ttyS%d" % (4 + k))
            os.remove(node)
            os.symlink(slave, node)
        proc_root = os.path.join(base, "proc")
        counters = FakeCounters(proc_root, wire)
        watch_journey(binary, source, wire, counters, tree, proc_root)
        small_screen_journey(binary, source, tree, proc_root)
    finally:
        if counters:
            counters.close()
        wire.close()
        subprocess.run(["rm", "-rf", base], check=False)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
