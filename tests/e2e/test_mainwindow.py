#!/usr/bin/env python3
"""Journey: the program starts maximised, shows the board photograph centred below the menu
bar exactly as decoded from board.jpg, and ends through File > Exit from the keyboard.

Usage: test_mainwindow.py <setup binary> <source dir> <board.jpg>
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402

PANEL_WIDTH, PANEL_HEIGHT = 600, 414
# Rings are painted over these parts of the photograph (x, y, width, height in the photo).
HIGHLIGHTS = [(566, 218, 28, 20), (94, 147, 30, 173), (8, 104, 52, 214)]
MENU_MIN, MENU_MAX = 15, 40
BLOCK = 32
# Blocks of the photo (corners, edge middles, centre) used to find it; another window may
# cover some of them.
ANCHORS = [(ax, ay) for ay in (0, (PANEL_HEIGHT - BLOCK) // 2, PANEL_HEIGHT - BLOCK)
           for ax in (0, (PANEL_WIDTH - BLOCK) // 2, PANEL_WIDTH - BLOCK)]
# How far from the computed place the photo is searched for (the menu bar height is unknown).
SLACK = 40


def other_windows(desk, app, main_win):
    """Screen rectangles of the program's other visible windows (frames included)."""
    rects = []
    for w in desk.find_windows(pid=app.pid):
        if w == main_win:
            continue
        try:
            g = desk.window_geometry(w)
        except HarnessError:
            continue  # closed meanwhile
        if g.width > 1 and g.height > 1:
            rects.append((w, desk.window_title(w), g.outer_rect()))
    return rects


def overlaps(a, b):
    return (a[0] < b[0] + b[2] and b[0] < a[0] + a[2]
            and a[1] < b[1] + b[3] and b[1] < a[1] + a[3])


def search_area(ex, ey0):
    """Screen rectangle the photo may lie in: x within SLACK, y allowing any menu bar height."""
    return (ex - SLACK, ey0 - SLACK, PANEL_WIDTH + 2 * SLACK,
            PANEL_HEIGHT + MENU_MAX + 2 * SLACK)


def locate_photo(shot, photo, ex, ey0, covers):
    """Origins of the photo on screen near (ex, ey0 + menu height), found through the anchor
    blocks no other window can hide; several only when the blocks are flat enough to match
    shifted."""
    xs = range(ex - SLACK, ex + SLACK + 1)
    ys = range(ey0 - SLACK, ey0 + MENU_MAX + SLACK + 1)
    origins = set()
    for ax, ay in ANCHORS:
        swept = (xs.start + ax, ys.start + ay, len(xs) + BLOCK, len(ys) + BLOCK)
        if any(overlaps(swept, rect) for _w, _t, rect in covers):
            continue
        for x, y in harness.search_block(shot, photo, ax, ay, BLOCK, BLOCK,
                                         range(xs.start + ax, xs.stop + ax),
                                         range(ys.start + ay, ys.stop + ay)):
            origins.add((x - ax, y - ay))
    return sorted(origins)


def find_photo(desk, app, main_win, photo, ex, ey0, timeout):
    """Screenshots until the photo shows up (it is painted a moment after the window maps).
    Returns (origins, screenshot, other windows, screenshots taken)."""
    deadline = time.monotonic() + timeout
    attempt = 0
    while True:
        if not app.running():
            raise HarnessError("setup exited early with code %s" % app.proc.returncode)
        # Windows seen before or after the shot: one may open or close meanwhile.
        covers = other_windows(desk, app, main_win)
        shot = desk.screenshot()
        covers = list({c[0]: c for c in covers + other_windows(desk, app, main_win)}.values())
        attempt += 1
        origins = locate_photo(shot, photo, ex, ey0, covers)
        if origins or time.monotonic() >= deadline:
            return origins, shot, covers, attempt
        time.sleep(0.2)


def covered_fraction(area, covers):
    """Share of area (x, y, w, h) under other windows, sampled every 4 pixels."""
    x0, y0, w, h = area
    points = [(x, y) for y in range(y0, y0 + h, 4) for x in range(x0, x0 + w, 4)]
    rects = [rect for _w, _t, rect in covers]
    hidden = sum(1 for x, y in points if harness.inside(x, y, rects))
    return hidden / len(points)


def move_aside(desk, covers, area):
    """Drags the windows covering area into the screen's bottom right corner, as a user would
    to see what is underneath. Returns how many were moved."""
    moved = 0
    for w, title, rect in covers:
        if overlaps(rect, area):
            log("moving %r (%#x at %s) out of the way" % (title, w, rect))
            desk.xdotool("windowmove", "--sync", w, desk.width - 40, desk.height - 40,
                         check=False)
            moved += 1
    return moved


def where_did_it_go(shot, photo):
    """Where the photo's anchor blocks are anywhere on screen, for a failure message."""
    seen, origins = [], set()
    for ax, ay in ANCHORS:
        hits = harness.find_exact(shot, photo, ax, ay, BLOCK, BLOCK)
        if hits:
            seen.append("(%d,%d)" % (ax, ay))
            origins.update((x - ax, y - ay) for x, y in hits)
    if not seen:
        return "no part of it is anywhere on screen"
    return ("only its blocks %s are on screen, as if its top-left corner were at %s"
            % (" ".join(seen), " or ".join("(%d,%d)" % o for o in sorted(origins)[:4])))


def journey(argv):
    if len(argv) != 3:
        raise HarnessError("usage: test_mainwindow.py <setup binary> <source dir> <board.jpg>")
    binary, _source_dir, board_jpg = argv
    photo = harness.decode_jpeg(board_jpg)
    if (photo.width, photo.height) != (PANEL_WIDTH, PANEL_HEIGHT):
        raise HarnessError("%s is %dx%d; the board panel shows it unscaled at %dx%d"
                           % (board_jpg, photo.width, photo.height, PANEL_WIDTH, PANEL_HEIGHT))

    with harness.Desktop() as desk:
        # One ordinary non-serial PCI function: the machine has no card of ours.
        registry = harness.registry_text([harness.pci_config(0x8086, 0x1237, class_code=0x060000)])
        app = desk.start_program(binary, registry=registry)

        def alive():
            if not app.running():
                raise HarnessError("setup exited early with code %s" % app.proc.returncode)
            return True

        main_win = harness.poll("the Setup window",
                                lambda: alive() and desk.find_windows("Setup", pid=app.pid),
                                timeout=15)[0]
        log("Setup window mapped: %#x" % main_win)
        harness.poll("the Setup window to be maximised",
                     lambda: alive() and desk.is_maximized(main_win), timeout=5)
        geo = desk.window_geometry(main_win)
        log("geometry:", geo)
        if geo.outer_width != desk.width or geo.outer_height != desk.height:
            raise HarnessError("maximised window with frame is %dx%d, screen is %dx%d"
                               % (geo.outer_width, geo.outer_height, desk.width, desk.height))

        # The program centres the panel on the outer window size, below the menu bar.
        ex = geo.x + (geo.outer_width - PANEL_WIDTH) // 2
        ey0 = geo.y + (geo.outer_height - PANEL_HEIGHT) // 2

        # Stay-on-top windows (help, installed cards) open a moment after the main window and
        # may cover the photo; when too much of it is hidden, move them aside and look again.
        origins, shot, covers, attempt = find_photo(desk, app, main_win, photo, ex, ey0, 5)
        area = search_area(ex, ey0)
        if not origins or covered_fraction(area, covers) > 0.5:
            if move_aside(desk, covers, area):
                origins, shot, covers, more = find_photo(desk, app, main_win, photo, ex, ey0, 5)
                attempt += more
        name = os.path.splitext(os.path.basename(__file__))[0]
        if desk.artifact_dir:
            os.makedirs(desk.artifact_dir, exist_ok=True)
            shot.save_png(os.path.join(desk.artifact_dir, name + "-main.png"))
        if not origins:
            raise HarnessError("board photo not found near (%d, %d..%d) after %d screenshots; %s"
                               % (ex, ey0 + MENU_MIN, ey0 + MENU_MAX, attempt,
                                  where_did_it_go(shot, photo)))

        # Several origins only for a flat placeholder: take the one showing the most of it.
        masks = {}
        for ox, oy in origins:
            masks[(ox, oy)] = list(HIGHLIGHTS) + [(rx - ox, ry - oy, rw, rh)
                                                  for _w, _t, (rx, ry, rw, rh) in covers]
        scored = [(harness.compare_region(shot, ox, oy, photo, masks[(ox, oy)]), (ox, oy))
                  for ox, oy in origins]
        (compared, matched, bad), (px, py) = max(scored, key=lambda s: s[0][1])
        menu = py - ey0
        log("photo found at (%d, %d) after %d screenshot(s); expected x %d, menu bar %d px"
            % (px, py, attempt, ex, menu))
        for w, title, rect in covers:
            log("masked other window %#x %r at %s" % (w, title, rect))
        if px != ex:
            raise HarnessError("photo left edge at x=%d, centred would be %d" % (px, ex))
        if not MENU_MIN <= menu <= MENU_MAX:
            raise HarnessError("photo top at y=%d: %d px below the centred position, not a menu"
                               " bar height (%d..%d)" % (py, menu, MENU_MIN, MENU_MAX))

        total = PANEL_WIDTH * PANEL_HEIGHT
        log("compared %d of %d photo pixels, %d match" % (compared, total, matched))
        if compared < total // 4:
            raise HarnessError("only %d of %d photo pixels visible; other windows cover it: %s"
                               % (compared, total, covers))
        if matched * 1000 < compared * 999:
            raise HarnessError("photo differs from board.jpg: %d of %d pixels off; first: %s"
                               % (compared - matched, compared,
                                  ", ".join("(%d,%d) want %s got %s" % b for b in bad[:5])))

        # End the program the way a user would: File > Exit from the keyboard.
        harness.exit_with_file_menu(desk, app, main_win, screenshot=name + "-file-menu")


if __name__ == "__main__":
    sys.exit(harness.main(journey))
