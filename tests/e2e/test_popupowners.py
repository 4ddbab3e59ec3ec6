#!/usr/bin/env python3
"""Journey: the program's windows belong to its main window.

A pinned popup and the installed-cards window are transient for the main window and not in
the window manager's top layer: minimising the main window takes them along, restoring it
brings them back, and another program brought to the front covers them. Restored and moved,
the main window takes its popups along: a popup shown again stands beside its circle as on
the maximised window.

Usage: test_popupowners.py <setup binary> <source dir> <board.jpg>
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_popups as popups  # noqa: E402
import wmdesk  # noqa: E402
from harness import HarnessError, log  # noqa: E402

CLOCK = popups.CLOCK.title


def hidden(desk, win):
    return "_NET_WM_STATE_HIDDEN" in wmdesk.prop_atoms(desk, win, "_NET_WM_STATE")


def owned(desk, app, main, clock, away):
    harness.menu_command(desk, main, "alt+f", "Return")
    cards = wmdesk.window(desk, app, wmdesk.CARDS_TITLE)
    desk.move_pointer(*clock)
    popup = popups.wait_popup(desk, app, CLOCK)
    desk.click(1)
    desk.move_pointer(*away)
    if not popups.stays_open(desk, popup, 0.5):
        raise HarnessError("the clicked popup closed")
    for win, what in ((popup, "pinned popup"), (cards, "installed-cards window")):
        owner = wmdesk.transient_for(desk, win)
        state = wmdesk.prop_atoms(desk, win, "_NET_WM_STATE")
        log("%s: transient for %s, state %s" % (what, owner and "%#x" % owner, " ".join(sorted(state)) or "-"))
        if owner != main:
            raise HarnessError("the %s is transient for %s, not for the main window %#x" % (what, owner, main))
        if "_NET_WM_STATE_ABOVE" in state:
            raise HarnessError("the %s stays above every program's windows" % what)
    desk.screenshot("popupowners-before")

    # Minimised with the main window, back with it.
    desk.xdotool("windowminimize", main)
    harness.poll("the main window, the popup and the cards window to be minimised",
                 lambda: hidden(desk, main) and not desk.is_viewable(popup) and not desk.is_viewable(cards), 5)
    desk.screenshot("popupowners-minimised")
    log("minimised: the popup and the installed-cards window went with the main window")
    desk.activate(main)
    harness.poll("the popup and the cards window to come back with the main window",
                 lambda: desk.is_viewable(main) and desk.is_viewable(popup) and desk.is_viewable(cards), 5)
    desk.screenshot("popupowners-restored")
    log("restored: both back on screen")

    # Another program brought to the front covers them.
    cx, cy, _cw, _ch = desk.window_geometry(cards).outer_rect()
    proc = subprocess.Popen(["xmessage", "-geometry", "+%d+%d" % (cx + 20, cy + 20), "-title", "Another program",
                             "Another program, brought to the front"],
                            env=desk.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        other = harness.poll("the other program's window",
                             lambda: (desk.find_windows("Another program") or [None])[0], 10)
        desk.activate(other)
        order = harness.poll("the other program on top of the stack",
                             lambda: (lambda s: s if other in s and s.index(other) > max(s.index(cards), s.index(popup))
                                      else None)(wmdesk.stacking(desk)), 5)
        log("stacking bottom to top: %s" % " ".join("%#x" % w for w in order))
        desk.screenshot("popupowners-other-in-front")
    finally:
        harness._kill_group(proc, grace=0.5)
    popups.click_done(desk, popup)
    desk.wait_unmapped(popup, "the popup after Done")
    desk.dismiss(cards, "the installed-cards window")


def follows_moved_window(desk, app, main, photo):
    _origin, clock, _term, away = wmdesk.board_points(desk, main, photo)

    def place(centre):
        """Where the circle's centre lies from the popup's outer corner, less the main
        window's frame: the popup is placed from the main window's outer corner, the circle
        lies in its client area."""
        desk.move_pointer(*away)
        desk.move_pointer(*centre)
        popup = popups.wait_popup(desk, app, CLOCK)
        popup_geo = desk.window_geometry(popup)
        ox, oy, ow, oh = popup_geo.outer_rect()
        main_geo = desk.window_geometry(main)
        frames.append((popup_geo.left, popup_geo.top))
        desk.move_pointer(*away)
        desk.wait_unmapped(popup, "the popup")
        return (centre[0] - ox - main_geo.left, centre[1] - oy - main_geo.top), (ox, oy, ow, oh)

    frames = []
    maximised, rect = place(clock)
    log("maximised: circle centre at %s from the popup's corner, less the frame (popup %s)"
        % (maximised, rect))
    geo = desk.window_geometry(main)
    desk.move_pointer(desk.width // 2, geo.top // 2)
    desk.xdotool("click", "--repeat", 2, "--delay", 80, 1)
    harness.poll("the main window restored", lambda: not desk.is_maximized(main), 5)
    for x, y in ((150, 120), (40, 300)):
        before = desk.window_geometry(main).outer_rect()
        desk.xdotool("windowmove", main, x, y)
        last = [None]

        def moved():
            rect = desk.window_geometry(main).outer_rect()
            still = rect == last[0] and rect != before
            last[0] = rect
            return rect if still else None
        try:
            rect = harness.poll("the main window to move and stand still", moved, 5, interval=0.2)
        except HarnessError as e:
            raise HarnessError("%s: asked to (%d, %d), it stood at %s and was last seen at %s"
                               % (e, x, y, before, last[0]))
        x, y = rect[:2]
        _o, centre, _t, away = wmdesk.board_points(desk, main, photo)
        offset, rect = place(centre)
        rect_frame = frames[-1]
        log("main window at (%d, %d): circle centre at %s from the popup's corner, less the"
            " frame (popup %s)" % (x, y, offset, rect))
        # Beside its circle exactly as on the maximised window, also on a busy machine: the
        # form places it by its client area, and follows a frame the window manager records
        # after Qt has reported the window (it used to slip by that frame's left and top).
        if offset != maximised:
            raise HarnessError("with the main window at (%d, %d) the popup stands %s from its circle"
                               " (less the main window's frame), on the maximised window %s; its"
                               " frame is %s" % (x, y, offset, maximised, rect_frame))
    desk.move_pointer(*centre)
    popups.wait_popup(desk, app, CLOCK)
    desk.screenshot("popupowners-moved-window")
    desk.move_pointer(*away)


def journey(argv):
    binary, photo = wmdesk.journey_args(argv, __file__)
    with wmdesk.desktop(1280, 1024) as desk:
        app, main = wmdesk.start_cleared(desk, binary)
        _origin, clock, _term, away = wmdesk.board_points(desk, main, photo)
        owned(desk, app, main, clock, away)
        follows_moved_window(desk, app, main, photo)
        wmdesk.no_qt_warnings(app)
        harness.exit_with_file_menu(desk, app, main)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
