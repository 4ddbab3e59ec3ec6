"""Helpers for the journeys that check how the program's windows meet the window manager.

The desktop here is openbox with the mouse bindings a user of a desktop has: a double click
on a title bar maximises or restores the window, and a window's bottom right corner drags to
resize it. Pointer paths are walked in small steps with a pause between them, as a hand moves
a mouse, so every step reaches the program as its own motion.
"""

import os
import re
import signal
import time

import harness
from harness import HarnessError, log

RC = harness.OPENBOX_RC_CLICKS.replace("""    <context name="Close">""", """    <context name="Titlebar">
      <mousebind button="Left" action="DoubleClick"><action name="ToggleMaximize"/></mousebind>
    </context>
    <context name="BRCorner">
      <mousebind button="Left" action="Drag"><action name="Resize"/></mousebind>
    </context>
    <context name="Close">""")

CARDS_TITLE = "OCTA-422(485) Cards installed"
PANEL_WIDTH, PANEL_HEIGHT = 600, 414
# The rings in photo coordinates (x, y, width, height).
CLOCK_RING = (566, 218, 28, 20)
TERM_RING = (94, 147, 30, 173)
# A block of the photo that no ring and no popup of this layout covers, to find the photo by.
PHOTO_ANCHOR = (300, 60, 32, 32)


class Desktop(harness.Desktop):
    """The harness's desktop, handed out only once openbox has finished starting (it claims
    the screen first and lists the managed windows last): a journey that holds openbox up
    must not catch it half-started."""

    def _start_wm(self):
        super()._start_wm()
        harness.poll("openbox to finish starting",
                     lambda: "_NET_CLIENT_LIST(" in self.run(["xprop", "-root", "_NET_CLIENT_LIST"],
                                                             check=False), 15)

    def hold_wm(self):
        """Holds openbox up for a `with` block."""
        return Paused(self._wm.pid)


def desktop(width, height):
    return Desktop(width, height, wm_config=RC)


def no_card_registry():
    """One ordinary non-serial PCI function: the machine has no card of ours."""
    return harness.registry_text([harness.pci_config(0x8086, 0x1237, class_code=0x060000)])


def start(desk, binary, registry=None, env=None):
    """Starts the program and waits for its main, installed-cards and help windows."""
    app = desk.start_program(binary, registry=registry or no_card_registry(), env=env)

    def up():
        alive(app)
        found = [desk.find_windows(t, pid=app.pid) for t in ("Setup", CARDS_TITLE, "Help")]
        return found if all(found) else None
    main, cards, helpw = (w[0] for w in harness.poll("the start-up windows", up, 20))
    harness.poll("the Setup window to be maximised", lambda: desk.is_maximized(main), 5)
    return app, main, cards, helpw


def start_cleared(desk, binary):
    """Starts the program and closes its help and installed-cards windows; the pointer rests
    in the screen's bottom right corner."""
    app, main, cards, helpw = start(desk, binary)
    desk.dismiss(helpw, "the help window", focus_to=main)
    desk.dismiss(cards, "the installed-cards window")
    desk.move_pointer(desk.width - 5, desk.height - 5)
    return app, main


def journey_args(argv, script):
    """The setup binary and the decoded board photo from a journey's command line."""
    if len(argv) != 3:
        raise HarnessError("usage: %s <setup binary> <source dir> <board.jpg>"
                           % os.path.basename(script))
    return argv[0], harness.decode_jpeg(argv[2])


def alive(app):
    if not app.running():
        raise HarnessError("setup exited with code %s" % app.proc.returncode)
    return True


def window(desk, app, title, timeout=5):
    try:
        return harness.poll("the %r window" % title,
                            lambda: alive(app) and (desk.find_windows(title, pid=app.pid) or [None])[0],
                            timeout)
    except HarnessError:
        # Say what the screen held instead, so a rare miss can be told apart from a slow one.
        log("program output:", app.output().strip() or "(none)")
        tree = desk.run(["xwininfo", "-root", "-children"], check=False)
        log("top-level windows:", " | ".join(l.strip() for l in tree.splitlines() if '"' in l))
        log("managed:", desk.run(["xprop", "-root", "_NET_CLIENT_LIST"], check=False).strip())
        raise


def glide(desk, a, b, step, pause=0.01):
    """Moves the pointer from a to b in steps of at most `step` pixels, pausing between them."""
    (x0, y0), (x1, y1) = a, b
    n = max(1, -(-max(abs(x1 - x0), abs(y1 - y0)) // step))
    args = []
    for k in range(1, n + 1):
        args += ["mousemove", x0 + (x1 - x0) * k // n, y0 + (y1 - y0) * k // n, "sleep", pause]
    # One xdotool for the whole path: its own start-up would make the pauses uneven.
    for i in range(0, len(args), 600):
        desk.xdotool(*args[i:i + 600])


def prop_atoms(desk, win, prop):
    """The atom names of a window property (empty when it is not set)."""
    out = desk.run(["xprop", "-id", str(win), prop], check=False)
    return set(re.findall(r"_[A-Z0-9_]+", out.split("=", 1)[1])) if "=" in out else set()


def stacking(desk):
    """Managed windows bottom to top."""
    out = desk.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"])
    return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]


def transient_for(desk, win):
    out = desk.run(["xprop", "-id", str(win), "WM_TRANSIENT_FOR"], check=False)
    m = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(m.group(1), 16) if m else None


def inside_screen(desk, rect):
    x, y, w, h = rect
    return x >= 0 and y >= 0 and x + w <= desk.width and y + h <= desk.height


def overlaps(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


class Paused:
    """Stops a process (SIGSTOP) for the `with` block, as a busy machine would hold it up."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        os.kill(self.pid, signal.SIGSTOP)
        return self

    def __exit__(self, *exc):
        os.kill(self.pid, signal.SIGCONT)
        return False


def photo_origin(shot, photo):
    """Where the board photo's top-left corner is on the screenshot, or None."""
    ax, ay, aw, ah = PHOTO_ANCHOR
    hits = harness.find_exact(shot, photo, ax, ay, aw, ah)
    return (hits[0][0] - ax, hits[0][1] - ay) if len(hits) == 1 else None


def shows_bare_photo(shot, origin, photo, ring):
    """True when the ring's rectangle shows the photo unchanged: no ring drawn over it."""
    rx, ry, rw, rh = ring
    sx, sy = origin[0] + rx, origin[1] + ry
    if sx < 0 or sy < 0 or sx + rw > shot.width or sy + rh > shot.height:
        return False
    return all(shot.row(sx, sy + r, rw) == photo.row(rx, ry + r, rw) for r in range(rh))


def board_points(desk, main, photo, timeout=10):
    """The photo's origin on screen (it is centred on the main window's outer size, below the
    menu bar) and the centres of the two rings and a spot of bare board."""
    def look():
        return photo_origin(desk.screenshot(), photo)
    ox, oy = harness.poll("the board photo", look, timeout, interval=0.2)
    log("photo at (%d, %d)" % (ox, oy))
    centre = lambda r: (ox + r[0] + r[2] // 2, oy + r[1] + r[3] // 2)
    return (ox, oy), centre(CLOCK_RING), centre(TERM_RING), (ox + 300, oy + 60)


def no_qt_warnings(app):
    out = app.output()
    if "setNetWmStateOnUnmappedWindow" in out or "internal error" in out:
        raise HarnessError("the program warned:\n%s" % out[-2000:])
