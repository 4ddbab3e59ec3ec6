#!/usr/bin/env python3
"""Journey: the highlight rings on the board photograph and their popup windows.

With the start-up windows closed, the idle rings are blended into the photo exactly as the
ring formula says; the real pointer entering a ring opens its popup where the option panel
was laid out (moved with the board); leaving the ring for the board, or for the popup and
then the board, closes it; a click pins it and lights the ring; the Settings menu opens a
popup pinned, and its Done button closes it.

Usage: test_popups.py <setup binary> <source dir> <board.jpg>
"""

import math
import os
import struct
import sys
import time
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402

PANEL_WIDTH, PANEL_HEIGHT = 600, 414
# Where the layout puts the board; popups keep their panel's place relative to it.
BOARD_DESIGN = (166, 130)
MENU_MIN, MENU_MAX = 15, 40
BLOCK = 32
# Settings rings: yellow (TColor 0x00FFFF is red + green), idle 0.5, hover 0.75, active 1.
RING_RGB = (255, 255, 0)
IDLE, HOVER, ACTIVE = 0.5, 0.75, 1.0


class Ring:
    def __init__(self, title, rect, panel_pos, panel_size):
        self.title = title
        self.x, self.y, self.w, self.h = rect
        self.panel_pos = panel_pos      # the option panel's place in the layout
        self.panel_size = panel_size    # client size of the popup = panel width, height + 109

    def centre(self, photo_origin):
        return (photo_origin[0] + self.x + self.w // 2, photo_origin[1] + self.y + self.h // 2)


CLOCK = Ring("Baud Multiplier", (566, 218, 28, 20), (477, 326), (220, 59 + 58 + 51))
TERM = Ring("Port Termination", (94, 147, 30, 173), (45, 176), (204, 105 + 58 + 51))
# A spot on the board well away from both rings.
AWAY = (300, 60)


# ---------------------------------------------------------------------------------------------
# The ring, computed the way the program blends it (32-bit float intermediates).


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def sum_to_f32(a, b):
    """a + b (doubles) rounded once to a 32-bit float, as the program rounds u*u + v*v."""
    s = a + b
    bb = s - a
    if (a - (s - bb)) + (b - bb) == 0.0:
        return f32(s)  # the double sum is exact: one rounding
    return exact_to_f32(Fraction(a) + Fraction(b))


def exact_to_f32(q):
    """A non-negative Fraction rounded once (to nearest, ties to even) to a 32-bit float."""
    if q == 0:
        return 0.0
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    # q = m * 2**(e - 23) with 2**23 <= m < 2**24
    scale = Fraction(2) ** (e - 23)
    n = round(q / scale)  # Fraction rounds halves to even
    return float(n * scale)


def ring_pixels(background, w, h, intensity, colour, bright):
    """The ring over `background` (a w x h Image) as a list of rows of RGB tuples."""
    max_x, max_y = w - 1, h - 1
    sx = f32(2.0 / max_x)
    sy = f32(2.0 / max_y)
    out = []
    for y in range(h):
        v = f32(y * sy - 1.0)
        row = []
        for x in range(w):
            p = list(background.pixel(x, y))
            u = f32(x * sx - 1.0)
            d = sum_to_f32(u * u, v * v)
            if d >= 1.0:
                row.append(tuple(p))
                continue
            wt = f32(0.16)
            if d >= 0.5929:
                r = f32(math.sqrt(d))
                wt = f32(1.0 - 8.0 * abs(r - 0.875))
                if bright:
                    wt = f32(2.0 * wt)
                    if wt > 1.0:
                        p = [255, 255, 255]
                        wt = f32(2.0 - wt)
            wt = f32(wt * intensity)
            k = f32(1.0 - wt)
            row.append(tuple(min(255, max(0, round(p[i] * k + colour[i] * wt)))
                             for i in range(3)))
        out.append(row)
    return out


def inside_ellipse(x, y, w, h):
    sx, sy = f32(2.0 / (w - 1)), f32(2.0 / (h - 1))
    u, v = f32(x * sx - 1.0), f32(y * sy - 1.0)
    return sum_to_f32(u * u, v * v) < 1.0


def ring_mismatches(shot, origin, want, ring, bg):
    bad = []
    for y in range(ring.h):
        for x in range(ring.w):
            got = shot.pixel(origin[0] + ring.x + x, origin[1] + ring.y + y)
            if got != want[y][x]:
                bad.append((x, y, want[y][x], got, bg.pixel(x, y)))
    return bad


_RINGS = {}


def wait_ring(desk, app, origin, photo, ring, intensity, bright, what, timeout=5):
    """Screenshots until the ring's rectangle equals the computed ring exactly (it repaints
    a moment after the state changes); returns the computed pixels and the screenshot."""
    bg = photo.crop(ring.x, ring.y, ring.w, ring.h)
    key = (ring.title, intensity, bright)
    if key not in _RINGS:
        _RINGS[key] = ring_pixels(bg, ring.w, ring.h, intensity, RING_RGB, bright)
    want = _RINGS[key]
    deadline = time.monotonic() + timeout
    while True:
        if not app.running():
            raise HarnessError("setup exited with code %s" % app.proc.returncode)
        shot = desk.screenshot()
        bad = ring_mismatches(shot, origin, want, ring, bg)
        if not bad:
            log("%s: all %d pixels as computed" % (what, ring.w * ring.h))
            return want, shot
        if time.monotonic() >= deadline:
            name = "popups-fail-" + what.replace(" ", "-")
            desk.screenshot(name)
            raise HarnessError("%s: %d of %d pixels differ from the computed ring (see %s.png);"
                               " first: %s" % (what, len(bad), ring.w * ring.h, name, "; ".join(
                                   "(%d,%d) want %s got %s (photo %s)" % b for b in bad[:6])))
        time.sleep(0.2)


# ---------------------------------------------------------------------------------------------
# Finding things on screen


def locate_photo(desk, app, photo, geo, timeout=10):
    """The photo's top-left corner on screen, found exactly (tolerance 0) near its centred
    place below the menu bar."""
    ex = geo.x + (geo.outer_width - PANEL_WIDTH) // 2
    ey0 = geo.y + (geo.outer_height - PANEL_HEIGHT) // 2
    anchors = [(0, 0), (PANEL_WIDTH - BLOCK, PANEL_HEIGHT - BLOCK), (300, 200)]

    def look():
        if not app.running():
            raise HarnessError("setup exited with code %s" % app.proc.returncode)
        shot = desk.screenshot()
        found = None
        for ax, ay in anchors:
            hits = set((x - ax, y - ay) for x, y in harness.search_block(
                shot, photo, ax, ay, BLOCK, BLOCK, [ex + ax],
                range(ey0 + MENU_MIN + ay, ey0 + MENU_MAX + ay + 1), tol=0))
            found = hits if found is None else found & hits
        return (sorted(found)[0], shot) if found else None
    (px, py), shot = harness.poll("the board photo at x=%d below the menu bar" % ex, look,
                                  timeout, interval=0.2)
    log("photo at (%d, %d): %d px below its centred place (the menu bar)" % (px, py, py - ey0))
    return (px, py), shot


def popup_window(desk, app, title):
    wins = desk.find_windows(title, pid=app.pid)
    return wins[0] if wins else None


def wait_popup(desk, app, title, timeout=5):
    def look():
        if not app.running():
            raise HarnessError("setup exited with code %s" % app.proc.returncode)
        return popup_window(desk, app, title)
    return harness.poll("the %r popup" % title, look, timeout)


def stays_open(desk, win, seconds=0.8):
    """True when the window is still mapped after the pointer has had time to close it."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not desk.is_viewable(win):
            return False
        time.sleep(0.1)
    return desk.is_viewable(win)


def expected_popup_place(ring, board_client):
    """Outer top-left and client size the program gives the popup: the board's client
    position less its designed position plus the panel's designed position, taken as screen
    coordinates (clamping to the screen does not come into play with this layout)."""
    cw, ch = ring.panel_size
    left = board_client[0] - (BOARD_DESIGN[0] - ring.panel_pos[0])
    top = board_client[1] - (BOARD_DESIGN[1] - ring.panel_pos[1])
    return left, top, cw, ch


def check_popup_place(desk, win, ring, board_client):
    geo = desk.window_geometry(win)
    left, top, cw, ch = expected_popup_place(ring, board_client)
    ox, oy, ow, oh = geo.outer_rect()
    # Keeping it on the screen only matters near the edges; this layout keeps it inside.
    if not (0 <= left and left + ow <= desk.width and 0 <= top and top + oh <= desk.height):
        raise HarnessError("the %r popup would not fit at (%d, %d); fix the fixture"
                           % (ring.title, left, top))
    log("%r popup: %s, outer (%d, %d) %dx%d; expected outer (%d, %d), client %dx%d"
        % (ring.title, geo, ox, oy, ow, oh, left, top, cw, ch))
    if (ox, oy) != (left, top):
        raise HarnessError("%r popup's frame is at (%d, %d); the program places it at (%d, %d)"
                           " (board at %s in client coordinates)"
                           % (ring.title, ox, oy, left, top, board_client))
    if (geo.width, geo.height) != (cw, ch):
        raise HarnessError("%r popup's client area is %dx%d, its panel and memo make %dx%d"
                           % (ring.title, geo.width, geo.height, cw, ch))
    return geo


def click_done(desk, win):
    """Clicks the popup's Done button: 58 x 25, 6 px from the right, 19 px above the bottom
    (over the status bar)."""
    geo = desk.window_geometry(win)
    desk.move_pointer(geo.x + geo.width - 64 + 29, geo.y + geo.height - 44 + 12)
    desk.click(1)


def save_crop(desk, shot, rect, name):
    if desk.artifact_dir:
        os.makedirs(desk.artifact_dir, exist_ok=True)
        x, y, w, h = rect
        shot.crop(x, y, w, h).save_png(os.path.join(desk.artifact_dir, name + ".png"))


def open_settings_entry(desk, app, main_win, key, title):
    """Alt+S on the main window, then `key` in the Settings menu; returns the popup."""
    desk.activate(main_win)
    harness.poll("the main window to have the focus",
                 lambda: desk.active_window() == main_win, 5)
    before = set(desk.find_windows(pid=app.pid))
    desk.key("alt+s")
    menu = harness.poll("the Settings menu to open",
                        lambda: set(desk.find_windows(pid=app.pid)) - before, 5)
    log("Settings menu open: %s" % ", ".join("%#x" % w for w in menu))
    if key == "Return":
        desk.screenshot("popups-settings-menu")
    desk.key(key)
    return wait_popup(desk, app, title)


# ---------------------------------------------------------------------------------------------


def journey(argv):
    if len(argv) != 3:
        raise HarnessError("usage: test_popups.py <setup binary> <source dir> <board.jpg>")
    binary, _source_dir, board_jpg = argv
    photo = harness.decode_jpeg(board_jpg)
    if (photo.width, photo.height) != (PANEL_WIDTH, PANEL_HEIGHT):
        raise HarnessError("%s is %dx%d, not %dx%d" % (board_jpg, photo.width, photo.height,
                                                       PANEL_WIDTH, PANEL_HEIGHT))

    with harness.Desktop() as desk:
        registry = harness.registry_text([harness.pci_config(0x8086, 0x1237, class_code=0x060000)])
        app = desk.start_program(binary, registry=registry)
        main_win = desk.wait_for_window("Setup", pid=app.pid, timeout=15)
        harness.poll("the Setup window to be maximised", lambda: desk.is_maximized(main_win), 5)
        cards = desk.wait_for_window("OCTA-422(485) Cards installed", pid=app.pid)
        helpw = desk.wait_for_window("Help", pid=app.pid)
        desk.dismiss(helpw, "the Help window", focus_to=main_win)
        desk.dismiss(cards, "the installed-cards window")
        desk.move_pointer(desk.width - 5, desk.height - 5)

        geo = desk.window_geometry(main_win)
        log("main window:", geo)
        origin, shot = locate_photo(desk, app, photo, geo)
        # The board in the main window's client coordinates (the client area is below the
        # menu bar; the board centres itself on the window's outer size).
        board_client = ((geo.outer_width - PANEL_WIDTH) // 2,
                        (geo.outer_height - PANEL_HEIGHT) // 2)
        if origin[0] - geo.x != board_client[0]:
            raise HarnessError("photo at client x %d, centring on the outer width gives %d"
                               % (origin[0] - geo.x, board_client[0]))
        away = (origin[0] + AWAY[0], origin[1] + AWAY[1])
        ring_box = (origin[0] + CLOCK.x - 10, origin[1] + CLOCK.y - 10, CLOCK.w + 20, CLOCK.h + 20)

        # 1. Idle rings: the bare photo outside the ellipse, tinted yellow inside.
        idle, shot = wait_ring(desk, app, origin, photo, CLOCK, IDLE, False, "idle clock ring")
        wait_ring(desk, app, origin, photo, TERM, IDLE, False, "idle termination ring")
        desk.screenshot("popups-idle")
        save_crop(desk, shot, ring_box, "popups-clock-idle")
        # What the formula makes plain, spelled out: corners and edge middles are the photo,
        # the centre is the photo moved 8 % towards yellow.
        for x, y in [(0, 0), (27, 0), (0, 19), (27, 19), (13, 0), (14, 19), (0, 9), (27, 10)]:
            if inside_ellipse(x, y, CLOCK.w, CLOCK.h) or idle[y][x] != photo.pixel(CLOCK.x + x, CLOCK.y + y):
                raise HarnessError("clock ring pixel (%d,%d) should be the bare photo" % (x, y))
        w = f32(f32(0.16) * IDLE)
        k = f32(1.0 - w)
        for x, y in [(13, 9), (14, 9), (13, 10), (14, 10)]:
            bg = photo.pixel(CLOCK.x + x, CLOCK.y + y)
            tint = tuple(round(bg[i] * k + RING_RGB[i] * w) for i in range(3))
            if idle[y][x] != tint or tint == bg:
                raise HarnessError("clock ring centre (%d,%d): photo %s tinted is %s, ring has %s"
                                   % (x, y, bg, tint, idle[y][x]))

        # 2. The pointer enters the clock ring: its popup opens where the program puts it,
        # and the ring lights up (hovered, popup active).
        desk.move_pointer(*CLOCK.centre(origin))
        popup = wait_popup(desk, app, CLOCK.title)
        check_popup_place(desk, popup, CLOCK, board_client)
        wait_ring(desk, app, origin, photo, CLOCK, ACTIVE, True, "hovered clock ring")

        # 3. Onto the bare board: the popup closes and the ring goes back to idle.
        desk.move_pointer(*away)
        desk.wait_unmapped(popup, "the %r popup after the pointer left the ring" % CLOCK.title)
        wait_ring(desk, app, origin, photo, CLOCK, IDLE, False, "clock ring after closing")

        # 4. Ring -> popup (over its memo) -> board: open while over the popup, closed after.
        desk.move_pointer(*CLOCK.centre(origin))
        popup = wait_popup(desk, app, CLOCK.title)
        pgeo = desk.window_geometry(popup)
        desk.move_pointer(pgeo.x + pgeo.width // 2, pgeo.y + pgeo.height - 55)
        if not stays_open(desk, popup):
            raise HarnessError("the %r popup closed when the pointer moved from the ring into it"
                               % CLOCK.title)
        desk.move_pointer(*away)
        desk.wait_unmapped(popup, "the %r popup after the pointer left it" % CLOCK.title)

        # 5. A click pins it: it stays open with the pointer elsewhere, and the ring is lit.
        desk.move_pointer(*CLOCK.centre(origin))
        popup = wait_popup(desk, app, CLOCK.title)
        desk.click(1)
        harness.poll("the pinned popup to be active", lambda: desk.active_window() == popup, 5)
        desk.move_pointer(*away)
        if not stays_open(desk, popup):
            raise HarnessError("the clicked (pinned) %r popup closed when the pointer left the"
                               " ring" % CLOCK.title)
        lit, shot = wait_ring(desk, app, origin, photo, CLOCK, ACTIVE, True, "pinned clock ring")
        desk.screenshot("popups-clock-pinned")
        save_crop(desk, shot, desk.window_geometry(popup).outer_rect(), "popups-clock-popup")
        save_crop(desk, shot, ring_box, "popups-clock-active")
        # On the two centre rows the pixels nearest radius 0.875 are whitened and then tinted
        # by what is left of the ring's weight: red and green full, blue partly.
        mid = CLOCK.h // 2
        brightest = [lit[y][x] for y in (mid - 1, mid) for x in (1, 2, 25, 26)]
        log("lit clock ring, centre rows at radius ~0.875: %s" % brightest)
        if any(p[:2] != (255, 255) for p in brightest):
            raise HarnessError("lit ring on its centre line is not whitened: %s" % brightest)
        click_done(desk, popup)
        desk.wait_unmapped(popup, "the %r popup after Done" % CLOCK.title)

        # The termination ring's popup, by hovering.
        desk.move_pointer(*TERM.centre(origin))
        tpopup = wait_popup(desk, app, TERM.title)
        check_popup_place(desk, tpopup, TERM, board_client)
        _, shot = wait_ring(desk, app, origin, photo, TERM, ACTIVE, True, "hovered termination ring")
        desk.screenshot("popups-term-hover")
        save_crop(desk, shot, desk.window_geometry(tpopup).outer_rect(), "popups-term-popup")
        desk.move_pointer(*away)
        desk.wait_unmapped(tpopup, "the %r popup after the pointer left the ring" % TERM.title)

        # 6. Keyboard: Settings > first entry opens the clock popup pinned; Done closes it.
        popup = open_settings_entry(desk, app, main_win, "Return", CLOCK.title)
        pgeo = check_popup_place(desk, popup, CLOCK, board_client)
        desk.move_pointer(pgeo.x + pgeo.width // 2, pgeo.y + pgeo.height - 55)
        desk.move_pointer(*away)
        desk.move_pointer(*CLOCK.centre(origin))
        desk.move_pointer(away[0] + 20, away[1])
        if not stays_open(desk, popup):
            raise HarnessError("the %r popup opened from the Settings menu closed when the"
                               " pointer passed" % CLOCK.title)
        shot = desk.screenshot("popups-clock-from-menu")
        save_crop(desk, shot, pgeo.outer_rect(), "popups-clock-popup-menu")
        click_done(desk, popup)
        desk.wait_unmapped(popup, "the %r popup after Done" % CLOCK.title)

        # The same menu's P entry: the termination popup, pinned as well.
        tpopup = open_settings_entry(desk, app, main_win, "p", TERM.title)
        desk.move_pointer(*away)
        if not stays_open(desk, tpopup):
            raise HarnessError("the %r popup opened from the Settings menu closed"
                               % TERM.title)
        click_done(desk, tpopup)
        desk.wait_unmapped(tpopup, "the %r popup after Done" % TERM.title)

        harness.exit_with_file_menu(desk, app, main_win)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
