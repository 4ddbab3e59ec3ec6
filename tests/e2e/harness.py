"""End-to-end harness: runs the real setup program on a private X server under openbox and
drives it the way a person would, through xdotool, xwininfo, xprop and screenshots.

Python standard library only; images are read as binary PPM, which the command-line tools
(djpeg, ImageMagick's convert) produce for us.

Typical journey:

    with harness.Desktop() as desk:
        app = desk.start_program(binary, registry=harness.registry_text([cfg]))
        win = desk.wait_for_window("Setup", pid=app.pid)
        ...
        app.wait(timeout=5)

Every process the harness starts lives in its own process group and is killed when the
`with` block ends, whatever happened inside it.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SCREEN_WIDTH = 1280
SCREEN_HEIGHT = 1024

# Local displays the harness may take; tests running in parallel each get their own.
_FIRST_DISPLAY = 90
_LAST_DISPLAY = 599


def unused_x_display():
    """An X display name that no server listens on, above the numbers the harness takes."""
    for n in range(_LAST_DISPLAY + 1, _LAST_DISPLAY + 101):
        if not (os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n)):
            return ":%d" % n
    raise HarnessError("no unused X display number above %d" % _LAST_DISPLAY)


class HarnessError(AssertionError):
    """A step of a journey failed; the message says what was seen."""


def log(*parts):
    print("[e2e %7.3f]" % (time.monotonic() - _T0), *parts, flush=True)


_T0 = time.monotonic()


# ---------------------------------------------------------------------------------------------
# Images


class Image:
    """An 8-bit RGB picture: `data` holds width*height*3 bytes, rows top to bottom."""

    def __init__(self, width, height, data):
        if width < 0 or height < 0 or len(data) != width * height * 3:
            raise HarnessError("image %dx%d needs %d bytes, has %d"
                               % (width, height, width * height * 3, len(data)))
        self.width = width
        self.height = height
        self.data = bytes(data)

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def row(self, x, y, n):
        """The bytes of n pixels starting at (x, y); the caller keeps the span inside."""
        i = (y * self.width + x) * 3
        return self.data[i:i + 3 * n]

    def crop(self, x, y, w, h):
        """The w x h part at (x, y), clipped to the picture (at least 1 x 1 when inside)."""
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + w), min(self.height, y + h)
        if x1 <= x0 or y1 <= y0:
            raise HarnessError("crop %s lies outside the %dx%d picture"
                               % ((x, y, w, h), self.width, self.height))
        return Image(x1 - x0, y1 - y0, b"".join(self.row(x0, r, x1 - x0) for r in range(y0, y1)))

    def to_ppm(self):
        return b"P6\n%d %d\n255\n" % (self.width, self.height) + self.data

    def save_png(self, path):
        subprocess.run(["convert", "ppm:-", "png:" + path], input=self.to_ppm(),
                       check=True, timeout=30, stdout=subprocess.DEVNULL)


def parse_pnm(blob):
    """Reads a binary PPM (P6) or PGM (P5) into an RGB Image; raises HarnessError on anything
    malformed rather than reading past the end."""
    pos = 0
    fields = []
    while len(fields) < 4:
        # Skip blanks and comments between header fields.
        while pos < len(blob) and (blob[pos:pos + 1].isspace() or blob[pos:pos + 1] == b"#"):
            if blob[pos:pos + 1] == b"#":
                end = blob.find(b"\n", pos)
                pos = len(blob) if end < 0 else end + 1
            else:
                pos += 1
        start = pos
        while pos < len(blob) and not blob[pos:pos + 1].isspace() and blob[pos:pos + 1] != b"#":
            pos += 1
        if start == pos:
            raise HarnessError("truncated PNM header")
        fields.append(blob[start:pos])
    magic = fields[0]
    if magic not in (b"P5", b"P6"):
        raise HarnessError("not a binary PPM/PGM: %r" % magic[:8])
    try:
        width, height, maxval = (int(f) for f in fields[1:])
    except ValueError:
        raise HarnessError("bad PNM header %r" % fields)
    if not (0 < width <= 1 << 15 and 0 < height <= 1 << 15 and 0 < maxval < 65536):
        raise HarnessError("unreasonable PNM header %dx%d maxval %d" % (width, height, maxval))
    if pos >= len(blob) or not blob[pos:pos + 1].isspace():
        raise HarnessError("PNM header not followed by a blank")
    pos += 1
    channels = 3 if magic == b"P6" else 1
    sample = 1 if maxval < 256 else 2
    need = width * height * channels * sample
    raw = blob[pos:pos + need]
    if len(raw) != need:
        raise HarnessError("PNM data truncated: %d of %d bytes" % (len(raw), need))
    if sample == 2:
        raw = bytes(((raw[i] << 8 | raw[i + 1]) * 255 + maxval // 2) // maxval
                    for i in range(0, need, 2))
    elif maxval != 255:
        raw = bytes((v * 255 + maxval // 2) // maxval for v in raw)
    if channels == 1:
        raw = bytes(v for v in raw for _ in range(3))
    return Image(width, height, raw)


def block_matches(screen, sx, sy, pattern, px, py, w, h, tol=2):
    """True when pattern's w x h block at (px, py) equals screen's block at (sx, sy) within
    tol per channel. Blocks reaching outside either image do not match."""
    if not (0 <= sx and 0 <= sy and sx + w <= screen.width and sy + h <= screen.height
            and 0 <= px and 0 <= py and px + w <= pattern.width and py + h <= pattern.height):
        return False
    for r in range(h):
        a = screen.row(sx, sy + r, w)
        b = pattern.row(px, py + r, w)
        if a != b and any(abs(p - q) > tol for p, q in zip(a, b)):
            return False
    return True


def search_block(screen, pattern, px, py, w, h, xs, ys, tol=2):
    """Every screen position (x, y), x in xs and y in ys, showing pattern's w x h block at
    (px, py)."""
    return [(x, y) for y in ys for x in xs
            if block_matches(screen, x, y, pattern, px, py, w, h, tol)]


def find_exact(screen, pattern, px, py, w, h):
    """Every place on screen showing pattern's block exactly; fast (byte search), for telling
    where a picture went when it is not where it belongs."""
    first = pattern.row(px, py, w)
    hits = []
    start = 0
    while len(hits) < 20:
        i = screen.data.find(first, start)
        if i < 0:
            break
        start = i + 1
        if i % 3:
            continue
        x, y = (i // 3) % screen.width, (i // 3) // screen.width
        if x + w <= screen.width and block_matches(screen, x, y, pattern, px, py, w, h, 0):
            hits.append((x, y))
    return hits


def inside(x, y, rects):
    return any(rx <= x < rx + rw and ry <= y < ry + rh for rx, ry, rw, rh in rects)


def compare_region(screen, sx, sy, pattern, masked=(), tol=2):
    """Compares the whole pattern with the screen at (sx, sy), skipping pattern pixels inside
    the masked rectangles (pattern coordinates) and pixels off screen. Returns
    (compared, matched, bad) where bad lists up to 20 mismatching (x, y, want, got)."""
    compared = matched = 0
    bad = []
    w = pattern.width
    for y in range(pattern.height):
        if not 0 <= sy + y < screen.height:
            continue
        row_masks = [r for r in masked if r[1] <= y < r[1] + r[3]]
        lo, hi = max(0, -sx), min(w, screen.width - sx)
        if hi <= lo:
            continue
        a = screen.row(sx + lo, sy + y, hi - lo)
        b = pattern.row(lo, y, hi - lo)
        if a == b and not row_masks:
            compared += hi - lo
            matched += hi - lo
            continue
        for x in range(lo, hi):
            if row_masks and inside(x, y, row_masks):
                continue
            compared += 1
            i = (x - lo) * 3
            if all(abs(a[i + c] - b[i + c]) <= tol for c in range(3)):
                matched += 1
            elif len(bad) < 20:
                bad.append((x, y, tuple(b[i:i + 3]), tuple(a[i:i + 3])))
    return compared, matched, bad


def decode_jpeg(path):
    """Decodes a JPEG with libjpeg's own djpeg, as the program does with libjpeg."""
    out = subprocess.run(["djpeg", "-pnm", path], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=30)
    if out.returncode != 0:
        raise HarnessError("djpeg %s failed: %s" % (path, out.stderr.decode(errors="replace")))
    return parse_pnm(out.stdout)


# ---------------------------------------------------------------------------------------------
# Registry file


def pci_config(vendor, device, subvendor=0, subdevice=0, revision=0, class_code=0x070002,
               bars=()):
    """A 64-byte PCI configuration header (little-endian fields) for registry fixtures."""
    cfg = bytearray(64)
    cfg[0:2] = vendor.to_bytes(2, "little")
    cfg[2:4] = device.to_bytes(2, "little")
    cfg[8] = revision
    cfg[9:12] = class_code.to_bytes(3, "little")
    for i, bar in enumerate(bars[:6]):
        cfg[0x10 + 4 * i:0x14 + 4 * i] = bar.to_bytes(4, "little")
    cfg[0x2C:0x2E] = subvendor.to_bytes(2, "little")
    cfg[0x2E:0x30] = subdevice.to_bytes(2, "little")
    return bytes(cfg)


def _hex_value(name, data):
    # Wrapped like regedit: a line ends after the comma that reaches column 76 and the next
    # one starts with two spaces.
    line = '"%s"=hex:' % name
    col = len(line)
    parts = [line]
    for i, b in enumerate(data):
        parts.append("%02x" % b)
        col += 2
        if i + 1 < len(data):
            parts.append(",")
            col += 1
            if col >= 76:
                parts.append("\\\n  ")
                col = 2
    return "".join(parts)


def registry_text(configs, num_devices=None):
    """A REGEDIT4 file holding NumDevices and PCICommonConfig (64 bytes per function) as the
    slot scanner stores them. num_devices overrides the count, for inconsistent fixtures."""
    blob = b"".join(configs)
    count = len(configs) if num_devices is None else num_devices
    return ("REGEDIT4\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\n"
            '"NumDevices"=dword:%08x\n' % count
            + _hex_value("PCICommonConfig", blob) + "\n\n")


def write_registry(path, configs, num_devices=None):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(registry_text(configs, num_devices))
    return path


# ---------------------------------------------------------------------------------------------
# Processes


def _kill_group(proc, grace=2.0):
    """Ends a process started with start_new_session and everything it spawned."""
    if proc is None:
        return
    try:
        pgid = os.getpgid(proc.pid)
    except ProcessLookupError:
        pgid = None

    def signal_group(sig):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            pass

    def wait():
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass

    if pgid is not None and proc.poll() is None:
        signal_group(signal.SIGTERM)
        wait()
    if pgid is not None:
        signal_group(signal.SIGKILL)
    wait()


class Program:
    """The program under test, running as its own process (group)."""

    def __init__(self, proc, log_path):
        self.proc = proc
        self.pid = proc.pid
        self.log_path = log_path

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        """Exit code, or HarnessError if the program is still running after timeout seconds."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("program %d still running after %.1f s" % (self.pid, timeout))

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""


def poll(what, fn, timeout, interval=0.05):
    """Calls fn until it returns something true and returns that; HarnessError after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)
        interval = min(interval * 1.5, 0.25)


def menu_command(desk, main, *keys):
    """A menu command from the keyboard on the main window: Alt+letter, then, once the menu
    is open, `keys`."""
    desk.activate(main)
    poll("the main window to have the focus", lambda: desk.active_window() == main, 5)
    pid = desk.xdotool("getwindowpid", main).strip()
    before = set(desk.find_windows(pid=pid))
    desk.key(keys[0])
    try:
        poll("the menu of %s to open" % keys[0], lambda: set(desk.find_windows(pid=pid)) - before, 5)
    except HarnessError as e:
        raise HarnessError("%s; the main window is %s; %s" % (e, main, desk.focus_report(pid)))
    desk.key(*keys[1:])


# ---------------------------------------------------------------------------------------------
# The desktop: X server + window manager


_OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <keyboard></keyboard>
  <mouse>
    <context name="Frame">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Titlebar">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
      <mousebind button="Left" action="Drag"><action name="Move"/></mousebind>
    </context>
    <context name="Close">
      <mousebind button="Left" action="Click"><action name="Close"/></mousebind>
    </context>
  </mouse>
</openbox_config>
"""


# openbox never passes a button press bound in the "Frame" context on to the program (that
# context covers the client area too); only "Client" bindings are replayed. So the desktop
# uses this variant: focus and raise on a press, the press itself still reaching the program.
OPENBOX_RC_CLICKS = _OPENBOX_RC.replace("""    <context name="Frame">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
""", "")


class Geometry:
    """A window's client area on screen plus the window manager's frame around it."""

    def __init__(self, x, y, width, height, frame):
        self.x, self.y, self.width, self.height = x, y, width, height
        self.left, self.right, self.top, self.bottom = frame

    @property
    def outer_width(self):
        return self.width + self.left + self.right

    @property
    def outer_height(self):
        return self.height + self.top + self.bottom

    def outer_rect(self):
        """(x, y, width, height) of the window including its frame."""
        return (self.x - self.left, self.y - self.top, self.outer_width, self.outer_height)

    def __repr__(self):
        return ("Geometry(client %d,%d %dx%d, frame l%d r%d t%d b%d)"
                % (self.x, self.y, self.width, self.height,
                   self.left, self.right, self.top, self.bottom))


class Desktop:
    """A private Xvfb display with openbox managing it. Use as a context manager."""

    def __init__(self, width=SCREEN_WIDTH, height=SCREEN_HEIGHT, artifact_dir=None,
                 wm_config=None):
        self.width = width
        self.height = height
        self.display = None
        self.tmp = None
        self.artifact_dir = artifact_dir or os.environ.get("E2E_ARTIFACT_DIR")
        # openbox's rc.xml; by default one that lets pointer clicks reach the program.
        self.wm_config = wm_config or OPENBOX_RC_CLICKS
        self._xvfb = None
        self._wm = None
        self._programs = []
        self._shots = 0

    # -- life cycle

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            # What the program printed is often the quickest clue to a failed journey.
            for prog in self._programs:
                text = prog.output().strip()
                if text:
                    log("output of pid %d:\n%s" % (prog.pid, text[-4000:]))
        self.close()
        return False

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="setup-e2e-")
        runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(runtime, 0o700)
        self._start_xvfb()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.tmp,
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_RUNTIME_DIR": runtime,
            "DISPLAY": ":%d" % self.display,
            "LANG": "C.UTF-8",
            # Keeps Qt from looking for an accessibility bus that is not there.
            "NO_AT_BRIDGE": "1",
            "QT_ACCESSIBILITY": "0",
        }
        self._start_wm()

    def close(self):
        for prog in reversed(self._programs):
            _kill_group(prog.proc)
        self._programs = []
        _kill_group(self._wm)
        self._wm = None
        _kill_group(self._xvfb)
        self._xvfb = None
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def _display_free(self, n):
        return not (os.path.exists("/tmp/.X%d-lock" % n)
                    or os.path.exists("/tmp/.X11-unix/X%d" % n))

    def _start_xvfb(self):
        # Spread the starting point so parallel tests rarely race for the same number; a lost
        # race shows as Xvfb exiting at once, and we move on to the next number.
        span = _LAST_DISPLAY - _FIRST_DISPLAY + 1
        first = _FIRST_DISPLAY + (os.getpid() * 7) % span
        tried = 0
        errors = []
        for k in range(span):
            n = _FIRST_DISPLAY + (first - _FIRST_DISPLAY + k) % span
            if not self._display_free(n):
                continue
            tried += 1
            if tried > 20:
                break
            proc, err = self._try_xvfb(n)
            if proc:
                self._xvfb = proc
                self.display = n
                log("Xvfb on :%d" % n)
                return
            errors.append(":%d: %s" % (n, err))
        raise HarnessError("could not start Xvfb:\n" + "\n".join(errors[-5:]))

    def _try_xvfb(self, n):
        # -displayfd: Xvfb writes the display number there once it accepts connections.
        rfd, wfd = os.pipe()
        errlog = os.path.join(self.tmp, "xvfb-%d.log" % n)
        try:
            with open(errlog, "wb") as err:
                proc = subprocess.Popen(
                    ["Xvfb", ":%d" % n, "-screen", "0", "%dx%dx24" % (self.width, self.height),
                     "-nolisten", "tcp", "-noreset", "-displayfd", str(wfd)],
                    stdin=subprocess.DEVNULL, stdout=err, stderr=err, pass_fds=(wfd,),
                    start_new_session=True)
        finally:
            os.close(wfd)
        got = b""
        deadline = time.monotonic() + 15
        try:
            while not got.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                ready, _, _ = select.select([rfd], [], [], left)
                if not ready:
                    break
                chunk = os.read(rfd, 64)
                if not chunk:
                    break  # Xvfb exited
                got += chunk
        finally:
            os.close(rfd)
        if got.strip() == str(n).encode():
            return proc, None
        _kill_group(proc)
        try:
            with open(errlog, "rb") as f:
                tail = f.read().decode(errors="replace").strip().splitlines()[-2:]
        except OSError:
            tail = []
        return None, " / ".join(tail) or "no answer"

    def _start_wm(self):
        confdir = os.path.join(self.tmp, "openbox")
        os.makedirs(confdir)
        rc = os.path.join(confdir, "rc.xml")
        with open(rc, "w") as f:
            f.write(self.wm_config)
        self._wm_log = open(os.path.join(self.tmp, "openbox.log"), "wb")
        self._wm = subprocess.Popen(["openbox", "--config-file", rc, "--sm-disable"],
                                    env=self.env, stdin=subprocess.DEVNULL, stdout=self._wm_log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self._wm_log.close()

        def managing():
            if self._wm.poll() is not None:
                raise HarnessError("openbox exited with %s" % self._wm.returncode)
            out = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
            return re.search(r"window id # 0x[0-9a-f]+", out)
        poll("openbox to manage the screen", managing, timeout=15)
        log("openbox running")

    # -- running tools on this display

    def run(self, args, check=True, timeout=10, input=None):
        """Runs a command-line tool against this display; returns its stdout as text."""
        try:
            out = subprocess.run(args, env=self.env, input=input, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("%s timed out" % " ".join(args))
        if check and out.returncode != 0:
            raise HarnessError("%s failed (%d): %s" % (" ".join(args), out.returncode,
                                                      out.stderr.decode(errors="replace")))
        return out.stdout.decode(errors="replace")

    def xdotool(self, *args, check=True):
        return self.run(["xdotool"] + [str(a) for a in args], check=check)

    def start_program(self, binary, args=(), registry=None, env=None):
        """Starts the program with DISPLAY, QT_QPA_PLATFORM=xcb and SETUP_REGISTRY pointing at
        a fresh file holding `registry` (text), or at a file that does not exist if None."""
        reg_path = os.path.join(self.tmp, "registry-%d.reg" % len(self._programs))
        if registry is not None:
            with open(reg_path, "w", encoding="ascii", newline="\n") as f:
                f.write(registry)
        penv = dict(self.env, QT_QPA_PLATFORM="xcb", SETUP_REGISTRY=reg_path)
        if env:
            penv.update(env)
        log_path = os.path.join(self.tmp, "program-%d.log" % len(self._programs))
        with open(log_path, "wb") as out:
            proc = subprocess.Popen([binary] + list(args), env=penv, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        prog = Program(proc, log_path)
        prog.registry_path = reg_path
        self._programs.append(prog)
        log("started %s (pid %d)" % (os.path.basename(binary), proc.pid))
        return prog

    # -- windows

    def find_windows(self, title=None, pid=None):
        """Visible (mapped) windows, optionally by exact title and/or owning process."""
        # --all: every condition must hold (xdotool's default is any of them).
        args = ["search", "--all", "--onlyvisible"]
        if pid is not None:
            args += ["--pid", pid]
        if title is not None:
            args += ["--name", "^%s$" % re.escape(title)]
        elif pid is None:
            args += ["--name", ""]
        out = self.xdotool(*args, check=False)
        return [int(w) for w in out.split() if w.isdigit()]

    def wait_for_window(self, title, timeout=10, pid=None):
        wins = poll("window %r" % title, lambda: self.find_windows(title, pid), timeout)
        return wins[0]

    def window_title(self, win):
        return self.xdotool("getwindowname", win, check=False).rstrip("\n")

    def window_geometry(self, win):
        # xwininfo walks up to the window manager's frame; while the manager reframes or
        # unframes the window that frame can vanish under it (BadWindow on the frame's id).
        # Ask again for a moment; a window of ours that is really gone still fails.
        deadline = time.monotonic() + 1.0
        while True:
            try:
                info = self.run(["xwininfo", "-id", str(win)])
                break
            except HarnessError as e:
                if "Bad Window" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

        def field(name):
            m = re.search(r"^\s*%s:\s*(-?\d+)" % re.escape(name), info, re.M)
            if not m:
                raise HarnessError("xwininfo has no %r for %s:\n%s" % (name, win, info))
            return int(m.group(1))
        frame = (0, 0, 0, 0)
        ext = self.run(["xprop", "-id", str(win), "_NET_FRAME_EXTENTS"], check=False)
        m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", ext)
        if m:
            frame = tuple(int(v) for v in m.groups())
        return Geometry(field("Absolute upper-left X"), field("Absolute upper-left Y"),
                        field("Width"), field("Height"), frame)

    def window_state(self, win):
        return self.run(["xprop", "-id", str(win), "_NET_WM_STATE"], check=False)

    def is_maximized(self, win):
        state = self.window_state(win)
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def activate(self, win):
        self.xdotool("windowactivate", "--sync", win)

    def active_window(self):
        out = self.xdotool("getactivewindow", check=False).strip()
        return int(out) if out.isdigit() else None

    def focus_report(self, pid):
        """What holds the keyboard now, for a failure message: the window the manager calls
        active, the window the X server sends keys to, and the program's visible windows."""
        def named(win):
            return "%s %r" % (win, self.window_title(win)) if win else "none"
        focus = self.xdotool("getwindowfocus", "-f", check=False).strip()
        shown = ", ".join(named(w) for w in self.find_windows(pid=pid)) or "none"
        self.screenshot("focus-report")
        return ("active window %s, keyboard focus %s, the program's windows: %s"
                % (named(self.active_window()), named(int(focus)) if focus.isdigit() else focus,
                   shown))

    def is_viewable(self, win):
        """True while the window is mapped (and its parents are); False once it is unmapped
        or destroyed."""
        info = self.run(["xwininfo", "-id", str(win)], check=False)
        return "Map State: IsViewable" in info

    def wait_unmapped(self, win, what, timeout=5):
        poll("%s to close" % what, lambda: not self.is_viewable(win), timeout)

    def dismiss(self, win, what, keys=("Escape",), timeout=5, focus_to=None):
        """Closes a window from the keyboard: activate it, press the keys, wait until it is
        unmapped, and, given focus_to, until that window has the focus (the program hands
        it the keyboard, against the window manager's own choice if need be)."""
        self.activate(win)
        try:
            poll("%s to have the focus" % what, lambda: self.active_window() == win, timeout)
        except HarnessError as e:
            pid = self.xdotool("getwindowpid", win, check=False).strip()
            raise HarnessError("%s (%s); %s" % (e, win, self.focus_report(pid)))
        self.key(*keys)
        self.wait_unmapped(win, what, timeout)
        if focus_to is not None:
            try:
                poll("the focus to go to %s after %s closed" % (focus_to, what),
                     lambda: self.active_window() == focus_to, timeout)
            except HarnessError as e:
                pid = self.xdotool("getwindowpid", focus_to, check=False).strip()
                raise HarnessError("%s; %s" % (e, self.focus_report(pid)))

    # -- input

    def mouse_move(self, x, y):
        self.xdotool("mousemove", "--sync", x, y)

    def pointer_position(self):
        out = self.xdotool("getmouselocation", "--shell")
        pos = dict(line.split("=", 1) for line in out.split() if "=" in line)
        try:
            return int(pos["X"]), int(pos["Y"])
        except (KeyError, ValueError):
            raise HarnessError("xdotool getmouselocation said %r" % out)

    def move_pointer(self, x, y):
        """mouse_move that also works when the pointer is already there (xdotool's --sync
        would wait for a motion that never comes)."""
        if self.pointer_position() != (x, y):
            self.mouse_move(x, y)

    def click(self, button=1):
        self.xdotool("click", button)

    def key(self, *keys):
        self.xdotool("key", "--delay", 30, *keys)

    def type_text(self, text):
        self.xdotool("type", "--delay", 20, "--", text)

    # -- pictures

    def screenshot(self, name=None):
        """The whole screen as an Image; kept as <artifact dir>/<name>.png when there is one."""
        png = subprocess.run(["import", "-window", "root", "png:-"], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if png.returncode != 0 or not png.stdout:
            raise HarnessError("import failed: %s" % png.stderr.decode(errors="replace"))
        ppm = subprocess.run(["convert", "png:-", "ppm:-"], input=png.stdout,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if ppm.returncode != 0:
            raise HarnessError("convert failed: %s" % ppm.stderr.decode(errors="replace"))
        img = parse_pnm(ppm.stdout)
        self._shots += 1
        if name and self.artifact_dir:
            os.makedirs(self.artifact_dir, exist_ok=True)
            path = os.path.join(self.artifact_dir, "%s.png" % name)
            with open(path, "wb") as f:
                f.write(png.stdout)
        return img


def exit_with_file_menu(desk, app, main_win, screenshot=None, timeout=5):
    """Ends the program as a user would from the keyboard: focus the main window, Alt+F opens
    the File menu, E picks Exit; the program must then exit with code 0."""
    desk.activate(main_win)
    poll("the main window to have the focus", lambda: desk.active_window() == main_win, timeout)
    before = set(desk.find_windows(pid=app.pid))

    def menu_open():
        if not app.running():
            raise HarnessError("program exited (code %s) before the File menu opened"
                               % app.proc.returncode)
        return set(desk.find_windows(pid=app.pid)) - before
    desk.key("alt+f")
    try:
        poll("the File menu to open", menu_open, timeout)
    except HarnessError as e:
        raise HarnessError("%s; %s" % (e, desk.focus_report(app.pid)))
    if screenshot:
        desk.screenshot(screenshot)
    desk.key("e")
    code = app.wait(timeout)
    if code != 0:
        raise HarnessError("program exited with code %d after File > Exit" % code)
    log("File > Exit ended the program with code 0")


def main(journey):
    """Runs journey(argv) as a script: exit 0 on success, 1 with the reason on failure."""
    def stop(signum, _frame):
        # ctest's timeout: unwind so the Desktop still kills what it started.
        raise HarnessError("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        journey(sys.argv[1:])
    except HarnessError as e:
        log("FAILED:", e)
        return 1
    log("passed")
    return 0
