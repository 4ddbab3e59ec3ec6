#!/usr/bin/env python3
"""Journey: small screens.

640 x 340: the first popup of the run, opened before any tool window had been framed, lies
wholly on the screen, and so does the other one. 640 x 480: the start-up windows cover the
termination ring when it is first painted, yet both rings are exactly the ring formula over
the photo once they are closed; and the error box for a malformed registry value stands above
the stay-on-top installed-cards window, owned by the main window.

Usage: test_smallscreens.py <setup binary> <source dir> <board.jpg>
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_popups as popups  # noqa: E402
import wmdesk  # noqa: E402
from harness import HarnessError, log  # noqa: E402

# The client sizes of the two popups: panel width, panel height + memo 58 + 51.
POPUPS = (("Baud Multiplier", (220, 168)), ("Port Termination", (204, 214)))


def first_popups_on_screen(binary, photo):
    with wmdesk.desktop(640, 340) as desk:
        app, main = wmdesk.start_cleared(desk, binary)
        _origin, clock, term, away = wmdesk.board_points(desk, main, photo)
        for (title, size), ring in zip(POPUPS, (clock, term)):
            desk.move_pointer(*away)
            desk.move_pointer(*ring)
            popup = popups.wait_popup(desk, app, title)
            # Framed a moment after it maps: wait until the frame is known and it stands still.
            harness.poll("the %r popup framed" % title,
                         lambda: desk.window_geometry(popup).top > 0, 5)
            time.sleep(0.3)
            geo = desk.window_geometry(popup)
            log("%r popup at 640x340: %s, outer %s" % (title, geo, geo.outer_rect()))
            shot = desk.screenshot("smallscreens-640x340-%s" % title.split()[0].lower())
            popups.save_crop(desk, shot, geo.outer_rect(), "smallscreens-640x340-%s-popup"
                             % title.split()[0].lower())
            if not wmdesk.inside_screen(desk, geo.outer_rect()):
                raise HarnessError("the %r popup %s reaches past the 640x340 screen"
                                   % (title, geo.outer_rect()))
            if (geo.width, geo.height) != size:
                raise HarnessError("the %r popup's client area is %dx%d, not %dx%d"
                                   % ((title, geo.width, geo.height) + size))
            desk.move_pointer(*away)
            desk.wait_unmapped(popup, "the %r popup" % title)
        harness.exit_with_file_menu(desk, app, main)


def rings_after_covered_first_paint(binary, photo):
    with wmdesk.desktop(640, 480) as desk:
        app, main, cards, helpw = wmdesk.start(desk, binary)
        covering = [desk.window_geometry(w).outer_rect() for w in (cards, helpw)]
        desk.dismiss(helpw, "the help window", focus_to=main)
        desk.dismiss(cards, "the installed-cards window")
        desk.move_pointer(desk.width - 5, desk.height - 5)
        origin, _clock, _term, _away = wmdesk.board_points(desk, main, photo)
        x, y, w, h = wmdesk.TERM_RING
        term = (origin[0] + x, origin[1] + y, w, h)
        if not any(wmdesk.overlaps(term, r) for r in covering):
            raise HarnessError("the start-up windows %s did not cover the termination ring %s;"
                               " fix the fixture" % (covering, term))
        for ring, what in ((popups.TERM, "termination"), (popups.CLOCK, "clock")):
            popups.wait_ring(desk, app, origin, photo, ring, popups.IDLE, False,
                             "idle %s ring at 640x480" % what)
        desk.screenshot("smallscreens-640x480-rings")
        harness.exit_with_file_menu(desk, app, main)


def error_box_on_top(binary):
    registry = ("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\n"
                '"NumDevices"=dword:00000001\n"PCICommonConfig"="not binary"\n\n')
    with wmdesk.desktop(640, 480) as desk:
        app = desk.start_program(binary, registry=registry)
        cards = wmdesk.window(desk, app, wmdesk.CARDS_TITLE, timeout=20)
        # The main window and the box share the application's title.
        main, err = harness.poll(
            "the main window and the error box",
            lambda: wmdesk.alive(app) and len(desk.find_windows("Setup", pid=app.pid)) == 2
            and sorted(desk.find_windows("Setup", pid=app.pid), key=desk.is_maximized,
                       reverse=True), 10)
        if not desk.is_maximized(main):
            raise HarnessError("no maximised main window among %s" % [main, err])

        def on_top():
            order = [w for w in wmdesk.stacking(desk) if w in (main, cards, err)]
            return order and order[-1] == err
        harness.poll("the error box above every window of ours", on_top, 5)
        shot = desk.screenshot("smallscreens-640x480-error")
        geo = desk.window_geometry(err)
        popups.save_crop(desk, shot, geo.outer_rect(), "smallscreens-640x480-error-box")
        log("error box %s, stacking %s" % (geo.outer_rect(),
                                           ["%#x" % w for w in wmdesk.stacking(desk)]))
        if wmdesk.transient_for(desk, err) != main:
            raise HarnessError("the error box is transient for %s, not the main window %#x"
                               % (wmdesk.transient_for(desk, err), main))
        if not wmdesk.inside_screen(desk, geo.outer_rect()):
            raise HarnessError("the error box %s is not wholly on screen" % (geo.outer_rect(),))

        # Answered, the installed-cards window is on top of the main window again (it belongs
        # to the main window: transient for it, not in the window manager's top layer).
        desk.dismiss(err, "the error box", keys=("Return",))

        def cards_on_top_again():
            order = [w for w in wmdesk.stacking(desk) if w in (main, cards)]
            owned = wmdesk.transient_for(desk, cards) == main
            return owned and order == [main, cards]
        harness.poll("the installed-cards window to stay on top again", cards_on_top_again, 5)
        harness.exit_with_file_menu(desk, app, main)


def journey(argv):
    binary, photo = wmdesk.journey_args(argv, __file__)
    first_popups_on_screen(binary, photo)
    rings_after_covered_first_paint(binary, photo)
    error_box_on_top(binary)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
