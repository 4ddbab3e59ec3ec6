#!/usr/bin/env python3
"""Journey: the program follows the desktop's scale.

The same journey runs on a 1280x800 screen at 1x, then on a 2560x1600 screen whose X resources
say `Xft.dpi: 192` (and once more there with QT_SCALE_FACTOR=2 instead): at 2x every window's
client area is exactly twice its 1x size, the board photograph lies twice as far below the
client area's top (the menu bar doubled with it) and is the photograph rendered at 2x
(board@2x.jpg, pixel for pixel, not the 1x picture blown up), the rings' device pixels are the
ring formula evaluated on the 2x grid over that photo (idle and lit),
and the Baud Multiplier popup opens at twice its 1x place, beside its circle. (The window
manager's frames keep their size, so only what the program draws is compared.)

Usage: test_hidpi.py <setup binary> <source dir> <board.jpg>
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402
# The ring arithmetic and the layout facts of the popup journey.
from test_popups import ACTIVE, CLOCK, IDLE, PANEL_HEIGHT, PANEL_WIDTH, RING_RGB, ring_pixels  # noqa: E402

BLOCK = 32
MENU_MAX = 40
HELP = "Help"
CARDS = "OCTA-422(485) Cards installed"


def scaled(photo, s):
    """The photo with every pixel an s x s block, as a nearest-pixel stretch draws it."""
    if s == 1:
        return photo
    rows = []
    for y in range(photo.height):
        row = photo.row(0, y, photo.width)
        wide = b"".join(row[i:i + 3] * s for i in range(0, len(row), 3))
        rows.extend([wide] * s)
    return harness.Image(photo.width * s, photo.height * s, b"".join(rows))


def locate_photo(desk, app, photo, s, x, y0, timeout=10):
    """Top-left corner of the photo scaled s times at screen column x, a menu bar's height
    below y0; found exactly through three anchor blocks."""
    anchors = [(0, 0), (photo.width - BLOCK, photo.height - BLOCK), (photo.width // 2, photo.height // 2)]

    def look():
        if not app.running():
            raise HarnessError("setup exited with code %s" % app.proc.returncode)
        shot = desk.screenshot()
        found = None
        for ax, ay in anchors:
            hits = set((hx - ax, hy - ay) for hx, hy in harness.search_block(
                shot, photo, ax, ay, BLOCK, BLOCK, [x + ax], range(y0 + ay, y0 + ay + MENU_MAX * s + 1)))
            found = hits if found is None else found & hits
        return sorted(found)[0] if found else None
    return harness.poll("the board photo at x=%d" % x, look, timeout, interval=0.2)


def wait_ring(desk, app, origin, background, s, intensity, bright, what, timeout=5):
    """Screenshots until the clock ring's device pixels equal the ring computed on the s-times
    grid over `background` (the scaled photo); returns the number of pixels compared."""
    w, h = CLOCK.w * s, CLOCK.h * s
    bg = background.crop(CLOCK.x * s, CLOCK.y * s, w, h)
    want = ring_pixels(bg, w, h, intensity, RING_RGB, bright)
    x0, y0 = origin[0] + CLOCK.x * s, origin[1] + CLOCK.y * s
    deadline = time.monotonic() + timeout
    while True:
        shot = desk.screenshot()
        bad = [(x, y, want[y][x], shot.pixel(x0 + x, y0 + y))
               for y in range(h) for x in range(w) if shot.pixel(x0 + x, y0 + y) != want[y][x]]
        if not bad:
            log("%s: all %d device pixels as computed at %dx" % (what, w * h, s))
            return want
        if time.monotonic() >= deadline:
            desk.screenshot("hidpi-fail-%dx-%s" % (s, what.replace(" ", "-")))
            raise HarnessError("%s at %dx: %d of %d pixels differ from the computed ring; first: %s"
                               % (what, s, len(bad), w * h, "; ".join(
                                   "(%d,%d) want %s got %s" % b for b in bad[:6])))
        time.sleep(0.2)


def render_for(board_jpg, s):
    """The photograph as the program draws it at scale s: its own render for that scale."""
    if s == 1:
        return harness.decode_jpeg(board_jpg)
    root, ext = os.path.splitext(board_jpg)
    fine = harness.decode_jpeg("%s@%dx%s" % (root, s, ext))
    if (fine.width, fine.height) != (PANEL_WIDTH * s, PANEL_HEIGHT * s):
        raise HarnessError("the %dx render is %dx%d" % (s, fine.width, fine.height))
    return fine


def run_at(binary, photo, s, width, height, dpi=None, env=None):
    """One run on a width x height screen; returns what the journey measured."""
    label = "%dx%s" % (s, "-dpi" if dpi else "-env" if env else "")
    with harness.Desktop(width=width, height=height) as desk:
        if dpi:
            desk.run(["xrdb", "-merge"], input=("Xft.dpi: %d\n" % dpi).encode())
            log("X resources: %s" % desk.run(["xrdb", "-query"]).strip())
        registry = harness.registry_text([harness.pci_config(0x8086, 0x1237, class_code=0x060000)])
        app = desk.start_program(binary, registry=registry, env=env)
        main_win = desk.wait_for_window("Setup", pid=app.pid, timeout=20)
        harness.poll("the Setup window to be maximised", lambda: desk.is_maximized(main_win), 10)
        cards = desk.wait_for_window(CARDS, pid=app.pid)
        helpw = desk.wait_for_window(HELP, pid=app.pid)
        sizes = {}
        for title, win in ((HELP, helpw), (CARDS, cards)):
            g = desk.window_geometry(win)
            sizes[title] = (g.width, g.height)
        desk.screenshot("hidpi-%s-start" % label)
        desk.dismiss(helpw, "the Help window", focus_to=main_win)
        desk.dismiss(cards, "the installed-cards window")
        desk.move_pointer(desk.width - 5, desk.height - 5)

        geo = desk.window_geometry(main_win)
        log("%s: main window %s" % (label, geo))
        # The board centres itself on the window's outer size in layout pixels, below the
        # menu bar.
        x = geo.x + (geo.outer_width // s - PANEL_WIDTH) // 2 * s
        y0 = geo.y + (geo.outer_height // s - PANEL_HEIGHT) // 2 * s
        big = photo[s] if isinstance(photo, dict) else scaled(photo, s)
        origin = locate_photo(desk, app, big, s, x, y0)
        below_client = origin[1] - geo.y
        log("%s: photo at %s, %d px below the client area's top" % (label, origin, below_client))
        wait_ring(desk, app, origin, big, s, IDLE, False, "idle clock ring")
        desk.screenshot("hidpi-%s-board" % label)

        centre = (origin[0] + (CLOCK.x + CLOCK.w // 2) * s, origin[1] + (CLOCK.y + CLOCK.h // 2) * s)
        desk.move_pointer(*centre)
        popup = harness.poll("the %r popup" % CLOCK.title,
                             lambda: desk.find_windows(CLOCK.title, pid=app.pid), 5)[0]
        pgeo = desk.window_geometry(popup)
        sizes[CLOCK.title] = (pgeo.width, pgeo.height)
        wait_ring(desk, app, origin, big, s, ACTIVE, True, "lit clock ring")
        shot = desk.screenshot("hidpi-%s-popup" % label)
        if desk.artifact_dir:
            ox, oy, ow, oh = pgeo.outer_rect()
            pad = 20 * s
            shot.crop(ox - pad, oy - pad, ow + 2 * pad + CLOCK.w * s * 3, oh + 2 * pad).save_png(
                os.path.join(desk.artifact_dir, "hidpi-%s-popup-closeup.png" % label))
        ring_left = origin[0] + CLOCK.x * s
        ring_mid = origin[1] + (CLOCK.y + CLOCK.h // 2) * s
        ox, oy, ow, oh = pgeo.outer_rect()
        log("%s: sizes %s; popup outer (%d, %d) %dx%d, ring at x %d" % (label, sizes, ox, oy, ow, oh, ring_left))
        if not (ox + ow <= ring_left and oy <= ring_mid < oy + oh):
            raise HarnessError("%s: the popup %s does not stand beside its circle (ring at x %d, y %d)"
                               % (label, pgeo.outer_rect(), ring_left, ring_mid))
        harness.exit_with_file_menu(desk, app, main_win)
        return {"sizes": sizes, "below_client": below_client, "popup": (ox, oy), "ring_left": ring_left}


def journey(argv):
    if len(argv) != 3:
        raise HarnessError("usage: test_hidpi.py <setup binary> <source dir> <board.jpg>")
    binary, _source_dir, board_jpg = argv
    if shutil.which("xrdb") is None:
        raise HarnessError("xrdb is missing (Debian package x11-xserver-utils)")
    photo = harness.decode_jpeg(board_jpg)
    if (photo.width, photo.height) != (PANEL_WIDTH, PANEL_HEIGHT):
        raise HarnessError("%s is %dx%d, not %dx%d" % (board_jpg, photo.width, photo.height,
                                                       PANEL_WIDTH, PANEL_HEIGHT))
    renders = {1: photo, 2: render_for(board_jpg, 2)}
    # The 2x render is finer than the 1x picture blown up: a sharp photograph.
    if renders[2].data == scaled(photo, 2).data:
        raise HarnessError("the 2x render is the 1x picture enlarged")
    one = run_at(binary, renders, 1, 1280, 800)
    for twice in (run_at(binary, renders, 2, 2560, 1600, dpi=192),
                  run_at(binary, renders, 2, 2560, 1600, env={"QT_SCALE_FACTOR": "2"})):
        for title, (w, h) in one["sizes"].items():
            if twice["sizes"][title] != (2 * w, 2 * h):
                raise HarnessError("%r is %dx%d at 2x, %dx%d at 1x" % ((title,) + twice["sizes"][title] + (w, h)))
        # The frame belongs to the window manager and keeps its size; the menu bar and the
        # board's place below it double.
        if twice["below_client"] != 2 * one["below_client"]:
            raise HarnessError("the photo lies %d px below the client area's top at 2x, %d at 1x"
                               % (twice["below_client"], one["below_client"]))
        # The popup's place is its panel's place in layout pixels and the circle is drawn at
        # its layout place, so both double (the main window has no side frame to shift them).
        if twice["popup"] != (2 * one["popup"][0], 2 * one["popup"][1]) or twice["ring_left"] != 2 * one["ring_left"]:
            raise HarnessError("the popup is at %s, its circle at x %d at 2x; at %s and x %d at 1x"
                               % (twice["popup"], twice["ring_left"], one["popup"], one["ring_left"]))
    log("window sizes, photo, rings and popup place all at twice their 1x measure")


if __name__ == "__main__":
    sys.exit(harness.main(journey))
