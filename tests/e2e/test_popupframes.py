#!/usr/bin/env python3
"""Journey: the highlight popups under a real window manager.

A popup pinned by the pointer moving into it closes whenever the pointer ends up outside it,
also when it leaves slowly over the title bar or a border (the frame belongs to the window
manager: the program sees no pointer there). A ring touched and left at once is idle again,
also when the program was held up while the pointer left. Rapid hovering draws no warning
from the window system. Popups are tool windows with a close box only; a minimised help or
installed-cards window comes back on screen, restored, from its menu entry.

Usage: test_popupframes.py <setup binary> <source dir> <board.jpg>
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_popups as popups  # noqa: E402
import wmdesk  # noqa: E402
from harness import HarnessError, log  # noqa: E402

CLOCK = "Baud Multiplier"


def open_by_hover(desk, app, ring_centre, title):
    desk.move_pointer(*ring_centre)
    return popups.wait_popup(desk, app, title)


def frame_exits(desk, app, clock, away):
    """Pinned by moving in, then out over each side of the frame in slow steps of 1 to 7 px:
    closed every time; resting on the title bar keeps it open."""
    exits = [("left", 1), ("right", 2), ("top", 3), ("bottom", 4), ("left", 5), ("right", 6),
             ("top", 7), ("bottom", 1)]
    for side, step in exits:
        desk.move_pointer(*away)
        popup = open_by_hover(desk, app, clock, CLOCK)
        geo = desk.window_geometry(popup)
        x, y, w, h = geo.outer_rect()
        # From the ring straight into the popup (over its memo), then slowly to 10 px inside
        # the client edge of that side and on out over the frame.
        memo = (geo.x + geo.width // 2, geo.y + geo.height - 55)
        start = {"left": (geo.x + 10, memo[1]), "right": (geo.x + geo.width - 10, memo[1]),
                 "top": (memo[0], geo.y + 10), "bottom": (memo[0], geo.y + geo.height - 10)}[side]
        outside = {"left": (x - 12, start[1]), "right": (x + w + 12, start[1]),
                   "top": (start[0], y - 12), "bottom": (start[0], y + h + 12)}[side]
        desk.move_pointer(*memo)
        wmdesk.glide(desk, memo, start, 8)
        if not popups.stays_open(desk, popup, 0.3):
            raise HarnessError("the popup closed while the pointer was inside it")
        wmdesk.glide(desk, start, outside, step)
        desk.wait_unmapped(popup, "the popup after the pointer left over its %s border in %d px"
                           " steps" % (side, step), timeout=3)
        log("left over the %s border in %d px steps: closed" % (side, step))

    # Ring -> title bar (resting there) -> board.
    desk.move_pointer(*away)
    popup = open_by_hover(desk, app, clock, CLOCK)
    geo = desk.window_geometry(popup)
    title_bar = (geo.x + geo.width // 2, geo.y - geo.top // 2)
    desk.move_pointer(*title_bar)
    if not popups.stays_open(desk, popup, 0.8):
        raise HarnessError("the popup closed while the pointer rested on its title bar")
    wmdesk.glide(desk, title_bar, (title_bar[0], title_bar[1] - geo.top - 20), 2)
    desk.wait_unmapped(popup, "the popup after ring -> title bar -> board", timeout=3)
    log("ring -> title bar -> board: open on the title bar, closed on the board")


def touch_and_leave(desk, app, origin, photo, clock, away):
    """Pointer onto the ring and straight off, the program held up meanwhile: no popup stays
    and the ring is idle, every time."""
    for i in range(15):
        desk.xdotool("mousemove", *clock)
        time.sleep((0.0, 0.0, 0.005, 0.0, 0.02)[i % 5])
        with wmdesk.Paused(app.pid):
            desk.xdotool("mousemove", *away)
            time.sleep((0.01, 0.02, 0.05)[i % 3])
        time.sleep(0.3)
        popups.wait_ring(desk, app, origin, photo, popups.CLOCK, popups.IDLE, False,
                         "clock ring after touch %d" % (i + 1), timeout=3)
        if desk.find_windows(CLOCK, pid=app.pid):
            raise HarnessError("touch %d left the popup open" % (i + 1))


def rapid_hovering(desk, app, main, clock, away):
    """On, off, on, off within milliseconds, forty times: shown again before the window
    manager was through with hiding it. No warning, and the popup still belongs to the main
    window (transient for it, so it stays in front of it)."""
    for i in range(40):
        a = "%.3f" % (0.001 + 0.002 * (i % 7))
        b = "%.3f" % (0.001 + 0.003 * (i % 5))
        desk.xdotool("mousemove", *clock, "sleep", a, "mousemove", *away, "sleep", b,
                     "mousemove", *clock, "sleep", a, "mousemove", *away)
        time.sleep(0.2)
    harness.poll("every popup to close", lambda: not desk.find_windows(CLOCK, pid=app.pid), 5)
    wmdesk.no_qt_warnings(app)
    popup = open_by_hover(desk, app, clock, CLOCK)
    if wmdesk.transient_for(desk, popup) != main:
        raise HarnessError("after rapid hovering the popup is no longer transient for the main window")
    desk.move_pointer(*away)
    desk.wait_unmapped(popup, "the popup")
    log("rapid hovering: no warning, popup still in front of the main window")


def minimised(desk, win):
    return "_NET_WM_STATE_HIDDEN" in wmdesk.prop_atoms(desk, win, "_NET_WM_STATE")


def minimise(desk, win, what):
    desk.xdotool("windowminimize", win)
    harness.poll("%s to be minimised" % what, lambda: minimised(desk, win), 5)


def wait_restored(desk, win, what):
    harness.poll("%s on screen, restored" % what,
                 lambda: not minimised(desk, win) and desk.is_viewable(win), 5)
    log("%s: back on screen, restored" % what)


def tool_windows(desk, app, main, clock, away):
    """Close box only (a request to minimise a popup is turned down); a minimised help or
    installed-cards window is brought back, restored, by its menu entry."""
    popup = open_by_hover(desk, app, clock, CLOCK)
    actions = wmdesk.prop_atoms(desk, popup, "_NET_WM_ALLOWED_ACTIONS")
    log("popup offers: %s" % " ".join(sorted(actions)))
    offered = {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
               "_NET_WM_ACTION_MAXIMIZE_VERT"} & actions
    if offered or not {"_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_RESIZE"} <= actions:
        raise HarnessError("popup actions %s; want close and resize, no minimise or maximise"
                           % sorted(actions))
    shot = desk.screenshot("popupframes-clock")
    popups.save_crop(desk, shot, desk.window_geometry(popup).outer_rect(), "popupframes-clock-popup")

    # With no minimise offered, the window manager turns a request to minimise it down.
    desk.xdotool("windowminimize", popup)
    if not popups.stays_open(desk, popup, 0.8) or minimised(desk, popup):
        raise HarnessError("the popup was minimised")
    desk.move_pointer(*away)
    desk.wait_unmapped(popup, "the popup")

    # The help and installed-cards windows, minimised, come back from their menu entries.
    for title, keys in (("Help", ("alt+h", "o")), (wmdesk.CARDS_TITLE, ("alt+f", "Return"))):
        harness.menu_command(desk, main, *keys)
        win = wmdesk.window(desk, app, title)
        minimise(desk, win, "the %r window" % title)
        harness.menu_command(desk, main, *keys)
        wait_restored(desk, win, "the %r window shown by its menu entry" % title)
        desk.dismiss(win, "the %r window" % title)


def journey(argv):
    binary, photo = wmdesk.journey_args(argv, __file__)
    with wmdesk.desktop(1280, 1024) as desk:
        app, main = wmdesk.start_cleared(desk, binary)
        origin, clock, _term, away = wmdesk.board_points(desk, main, photo)
        frame_exits(desk, app, clock, away)
        popups.wait_ring(desk, app, origin, photo, popups.CLOCK, popups.IDLE, False,
                         "clock ring after the frame exits")
        touch_and_leave(desk, app, origin, photo, clock, away)
        rapid_hovering(desk, app, main, clock, away)
        tool_windows(desk, app, main, clock, away)
        wmdesk.no_qt_warnings(app)
        harness.exit_with_file_menu(desk, app, main)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
