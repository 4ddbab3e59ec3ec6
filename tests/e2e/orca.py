"""Debian's Orca screen reader for the journeys: started on the test's display and D-Bus
session, speaking through speech-dispatcher into a null ALSA device, with what it says read
back from its debug log.

Orca keeps its debug file in Python's default block buffering until it exits; a copy of
/usr/bin/orca that opens the file line-buffered lets the journey read each spoken line as it
comes. Without PulseAudio, speech-dispatcher's default output stalls; a per-HOME copy of its
configuration sends it to ALSA, whose default device (~/.asoundrc) is the null device.
"""

import os
import re
import shutil
import signal
import subprocess
import time

import harness
from harness import HarnessError, log

ORCA = "/usr/bin/orca"
SYSTEM_PYTHON = "/usr/bin/python3"
_OPEN_LOG = "debug.debugFile = open(args.debug_file, 'w')"
_SPOKEN = re.compile(r"SPEECH OUTPUT: '")
# Orca appends the voice or the speech state to the line: "'Screen reader on.'{'established': False}",
# "'8X'[{'established': False}]".
_VOICE_TAIL = re.compile(r"'\s*(?:\{.*\}|\[.*\])?\s*$")


def missing():
    """What this machine lacks for Orca (Debian packages), or an empty list."""
    lacks = []
    if not os.access(ORCA, os.X_OK):
        lacks.append("orca")
    if shutil.which("speech-dispatcher") is None or not os.path.isdir("/etc/speech-dispatcher"):
        lacks.append("speech-dispatcher")
    if os.access(SYSTEM_PYTHON, os.X_OK) and subprocess.run(
            [SYSTEM_PYTHON, "-c", "import speechd, pyatspi"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode != 0:
        lacks.append("python3-speechd")
    if not lacks:
        with open(ORCA, encoding="utf-8") as f:
            if _OPEN_LOG not in f.read():
                lacks.append("an orca whose debug file can be opened line-buffered")
    return lacks


def parse_spoken(text):
    """The spoken utterances of an Orca debug log, in order."""
    out = []
    for line in text.splitlines():
        m = _SPOKEN.search(line)
        if not m:
            continue
        said = line[m.end():]
        tail = _VOICE_TAIL.search(said)
        said = said[:tail.start()] if tail else said.rstrip("'")
        out.append(said)
    return out


class Orca:
    """A running Orca. Use as a context manager inside the journey's D-Bus session."""

    def __init__(self, desk):
        self.desk = desk
        self.dir = os.path.join(desk.tmp, "orca")
        self.log_path = os.path.join(self.dir, "debug.log")
        self.proc = None
        self.env = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            log("Orca said, last:\n  " + "\n  ".join(self.spoken()[-40:]))
        self.close()
        return False

    def _prepare(self):
        os.makedirs(self.dir, exist_ok=True)
        home = self.desk.env["HOME"]
        config = self.desk.env.get("XDG_CONFIG_HOME", os.path.join(home, ".config"))
        speechd = os.path.join(config, "speech-dispatcher")
        if not os.path.isdir(speechd):
            shutil.copytree("/etc/speech-dispatcher", speechd, symlinks=True)
        conf = os.path.join(speechd, "speechd.conf")
        with open(conf, encoding="utf-8") as f:
            text = f.read()
        with open(conf, "w", encoding="utf-8") as f:
            f.write(re.sub(r'(?m)^\s*#?\s*AudioOutputMethod .*$', 'AudioOutputMethod "alsa"', text))
        with open(os.path.join(home, ".asoundrc"), "w", encoding="ascii") as f:
            f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n")
        script = os.path.join(self.dir, "orca")
        with open(ORCA, encoding="utf-8") as f:
            source = f.read()
        with open(script, "w", encoding="utf-8") as f:
            f.write(source.replace(_OPEN_LOG, _OPEN_LOG[:-1] + ", buffering=1)"))
        prefs = os.path.join(self.dir, "prefs")
        os.makedirs(prefs, exist_ok=True)
        return script, prefs

    def start(self):
        script, prefs = self._prepare()
        self.env = dict(self.desk.env, DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"],
                        GDK_BACKEND="x11")
        out = open(os.path.join(self.dir, "output.log"), "wb")
        self.proc = subprocess.Popen(
            [SYSTEM_PYTHON, script, "--debug", "--debug-file", self.log_path, "-u", prefs,
             # No braille display, no window of Orca's own, no echo of every key pressed.
             "--disable", "braille,braille-monitor,key-echo,main-window,splash-window"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            start_new_session=True)
        out.close()

        def ready():
            if self.proc.poll() is not None:
                raise HarnessError("orca exited with %s: %s" % (self.proc.returncode, self.output()))
            return "Screen reader on." in self.spoken()
        harness.poll("Orca to say it is on", ready, 60)
        log("orca started (pid %d)" % self.proc.pid)

    def output(self):
        try:
            with open(os.path.join(self.dir, "output.log"), "rb") as f:
                return f.read().decode(errors="replace")[-3000:]
        except OSError:
            return ""

    def close(self):
        if self.proc is not None:
            harness._kill_group(self.proc)
            self.proc = None
        # Orca's own log and output stay beside the screenshots for a look after a failed run.
        if self.desk.artifact_dir and os.path.isdir(self.dir):
            os.makedirs(self.desk.artifact_dir, exist_ok=True)
            for name in ("debug.log", "output.log"):
                if os.path.exists(os.path.join(self.dir, name)):
                    shutil.copy(os.path.join(self.dir, name),
                                os.path.join(self.desk.artifact_dir, "orca-" + name))
        # The speech server that Orca started for itself lives on its own; end it by its pid.
        runtime = self.desk.env.get("XDG_RUNTIME_DIR", "")
        pidfile = os.path.join(runtime, "speech-dispatcher", "pid", "speech-dispatcher.pid")
        try:
            with open(pidfile, encoding="ascii") as f:
                pid = int(f.read().strip())
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            pass

    # -- what Orca said

    def spoken(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return parse_spoken(f.read())
        except OSError:
            return []

    def mark(self):
        return len(self.spoken())

    def since(self, mark):
        return self.spoken()[mark:]

    def wait_said(self, mark, what, pattern, timeout=15):
        """Waits until Orca spoke a line matching the regular expression `pattern` after `mark`;
        returns every line spoken since the mark."""
        rx = re.compile(pattern)
        try:
            harness.poll(what, lambda: any(rx.search(s) for s in self.since(mark)), timeout)
        except HarnessError:
            raise HarnessError("%s: Orca never said /%s/; it said %s"
                               % (what, pattern, self.since(mark)))
        return self.since(mark)

    def settle(self, mark, quiet=1.0, timeout=10):
        """Waits until Orca has said nothing new for `quiet` seconds; returns the lines since
        the mark."""
        deadline = time.monotonic() + timeout
        last, count = time.monotonic(), len(self.since(mark))
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = len(self.since(mark))
            if now != count:
                last, count = time.monotonic(), now
            elif time.monotonic() - last >= quiet:
                break
        return self.since(mark)
