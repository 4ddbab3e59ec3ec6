#!/usr/bin/env python3
"""Journey: which window system setup shows itself on, with an X server (Xvfb + openbox) and
a Wayland compositor (headless Weston) running side by side.

Only X11 lets a program place its own windows, and the option popups must stand beside
their circles: so with both reachable and no platform chosen, setup takes X11 (as it would
take XWayland under a compositor), its windows carry the class the desktop entry names, and
Start puts the Baud Multiplier popup beside its circle. A DISPLAY that names no running X
server does not count: setup then runs natively on Wayland and says once that popups cannot
be placed. A platform the user chose always wins, and when it names only an absent display
server setup says there is no display.

Usage: test_platform.py <setup binary> <source dir> <board.jpg>
"""

import glob
import os
import re
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402

WAYLAND_NOTE = "setup: running natively on Wayland, where popups cannot be placed beside their options"
# The class part of WM_CLASS; the desktop entry's StartupWMClass names the same.
WINDOW_CLASS = "octa-setup"
PHOTO_W, PHOTO_H = 600, 414
# Where the layout puts the board and the Baud Multiplier panel (main window client pixels).
BOARD_DESIGN_X, CLOCK_PANEL_X = 166, 477
# The Help window's Start button: centred at 203 of its 305 layout pixels, 20 px above the
# bottom of the client area.
HELP_LAYOUT_W, START_X, START_FROM_BOTTOM = 305, 203, 20


class Weston:
    """A headless Weston compositor beside the desktop's X server, on a socket of its own in
    the desktop's runtime folder; --debug lets weston-screenshooter read its screen."""

    def __init__(self, desk):
        self.env = dict(desk.env, WAYLAND_DISPLAY="wayland-setup-%d" % os.getpid())
        self.env.pop("DISPLAY")
        self.socket = os.path.join(self.env["XDG_RUNTIME_DIR"], self.env["WAYLAND_DISPLAY"])
        self.shots = tempfile.mkdtemp(prefix="weston-", dir=desk.tmp)
        self.log = os.path.join(desk.tmp, "weston.log")
        self.proc = subprocess.Popen(
            ["weston", "--backend=headless-backend.so",
             "--socket=" + self.env["WAYLAND_DISPLAY"], "--use-pixman",
             "--width=%d" % desk.width, "--height=%d" % desk.height, "--idle-time=0",
             "--no-config", "--debug", "--log=" + self.log],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        harness.poll("Weston to listen on %s" % self.socket, self._listening, 20)
        log("Weston on %s" % self.env["WAYLAND_DISPLAY"])

    def _listening(self):
        if self.proc.poll() is not None:
            raise HarnessError("weston exited with %s:\n%s" % (self.proc.returncode, self._log()))
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.socket)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def _log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def screenshot(self):
        for old in glob.glob(os.path.join(self.shots, "*.png")):
            os.remove(old)
        run = subprocess.run(["weston-screenshooter"], cwd=self.shots, env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        pngs = glob.glob(os.path.join(self.shots, "*.png"))
        if run.returncode != 0 or not pngs:
            raise HarnessError("weston-screenshooter failed: %s" % run.stdout.decode(errors="replace"))
        ppm = subprocess.run(["convert", pngs[0], "ppm:-"], stdout=subprocess.PIPE, timeout=30,
                             check=True)
        return pngs[0], harness.parse_pnm(ppm.stdout)

    def close(self):
        harness._kill_group(self.proc)


def photo_on(shot, photo):
    """Where the board photograph shows on a screenshot: any of its four corners, found
    exactly (other windows may cover the rest), as the photo's top-left corner."""
    block = 16
    for px, py in ((0, 0), (PHOTO_W - block, 0), (0, PHOTO_H - block),
                   (PHOTO_W - block, PHOTO_H - block)):
        for x, y in harness.find_exact(shot, photo, px, py, block, block):
            return x - px, y - py
    return None


def notes(app):
    return app.output().count(WAYLAND_NOTE)


def shows_on_wayland(desk, weston, app, photo, name):
    """Waits until the main window's photograph is on Weston's screen; keeps that screen."""
    def look():
        if not app.running():
            raise HarnessError("setup exited with code %s:\n%s" % (app.proc.returncode, app.output()))
        png, shot = weston.screenshot()
        where = photo_on(shot, photo)
        return (png, where) if where else None
    png, where = harness.poll("the board photograph on Weston's screen", look, 30, interval=0.5)
    log("photo on Weston's screen at %s" % (where,))
    if desk.artifact_dir:
        os.makedirs(desk.artifact_dir, exist_ok=True)
        os.replace(png, os.path.join(desk.artifact_dir, name + ".png"))
    return where


def stop_on_wayland(weston, app, photo):
    """Ends the program and waits until its windows have left Weston's screen, so that the
    next case cannot take them for its own."""
    harness._kill_group(app.proc)
    harness.poll("the photograph to leave Weston's screen",
                 lambda: photo_on(weston.screenshot()[1], photo) is None, 10, interval=0.3)


def start_case(desk, binary, extra, args=()):
    # The harness asks for X11 through QT_QPA_PLATFORM; an empty value is "not chosen" to
    # Qt and to setup alike.
    env = dict({"QT_QPA_PLATFORM": ""}, **extra)
    return desk.start_program(binary, args=args, env=env)


def x_window_class(desk, win):
    out = desk.run(["xprop", "-id", str(win), "WM_CLASS"])
    return re.findall(r'"([^"]*)"', out)


def journey(argv):
    if len(argv) != 3:
        raise HarnessError("usage: test_platform.py <setup binary> <source dir> <board.jpg>")
    binary, photo = argv[0], harness.decode_jpeg(argv[2])

    with harness.Desktop() as desk:
        weston = Weston(desk)
        try:
            wayland = {"WAYLAND_DISPLAY": weston.env["WAYLAND_DISPLAY"]}

            # 1. Both reachable, nothing chosen, in a session that calls itself Wayland (which
            # Qt alone would follow): X11, and the popup stands beside its circle.
            app = start_case(desk, binary, dict(wayland, XDG_SESSION_TYPE="wayland"))
            main_win = desk.wait_for_window("Setup", timeout=20, pid=app.pid)
            cls = x_window_class(desk, main_win)
            log("on X11; WM_CLASS %s" % cls)
            if cls[1:] != [WINDOW_CLASS]:
                raise HarnessError("WM_CLASS is %s; the desktop entry expects class %r"
                                   % (cls, WINDOW_CLASS))
            helpw = desk.wait_for_window("Help", timeout=20, pid=app.pid)
            hgeo = desk.window_geometry(helpw)
            desk.move_pointer(hgeo.x + hgeo.width * START_X // HELP_LAYOUT_W,
                              hgeo.y + hgeo.height - START_FROM_BOTTOM)
            desk.click(1)
            pop = desk.wait_for_window("Baud Multiplier", timeout=10, pid=app.pid)
            mgeo, pgeo = desk.window_geometry(main_win), desk.window_geometry(pop)
            board_x = mgeo.x + (mgeo.outer_width - PHOTO_W) // 2
            want_x = board_x - BOARD_DESIGN_X + CLOCK_PANEL_X
            log("popup %s; its panel's place is x=%d" % (pgeo, want_x))
            desk.screenshot("x11-popup")
            if abs(pgeo.outer_rect()[0] - want_x) > 2:
                raise HarnessError("the Baud Multiplier popup's frame is at x=%d, its option's"
                                   " place is x=%d" % (pgeo.outer_rect()[0], want_x))
            if notes(app):
                raise HarnessError("setup on X11 said: %s" % app.output())
            harness.exit_with_file_menu(desk, app, main_win)

            # 2. DISPLAY names no running X server: natively on Wayland, said once.
            app = start_case(desk, binary, dict(wayland, DISPLAY=harness.unused_x_display()))
            shows_on_wayland(desk, weston, app, photo, "wayland-native")
            if notes(app) != 1:
                raise HarnessError("want the Wayland note once, setup said:\n%s" % app.output())
            stop_on_wayland(weston, app, photo)

            # 3. The user's choice wins over a reachable X server.
            app = start_case(desk, binary, dict(wayland, QT_QPA_PLATFORM="wayland"))
            shows_on_wayland(desk, weston, app, photo, "wayland-chosen")
            if desk.find_windows(pid=app.pid):
                raise HarnessError("setup told to use Wayland opened windows on X11")
            if notes(app) != 1:
                raise HarnessError("want the Wayland note once, setup said:\n%s" % app.output())
            stop_on_wayland(weston, app, photo)

            # 4. ... also when it names only an X server that is not there.
            app = start_case(desk, binary, dict(wayland, DISPLAY=harness.unused_x_display()),
                             args=["-platform", "xcb"])
            code = app.wait(20)
            out = app.output().strip().splitlines()
            if code != 1 or len(out) != 1 or not out[0].startswith("setup: no display found"):
                raise HarnessError("-platform xcb without an X server: exit %s, said %s"
                                   % (code, out))
            log("-platform xcb without an X server: exit 1, %r" % out[0])
        finally:
            weston.close()


if __name__ == "__main__":
    sys.exit(harness.main(journey))
