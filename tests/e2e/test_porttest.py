#!/usr/bin/env python3
"""Journey: the port test where a user meets it, on a card whose ports are pseudo-terminals.

A fake sysfs tree holds one card; its eight nodes are the slaves of pty pairs, and a wire of
this journey on the masters loops COM-A to COM-D back to themselves, joins COM-E and COM-F
with a cable and leaves COM-G and COM-H bare. The pointer glides onto the red circle over the
card's connector at a human pace: its popup "Port Test" opens and the ring glows red; a click
pins it. Test in the popup sends bytes over the wire; Stop ends that within a bounded time
and every port has its terminal settings back. "Serial Ports..." opens the window; there
"Find the wiring" finds the loops and the cable, drawn in the wiring picture; a second test
is stopped in the middle; and the program ends in the middle of one, leaving every port as it
was. Screenshots: porttest-hovered, porttest-popup, porttest-running, porttest-wiring,
porttest-progress, porttest-stopped.

Usage: test_porttest.py <setup binary> <source dir> <board.jpg>
"""

import os
import sys
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fakesys  # noqa: E402
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402
import test_popups as popups  # noqa: E402

CARD = "0000:03:00.0"
# The circle over the connector, in photo coordinates, and its popup's title.
CIRCLE = (8, 104, 52, 214)
TITLE = "Port Test"
# Where things lie in the popup's client area (the option panel is at its top) and in the
# Serial Ports window's.
POPUP_TEST, POPUP_STOP, POPUP_DETAILS = (40, 40), (110, 40), (68, 188)
PORTS_FIND, PORTS_TEST, PORTS_STOP = (330, 482), (83, 512), (203, 512)
PICTURE = (8, 532)
LOOP_RGB, CABLE_RGB = (0, 100, 0), (0, 58, 139)


class Wire:
    """The plugs and cables: a thread that carries each master's bytes to where they go, at a
    pace (bytes a second per port) or, with pace 0, as fast as the ptys go."""

    def __init__(self, routes):
        self.masters, self.nodes = [], []
        for _ in routes:
            master, slave = os.openpty()
            # A serial port as it usually is when no getty holds it: no echo. (An echoing port
            # on a looped wire would send a leftover byte round for ever.)
            tty.setraw(slave)
            self.nodes.append(os.ttyname(slave))
            os.close(slave)
            os.set_blocking(master, False)
            self.masters.append(master)
        self.routes = routes
        self.pace = 0
        self.carried = 0
        self.last = 0.0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            for i, master in enumerate(self.masters):
                try:
                    data = os.read(master, max(1, self.pace // 100) if self.pace else 4096)
                except OSError:
                    continue  # nothing there, or the port is closed
                if data:
                    self.carried += len(data)
                    self.last = time.monotonic()
                    to = self.routes[i]
                    if to is not None:
                        try:
                            os.write(self.masters[to], data)
                        except OSError:
                            pass
            time.sleep(0.01 if self.pace else 0.001)

    def quiet_for(self, seconds):
        return time.monotonic() - self.last >= seconds

    def close(self):
        self._stop = True
        self._thread.join()
        for m in self.masters:
            os.close(m)


def settings(node):
    fd = os.open(node, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def glide(desk, x, y, step=4):
    """Moves the pointer to (x, y) as a hand does: a few pixels at a time."""
    px, py = desk.pointer_position()
    n = max(1, int(max(abs(x - px), abs(y - py)) / step))
    for i in range(1, n + 1):
        desk.mouse_move(px + (x - px) * i // n, py + (y - py) * i // n)
        time.sleep(0.01)


def click_at(desk, geo, point):
    glide(desk, geo.x + point[0], geo.y + point[1])
    desk.click()


def has_colour(shot, x0, y0, w, h, rgb):
    return any(shot.pixel(x, y)[:3] == rgb for y in range(y0, y0 + h) for x in range(x0, x0 + w))


def journey(argv):
    if len(argv) != 3:
        raise HarnessError("usage: test_porttest.py <setup binary> <source dir> <board.jpg>")
    binary, _source, board_jpg = argv
    photo = harness.decode_jpeg(board_jpg)
    wire = Wire([0, 1, 2, 3, 5, 4, None, None])
    try:
        with harness.Desktop() as desk:
            tree = fakesys.Tree(os.path.join(desk.tmp, "machine"))
            tree.claimed_card(CARD, 0xE801, 17, "new", 4)
            for k, slave in enumerate(wire.nodes):
                node = os.path.join(tree.dev, "ttyS%d" % (4 + k))
                os.remove(node)
                os.symlink(slave, node)
            before = [settings(n) for n in wire.nodes]
            env = dict(SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev)
            app = desk.start_program(binary, env=env)
            main_win = desk.wait_for_window("Setup", pid=app.pid, timeout=20)
            harness.poll("the Setup window to be maximised", lambda: desk.is_maximized(main_win), 5)
            cards = desk.wait_for_window("OCTA-422(485) Cards installed", pid=app.pid, timeout=15)
            # The main window takes the focus when the help closes: the state the next step
            # starts from.
            desk.dismiss(desk.wait_for_window("Help", pid=app.pid, timeout=15), "the Help window",
                         focus_to=main_win)
            desk.dismiss(cards, "the installed-cards window")
            desk.move_pointer(desk.width - 5, desk.height - 5)
            geo = desk.window_geometry(main_win)
            origin, _shot = popups.locate_photo(desk, app, photo, geo)

            # 1. The red circle: hovered at a human pace it opens its popup and glows red.
            cx, cy = origin[0] + CIRCLE[0] + CIRCLE[2] // 2, origin[1] + CIRCLE[1] + CIRCLE[3] // 2
            # From the left of the board, so that no other circle lies on the way.
            desk.move_pointer(origin[0] - 80, cy)
            glide(desk, cx, cy)
            popup = popups.wait_popup(desk, app, TITLE)
            ring = (origin[0] + CIRCLE[0] + 5, origin[1] + CIRCLE[1] + CIRCLE[3] // 2)

            desk.screenshot("porttest-hovered")

            def red():
                r, g, b = desk.screenshot().pixel(*ring)[:3]
                log("ring pixel", (r, g, b))
                return r > max(g, b) + 60
            harness.poll("the ring over the connector to glow red", red, 5)
            desk.click()  # pins it
            popups.stays_open(desk, popup)
            pgeo = desk.window_geometry(popup)
            desk.screenshot("porttest-popup")
            log("the red circle's popup is open and pinned at", pgeo)

            # 2. Test in the popup runs over the wire; Stop ends it, the ports as they were.
            wire.pace = 3000
            click_at(desk, pgeo, POPUP_TEST)
            harness.poll("the popup's test to send bytes", lambda: wire.carried > 2000, 15)
            click_at(desk, pgeo, POPUP_STOP)
            harness.poll("Stop to end the popup's test", lambda: wire.quiet_for(1.5), 10)
            harness.poll("every port's settings to be back",
                         lambda: [settings(n) for n in wire.nodes] == before, 5)
            log("the popup's test carried %d bytes and stopped; settings restored" % wire.carried)

            # 3. The Serial Ports window finds the wiring and draws it.
            click_at(desk, pgeo, POPUP_DETAILS)
            ports = desk.wait_for_window("Serial Ports", pid=app.pid, timeout=10)
            sgeo = desk.window_geometry(ports)
            wire.pace = 0
            click_at(desk, sgeo, PORTS_FIND)
            carried = wire.carried
            click_at(desk, sgeo, PORTS_TEST)
            harness.poll("the wiring test to send bytes", lambda: wire.carried > carried, 15)
            desk.screenshot("porttest-running")
            harness.poll("the wiring test to end", lambda: wire.quiet_for(3), 90)
            shot = desk.screenshot("porttest-wiring")
            px, py = sgeo.x + PICTURE[0], sgeo.y + PICTURE[1]
            box_top = py + 6 + 14 + 24
            for k in range(8):
                x = px + 6 + k * 44
                loop = has_colour(shot, x, box_top - 17, 38, 17, LOOP_RGB)
                cable = has_colour(shot, x, box_top - 17, 38, 17, CABLE_RGB)
                if loop != (k < 4) or cable != (k in (4, 5)):
                    raise HarnessError("COM-%s: loop drawn %s, cable drawn %s" % ("ABCDEFGH"[k], loop, cable))
            log("the wiring picture shows the four loops and the E-F cable")

            # 4. A loopback test stopped in the middle.
            wire.pace = 3000
            click_at(desk, sgeo, (12, 482))  # Loopback plugs
            carried = wire.carried
            click_at(desk, sgeo, PORTS_TEST)
            harness.poll("the loopback test to send bytes", lambda: wire.carried > carried + 3000, 15)
            desk.screenshot("porttest-progress")
            click_at(desk, sgeo, PORTS_STOP)
            harness.poll("Stop to end the window's test", lambda: wire.quiet_for(1.5), 10)
            harness.poll("every port's settings to be back",
                         lambda: [settings(n) for n in wire.nodes] == before, 5)
            desk.screenshot("porttest-stopped")
            log("the window's test stopped; settings restored")
            desk.dismiss(ports, "the Serial Ports window")

            # 5. The program ends in the middle of the popup's test: the ports are put back.
            carried = wire.carried
            click_at(desk, pgeo, POPUP_TEST)
            harness.poll("the popup's test to send bytes again", lambda: wire.carried > carried + 2000, 15)
            harness.exit_with_file_menu(desk, app, main_win)
            harness.poll("the wire to fall quiet", lambda: wire.quiet_for(1.0), 5)
            if [settings(n) for n in wire.nodes] != before:
                raise HarnessError("the ports' settings differ after the program ended mid-test")
            log("File > Exit mid-test: the ports have their settings back")
    finally:
        wire.close()


if __name__ == "__main__":
    sys.exit(harness.main(journey))
