#!/usr/bin/env python3
"""Renders the README's screenshots into docs/: the main window with a pinned popup, the help
window and the installed-cards window. Runs the built program on its own Xvfb + openbox.

Usage: scripts/screenshots.py [build/bin/setup]
"""

import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

DOCS = os.path.join(ROOT, "docs")


def crop_window(desk, win, name, shot=None):
    """Saves the window, frame included, from a fresh screenshot as docs/<name>.png."""
    g = desk.window_geometry(win)
    x, y, w, h = g.outer_rect()
    full = os.path.join(desk.tmp, name + "-full.png")
    subprocess.run(["import", "-window", "root", full], env=desk.env, check=True, timeout=30)
    subprocess.run(["convert", full, "-crop", "%dx%d+%d+%d" % (w, h, max(0, x), max(0, y)),
                    "+repage", os.path.join(DOCS, name + ".png")], check=True, timeout=30)
    harness.log("wrote docs/%s.png (%dx%d)" % (name, w, h))


def card(device, bar2, irq):
    cfg = bytearray(harness.pci_config(0x5A17, device, bars=(0, 0, bar2)))
    cfg[60] = irq
    return bytes(cfg)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin", "setup")
    os.makedirs(DOCS, exist_ok=True)
    cards = [harness.pci_config(0x8086, 0x1237), card(0x2A41, 0xE801, 11), card(0x2A42, 0xD001, 5)]
    with harness.Desktop() as desk:
        app = desk.start_program(binary, registry=harness.registry_text(cards))
        main_win = desk.wait_for_window("Setup", pid=app.pid)
        pci = desk.wait_for_window("OCTA-422(485) Cards installed", pid=app.pid)
        help_win = desk.wait_for_window("Help", pid=app.pid)
        time.sleep(1)  # let the windows paint
        crop_window(desk, help_win, "help")
        crop_window(desk, pci, "installed-cards")
        # The first option's popup, pinned from the Settings menu as a user would.
        desk.dismiss(help_win, "the help window")
        desk.dismiss(pci, "the installed-cards window")
        desk.activate(main_win)
        desk.key("alt+s")
        time.sleep(0.5)
        desk.key("Return")
        desk.wait_for_window("Baud Multiplier")
        desk.mouse_move(5, 1000)
        time.sleep(1)
        crop_window(desk, main_win, "main-window")


if __name__ == "__main__":
    sys.exit(harness.main(lambda argv: main()))
