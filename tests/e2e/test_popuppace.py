#!/usr/bin/env python3
"""Journey: the popups as a real hand meets them, beside another program.

The pointer walks from each circle into its popup in small steps (2 to 5 px, tens of
milliseconds apart, as a touchpad or a steady hand moves it): the popup stays open all the
way and, once reached, closes when the pointer leaves it. A slow walk away from the popup, or
one that sets out towards it and turns back, closes it within a moment. With another program
active (an xmessage window standing in for someone's editor), hovering a circle shows its
popup but leaves the keyboard with that program, and the circle shows the hovered ring, not
the active one; a slow walk into the popup keeps it, one away from it closes it, and clicking
the popup activates it.

Usage: test_popuppace.py <setup binary> <source dir> <board.jpg>
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_popups as popups  # noqa: E402
import wmdesk  # noqa: E402
from harness import HarnessError, log  # noqa: E402

OTHER_TITLE = "Another program"
# (pixels per step, seconds between steps): a touchpad, a steady hand, a quicker hand.
PACES = [(2, 0.02), (3, 0.02), (5, 0.03), (2, 0.05)]


def inside_near_edge(desk, popup, start):
    """A point inside the popup near its edge that faces the circle (both popups of this
    layout lie left of their circles), at the circle's height where the popup allows."""
    ox, oy, ow, oh = desk.window_geometry(popup).outer_rect()
    if ox + ow > start[0]:
        raise HarnessError("the popup %s does not lie left of its circle at %s" % ((ox, oy, ow, oh), start))
    return (ox + ow - 8, min(max(start[1], oy + 40), oy + oh - 40))


def closed_within(desk, popup, seconds):
    t0 = time.monotonic()
    desk.wait_unmapped(popup, "the popup", timeout=seconds)
    return time.monotonic() - t0


def slow_paths(desk, app, rings, away):
    """Into each popup at every pace; away from it slowly; towards it and back."""
    for title, centre in rings:
        for step, pause in PACES:
            desk.move_pointer(*away)
            desk.move_pointer(*centre)
            popup = popups.wait_popup(desk, app, title)
            target = inside_near_edge(desk, popup, centre)
            wmdesk.glide(desk, centre, target, step, pause)
            if not popups.stays_open(desk, popup, 0.8):
                raise HarnessError("the %r popup closed on a walk into it in %d px steps %.0f ms apart"
                                   % (title, step, pause * 1000))
            desk.move_pointer(*away)
            desk.wait_unmapped(popup, "the %r popup after the pointer left it" % title)
            log("%r: reached in %d px steps %.0f ms apart, closed when left" % (title, step, pause * 1000))

        # Slowly away from the popup (it lies to the left): closed within a moment.
        desk.move_pointer(*centre)
        popup = popups.wait_popup(desk, app, title)
        wmdesk.glide(desk, centre, (centre[0] + 60, centre[1] - 20), 2, 0.03)
        took = closed_within(desk, popup, 2)
        log("%r: slow walk away, closed %.2f s after its end" % (title, took))

        # Towards it for a few steps, then back and away.
        desk.move_pointer(*away)
        desk.move_pointer(*centre)
        popup = popups.wait_popup(desk, app, title)
        turn = (centre[0] - 30, centre[1])
        wmdesk.glide(desk, centre, turn, 2, 0.03)
        wmdesk.glide(desk, turn, (turn[0] + 10, turn[1] - 60), 2, 0.03)
        took = closed_within(desk, popup, 2)
        log("%r: towards it and turned away, closed %.2f s after the turn's end" % (title, took))
        desk.move_pointer(*away)


def start_other_program(desk):
    proc = subprocess.Popen(["xmessage", "-geometry", "+900+40", "-title", OTHER_TITLE,
                             "Someone is typing in another program"],
                            env=desk.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    win = harness.poll("the other program's window", lambda: (desk.find_windows(OTHER_TITLE) or [None])[0], 10)
    return proc, win


def beside_another_program(desk, app, origin, photo, clock, away):
    proc, other = start_other_program(desk)
    try:
        desk.activate(other)
        harness.poll("the other program to be active", lambda: desk.active_window() == other, 5)
        desk.move_pointer(*clock)
        popup = popups.wait_popup(desk, app, popups.CLOCK.title)
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            if desk.active_window() != other:
                raise HarnessError("hovering the circle took the keyboard from the other program"
                                   " (active window %s)" % desk.active_window())
            time.sleep(0.1)
        # Open and hovered, but not active: the ring shows its hover strength.
        popups.wait_ring(desk, app, origin, photo, popups.CLOCK, popups.HOVER, False,
                         "clock ring, popup shown beside another program")
        desk.screenshot("popuppace-other-program")
        # A slow walk into it holds it open, still without the keyboard.
        target = inside_near_edge(desk, popup, clock)
        wmdesk.glide(desk, clock, target, 3, 0.02)
        if not popups.stays_open(desk, popup, 0.5):
            raise HarnessError("the popup closed on a slow walk into it beside another program")
        if desk.active_window() != other:
            raise HarnessError("moving into the popup took the keyboard from the other program")
        log("beside another program: popup shown and held open, keyboard left with it")
        # The user clicks it: now it is active and its circle lit at full strength.
        geo = desk.window_geometry(popup)
        desk.move_pointer(geo.x + geo.width // 2, geo.y + geo.height - 10)
        desk.click(1)
        harness.poll("the clicked popup to be active", lambda: desk.active_window() == popup, 5)
        popups.wait_ring(desk, app, origin, photo, popups.CLOCK, popups.ACTIVE, True,
                         "clock ring, popup activated by a click")
        desk.screenshot("popuppace-popup-activated")
        popups.click_done(desk, popup)
        desk.wait_unmapped(popup, "the popup after Done")
        desk.move_pointer(*away)

        # The other program active again: a slow walk away from the popup closes it, and the
        # keyboard never left that program.
        desk.activate(other)
        harness.poll("the other program to be active", lambda: desk.active_window() == other, 5)
        desk.move_pointer(*clock)
        popup = popups.wait_popup(desk, app, popups.CLOCK.title)
        wmdesk.glide(desk, clock, (clock[0] + 60, clock[1] - 20), 2, 0.03)
        took = closed_within(desk, popup, 2)
        if desk.active_window() != other:
            raise HarnessError("the other program lost the keyboard to a popup that only showed")
        log("beside another program: slow walk away, closed %.2f s after its end" % took)
        desk.move_pointer(*away)
    finally:
        harness._kill_group(proc, grace=0.5)


def journey(argv):
    binary, photo = wmdesk.journey_args(argv, __file__)
    with wmdesk.desktop(1280, 1024) as desk:
        app, main = wmdesk.start_cleared(desk, binary)
        origin, clock, term, away = wmdesk.board_points(desk, main, photo)
        slow_paths(desk, app, [(popups.CLOCK.title, clock), (popups.TERM.title, term)], away)
        beside_another_program(desk, app, origin, photo, clock, away)
        wmdesk.no_qt_warnings(app)
        harness.exit_with_file_menu(desk, app, main)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
