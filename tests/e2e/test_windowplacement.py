#!/usr/bin/env python3
"""Journey: where the program's windows stand under the window manager.

The help window is centred on the maximised main window by its outer size, frame included,
also when the window manager frames the start-up windows only after the program has placed
them (the window manager held up while the program starts). Restored from maximised, the main
window has the layout's outer size, frame included, centred on the screen. Sized live by its
corner, no frame ever shows the board without its rings; asked to become smaller than the
photograph, it keeps the size that holds its menu, title line and board.

Usage: test_windowplacement.py <setup binary> <source dir> <board.jpg>
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import wmdesk  # noqa: E402
from harness import HarnessError, log  # noqa: E402

# Outer top-left of the help window, by screen size.
HELP_PLACE = {(1280, 1024): (118, 264), (2560, 1440): (547, 376)}
# The layout's Width and Height: the main window's outer size in the normal state.
MAIN_OUTER = (831, 645)


def settled_rect(desk, win, what, timeout=5):
    """The window's outer rectangle once it is framed and has stood still for a moment."""
    last = [None]

    def still():
        geo = desk.window_geometry(win)
        rect = geo.outer_rect() if geo.top > 0 else None
        same = rect is not None and rect == last[0]
        last[0] = rect
        return rect if same else None
    return harness.poll("%s to be framed and stand still" % what, still, timeout, interval=0.3)


def help_centred(binary, size, hold_wm):
    with wmdesk.desktop(*size) as desk:
        if hold_wm:
            # The program places its start-up windows before any has been framed.
            with desk.hold_wm():
                app = desk.start_program(binary, registry=wmdesk.no_card_registry())
                harness.poll("the help window to exist", lambda: wmdesk.alive(app) and desk.xdotool(
                    "search", "--pid", app.pid, "--name", "^Help$", check=False).strip(), 15)
                time.sleep(0.2)
            helpw = wmdesk.window(desk, app, "Help", timeout=15)
            main = wmdesk.window(desk, app, "Setup")
        else:
            app, main, _cards, helpw = wmdesk.start(desk, binary)
        rect = settled_rect(desk, helpw, "the help window")
        mx, my, mw, mh = desk.window_geometry(main).outer_rect()
        log("%dx%d%s: help window at %s, main window %s"
            % (size + (" (window manager held up at start)" if hold_wm else "", rect,
                       (mx, my, mw, mh))))
        want = HELP_PLACE[size]
        if rect[:2] != want:
            raise HarnessError("%dx%d: help window's frame at %s, centred on the main window it"
                               " is at %s" % (size + (rect[:2], want)))
        harness.exit_with_file_menu(desk, app, main)


def board_intact(shot, photo):
    """None when the board is not on the screenshot, else whether both rings are drawn on it."""
    origin = wmdesk.photo_origin(shot, photo)
    if origin is None:
        return None
    return not any(wmdesk.shows_bare_photo(shot, origin, photo, r)
                   for r in (wmdesk.CLOCK_RING, wmdesk.TERM_RING))


def restored_and_resized(binary, photo):
    with wmdesk.desktop(1280, 1024) as desk:
        app, main = wmdesk.start_cleared(desk, binary)
        # Restore: double click on the title bar.
        geo = desk.window_geometry(main)
        desk.move_pointer(desk.width // 2, geo.top // 2)
        desk.xdotool("click", "--repeat", 2, "--delay", 80, 1)
        harness.poll("the main window restored", lambda: not desk.is_maximized(main), 5)
        rect = settled_rect(desk, main, "the restored main window")
        geo = desk.window_geometry(main)
        log("restored main window: %s, outer %s" % (geo, rect))
        want = ((desk.width - MAIN_OUTER[0]) // 2, (desk.height - MAIN_OUTER[1]) // 2) + MAIN_OUTER
        if rect != want:
            raise HarnessError("restored main window's frame is %s; the layout's outer size"
                               " %dx%d centred on the screen is %s" % ((rect,) + MAIN_OUTER + (want,)))
        desk.screenshot("windowplacement-restored")

        # Size it live by its corner, to and fro, and look at the screen meanwhile.
        x, y, w, h = rect
        corner = (x + w - 2, y + h - 2)
        desk.move_pointer(*corner)
        desk.xdotool("mousedown", 1)
        path = ["xdotool"]
        for k in range(1, 1200):
            swing = k % 80 if (k // 80) % 2 == 0 else 80 - k % 80
            path += ["mousemove", str(corner[0] + swing * 2 - 80), str(corner[1] + (k % 30) * 2 - 30),
                     "sleep", "0.02"]
        drag = subprocess.Popen(path, env=desk.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        seen = 0
        try:
            while seen < 30 and drag.poll() is None:
                wmdesk.alive(app)
                shot = desk.screenshot()
                intact = board_intact(shot, photo)
                if intact is None:
                    continue
                seen += 1
                if not intact:
                    name = "windowplacement-torn-%d" % seen
                    if desk.artifact_dir:
                        shot.save_png(os.path.join(desk.artifact_dir, name + ".png"))
                    raise HarnessError("screenshot %d during the resize shows the board without"
                                       " its rings (%s.png)" % (seen, name))
        finally:
            harness._kill_group(drag, grace=0.5)
            desk.xdotool("mouseup", 1)
        if seen < 10:
            raise HarnessError("the board was on only %d screenshots during the resize" % seen)
        log("%d screenshots during the live resize, every one with both rings" % seen)
        held_to_its_contents(desk, app, main, photo)
        harness.exit_with_file_menu(desk, app, main)


def held_to_its_contents(desk, app, main, photo):
    """Asked to become smaller than the photograph, the main window keeps the size that
    holds its menu, its title line and the whole board with both rings."""
    desk.xdotool("windowsize", main, 300, 200)
    rect = settled_rect(desk, main, "the main window asked to shrink")
    geo = desk.window_geometry(main)
    shot = desk.screenshot("windowplacement-smallest")
    origin = wmdesk.photo_origin(shot, photo)
    log("asked for 300x200: main window %s, client %dx%d at (%d, %d), photo at %s"
        % (rect, geo.width, geo.height, geo.x, geo.y, origin))
    if origin is None or board_intact(shot, photo) is not True:
        raise HarnessError("at its smallest the main window does not show the whole board with both"
                           " rings (windowplacement-smallest.png)")
    ox, oy = origin
    if not (geo.x <= ox and ox + wmdesk.PANEL_WIDTH <= geo.x + geo.width
            and oy + wmdesk.PANEL_HEIGHT <= geo.y + geo.height):
        raise HarnessError("the photo at %s reaches past the client area %s" % (origin, (geo.x, geo.y, geo.width, geo.height)))
    # Above the photo: the menu bar and the title line (about 50 px at this font).
    if oy - geo.y < 45:
        raise HarnessError("the photo lies only %d px below the client area's top: it covers the"
                           " menu or the title line" % (oy - geo.y))


def journey(argv):
    binary, photo = wmdesk.journey_args(argv, __file__)
    help_centred(binary, (1280, 1024), hold_wm=False)
    help_centred(binary, (1280, 1024), hold_wm=True)
    help_centred(binary, (2560, 1440), hold_wm=True)
    restored_and_resized(binary, photo)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
