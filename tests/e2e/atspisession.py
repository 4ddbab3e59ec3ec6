"""The private D-Bus session that the accessibility journeys run in.

A journey script calls enter() first thing: outside the session it runs itself again inside
`dbus-run-session` with an interpreter that can import pyatspi (or exits 77, skipped, naming
what the machine lacks); inside it returns at once. Nothing here imports pyatspi, so a script
can call it before its own imports."""

import os
import shutil
import subprocess
import sys

SKIP = 77
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def python_with_pyatspi(candidates=(sys.executable, "/usr/bin/python3")):
    """The first of `candidates` that can import pyatspi (Debian's own python3 carries it)."""
    for python in dict.fromkeys(candidates):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import pyatspi"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            return python
    return None


def enter(script, marker, what, packages, missing=(), pythons=(sys.executable, "/usr/bin/python3")):
    """Runs `script` again inside the session; returns only when it is already there.
    `marker` names the environment variable that says so, `what` and `packages` word the skip
    message, `missing` is what the caller found lacking already."""
    if os.environ.get(marker):
        return
    missing = list(missing)
    if shutil.which("dbus-run-session") is None:
        missing.append("dbus-run-session")
    if not os.access(LAUNCHER, os.X_OK):
        missing.append(LAUNCHER)
    python = python_with_pyatspi(pythons)
    if python is None:
        missing.append("python3-pyatspi (import pyatspi)")
    if missing:
        print("SKIPPED: %s needs %s (Debian packages %s)" % (what, ", ".join(missing), packages),
              flush=True)
        sys.exit(SKIP)
    env = dict(os.environ, **{marker: "1"})
    os.execvpe("dbus-run-session", ["dbus-run-session", "--", python, os.path.abspath(script)]
               + sys.argv[1:], env)
