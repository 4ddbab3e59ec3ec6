#!/usr/bin/env python3
"""Journey: the support windows that open by themselves once the main window is up.

With two of our cards among three PCI functions in the registry, the installed-cards window
is mapped first and the help window after it; the help window is scaled to the screen
height; its Start button hides it and opens the first highlight's popup pinned.

Usage: test_support.py <setup binary> <source dir> <board.jpg>
"""

import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402

CARDS_TITLE = "OCTA-422(485) Cards installed"
FIRST_POPUP = "Baud Multiplier"
# The help window's client area, 305 x 138 as laid out, scaled by screen height / 300.
HELP_LAYOUT = (305, 138)
# Start: 73 x 25, centred at 2/3 of the layout width (203 of 305), 8 px above the bottom.
START_CENTRE = (203, 8 + 12)
PANEL_WIDTH, PANEL_HEIGHT = 600, 414


def card(vendor, device, bar2, irq, class_code=0x070002):
    cfg = bytearray(harness.pci_config(vendor, device, class_code=class_code,
                                       bars=(0, 0, bar2)))
    cfg[60] = irq
    return bytes(cfg)


def registry():
    configs = [harness.pci_config(0x8086, 0x1237, class_code=0x060000),
               card(0x5A17, 0x2A41, 0xE801, 11),
               card(0x5A17, 0x2A42, 0xD001, 5)]
    assert all(len(c) == 64 for c in configs)
    assert configs[1][24:28] == (0xE801).to_bytes(4, "little") and configs[1][60] == 11
    return harness.registry_text(configs, num_devices=3)


class ClientListSpy:
    """Follows _NET_CLIENT_LIST on the root window (the window manager lists windows in the
    order it took them on) and notes when each window first appeared in it."""

    def __init__(self, desk):
        self.seen = {}
        self.order = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(["xprop", "-root", "-spy", "_NET_CLIENT_LIST"],
                                     env=desk.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            with self.lock:
                for w in re.findall(rb"0x[0-9a-f]+", line):
                    w = int(w, 16)
                    if w not in self.seen:
                        self.seen[w] = now
                        self.order.append(w)

    def snapshot(self):
        with self.lock:
            return list(self.order), dict(self.seen)

    def close(self):
        harness._kill_group(self.proc, grace=0.5)
        self.reader.join(timeout=2)


def journey(argv):
    if len(argv) != 3:
        raise HarnessError("usage: test_support.py <setup binary> <source dir> <board.jpg>")
    binary = argv[0]

    with harness.Desktop() as desk:
        spy = ClientListSpy(desk)
        try:
            app = desk.start_program(binary, registry=registry())

            def windows_up():
                if not app.running():
                    raise HarnessError("setup exited early with code %s" % app.proc.returncode)
                found = {t: desk.find_windows(t, pid=app.pid)
                         for t in ("Setup", CARDS_TITLE, "Help")}
                return found if all(found.values()) else None
            found = harness.poll("the main, installed-cards and help windows", windows_up, 20)
            # The spy reads on its own; let it catch up with the last change.
            harness.poll("the window manager's client list",
                         lambda: all(w[0] in spy.snapshot()[1] for w in found.values()), 5)
        finally:
            spy.close()
        main_win, cards, helpw = (found[t][0] for t in ("Setup", CARDS_TITLE, "Help"))
        log("windows: Setup %#x, cards %#x, Help %#x" % (main_win, cards, helpw))
        spied, seen = spy.snapshot()
        log("window manager took on, in order: %s" % ", ".join(
            "%#x %r (+%.0f ms)" % (w, desk.window_title(w), 1000 * (seen[w] - seen[spied[0]]))
            for w in spied))
        order = [w for w in spied if w in (main_win, cards, helpw)]
        if order != [main_win, cards, helpw]:
            raise HarnessError("windows were mapped in the order %s; want Setup, cards, Help"
                               % [desk.window_title(w) for w in order])
        log("installed-cards window mapped %.0f ms before the help window"
            % (1000 * (seen[helpw] - seen[cards])))

        cgeo = desk.window_geometry(cards)
        hgeo = desk.window_geometry(helpw)
        log("cards window:", cgeo)
        log("help window:", hgeo)
        scale = desk.height / 300.0
        want = tuple(int(round(v * scale)) for v in HELP_LAYOUT)
        if (hgeo.width, hgeo.height) != want:
            raise HarnessError("help window client is %dx%d; %dx%d scaled by %d/300 is %dx%d"
                               % (hgeo.width, hgeo.height, HELP_LAYOUT[0], HELP_LAYOUT[1],
                                  desk.height, want[0], want[1]))
        # Centred on the main window (stay-on-top, above it).
        mgeo = desk.window_geometry(main_win)
        hx, hy, hw, hh = hgeo.outer_rect()
        mx, my, mw, mh = mgeo.outer_rect()
        # Frame included: the window manager frames the help window only after it is placed.
        if abs((hx + hw // 2) - (mx + mw // 2)) > 1 or abs((hy + hh // 2) - (my + mh // 2)) > 1:
            raise HarnessError("help window centre (%d, %d), main window centre (%d, %d)"
                               % (hx + hw // 2, hy + hh // 2, mx + mw // 2, my + mh // 2))

        shot = desk.screenshot("support-start")
        if desk.artifact_dir:
            shot.crop(*cgeo.outer_rect()).save_png(
                os.path.join(desk.artifact_dir, "support-cards.png"))
            shot.crop(*hgeo.outer_rect()).save_png(
                os.path.join(desk.artifact_dir, "support-help.png"))

        # Start: the help window hides and the first highlight's popup opens, pinned.
        sx = hgeo.x + (hgeo.width * START_CENTRE[0]) // HELP_LAYOUT[0]
        sy = hgeo.y + hgeo.height - START_CENTRE[1]
        desk.move_pointer(sx, sy)
        desk.click(1)
        desk.wait_unmapped(helpw, "the help window after Start")

        def popup():
            if not app.running():
                raise HarnessError("setup exited with code %s" % app.proc.returncode)
            wins = desk.find_windows(FIRST_POPUP, pid=app.pid)
            return wins[0] if wins else None
        pop = harness.poll("the %r popup after Start" % FIRST_POPUP, popup, 5)
        pgeo = desk.window_geometry(pop)
        log("%r popup: %s" % (FIRST_POPUP, pgeo))
        # Pinned: neither passing through it nor resting on the bare board closes it.
        board = (mgeo.x + (mgeo.outer_width - PANEL_WIDTH) // 2 + 300,
                 mgeo.y + (mgeo.outer_height - PANEL_HEIGHT) // 2 + 80)
        desk.move_pointer(pgeo.x + pgeo.width // 2, pgeo.y + pgeo.height - 55)
        desk.move_pointer(*board)
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            if not desk.is_viewable(pop):
                raise HarnessError("the %r popup opened by Start closed when the pointer left"
                                   " it: it was not pinned" % FIRST_POPUP)
            time.sleep(0.1)
        if desk.find_windows("Help", pid=app.pid):
            raise HarnessError("the help window is back on screen")
        shot = desk.screenshot("support-after-start")
        if desk.artifact_dir:
            shot.crop(*pgeo.outer_rect()).save_png(
                os.path.join(desk.artifact_dir, "support-popup.png"))

        harness.exit_with_file_menu(desk, app, main_win)


if __name__ == "__main__":
    sys.exit(harness.main(journey))
