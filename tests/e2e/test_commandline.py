#!/usr/bin/env python3
"""Journey: setup's command line and its start without a display, run where no display
exists at all (no DISPLAY, no WAYLAND_DISPLAY, an empty runtime folder).

--help and --version answer on stdout without a display; a wrong option or argument is an
error on stderr with exit 1, the usual GNU way; with nothing to show on, setup says so in
one line and exits 1 instead of aborting in Qt.

Usage: test_commandline.py <setup binary> <source dir> <board.jpg>
"""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402

NO_DISPLAY = "setup: no display found"
TRY_HELP = "Try 'setup --help' for more information."


def project_version(source_dir):
    with open(os.path.join(source_dir, "CMakeLists.txt")) as f:
        m = re.search(r"project\(\s*setup\s+VERSION\s+([0-9.]+)", f.read())
    if not m:
        raise HarnessError("no project version in CMakeLists.txt")
    return m.group(1)


def journey(argv):
    if len(argv) != 3:
        raise HarnessError("usage: test_commandline.py <setup binary> <source dir> <board.jpg>")
    binary, source_dir = argv[0], argv[1]
    version = project_version(source_dir)
    with tempfile.TemporaryDirectory(prefix="setup-cli-") as tmp:
        runtime = os.path.join(tmp, "runtime")
        os.mkdir(runtime, 0o700)
        bare = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp,
                "XDG_RUNTIME_DIR": runtime, "LANG": "C.UTF-8",
                "SETUP_REGISTRY": os.path.join(tmp, "registry.reg")}
        dead_x = harness.unused_x_display()
        # args, extra environment, exit code, stdout pattern, stderr lines (None: any)
        cases = [
            (["--help"], {}, 0, r"\AUsage: setup \[OPTION\]\.\.\.\n(.*\n)*.*--version", []),
            # The registry file's whole search order, as the scanner writes it.
            (["--help"], {}, 0, r"\$SETUP_REGISTRY if set, else /var/lib/setup/registry\.reg, "
                                r"else \(when that does not\nexist\) \$\{XDG_STATE_HOME:-\$HOME"
                                r"/\.local/state\}/octa-setup/registry\.reg\.", []),
            (["--version"], {}, 0, r"\Asetup %s\n" % re.escape(version), []),
            # Qt's own options pass, the first of ours answers.
            (["-platform", "offscreen", "--version"], {}, 0, r"\Asetup ", []),
            (["--bogus"], {}, 1, r"\A\Z", ["setup: unrecognized option '--bogus'", TRY_HELP]),
            (["-x"], {}, 1, r"\A\Z", ["setup: unrecognized option '-x'", TRY_HELP]),
            (["extra"], {}, 1, r"\A\Z", ["setup: unexpected argument 'extra'", TRY_HELP]),
            (["--", "--help"], {}, 1, r"\A\Z", ["setup: unexpected argument '--help'", TRY_HELP]),
            (["-platform"], {}, 1, r"\A\Z",
             ["setup: option '-platform' requires an argument", TRY_HELP]),
            # No display: one line, exit 1, whatever names the missing display server.
            ([], {}, 1, r"\A\Z", [NO_DISPLAY]),
            (["--"], {}, 1, r"\A\Z", [NO_DISPLAY]),
            ([], {"DISPLAY": dead_x}, 1, r"\A\Z", [NO_DISPLAY]),
            ([], {"WAYLAND_DISPLAY": "wayland-setup-none"}, 1, r"\A\Z", [NO_DISPLAY]),
            ([], {"QT_QPA_PLATFORM": "xcb"}, 1, r"\A\Z", [NO_DISPLAY]),
            (["-platform", "wayland;xcb"], {}, 1, r"\A\Z", [NO_DISPLAY]),
            (["-display", dead_x], {"QT_QPA_PLATFORM": "xcb"}, 1, r"\A\Z", [NO_DISPLAY]),
        ]
        failures = []
        for args, extra, want_code, want_out, want_err in cases:
            env = dict(bare, **extra)
            try:
                run = subprocess.run([binary] + args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            except subprocess.TimeoutExpired:
                failures.append("%s %s: still running after 30 s (a window opened?)"
                                % (args, extra))
                continue
            out = run.stdout.decode(errors="replace")
            err_lines = run.stderr.decode(errors="replace").splitlines()
            # The no-display line goes on to say why; the rest must be exact.
            err_ok = len(err_lines) == len(want_err) and all(
                got == want or (want == NO_DISPLAY and got.startswith(want + " "))
                for got, want in zip(err_lines, want_err))
            problems = []
            if run.returncode != want_code:
                problems.append("exit %d, want %d" % (run.returncode, want_code))
            if not re.search(want_out, out):
                problems.append("stdout %r does not match %r" % (out[:300], want_out))
            if not err_ok:
                problems.append("stderr %r, want %r" % (err_lines, want_err))
            label = "%s %s" % (" ".join(args) or "(no arguments)", extra or "")
            if problems:
                failures.append("%s: %s" % (label, "; ".join(problems)))
            else:
                log("ok: %s -> exit %d" % (label, run.returncode))
        if failures:
            raise HarnessError("\n  ".join(["%d of %d cases failed:" % (len(failures), len(cases))]
                                           + failures))


if __name__ == "__main__":
    sys.exit(harness.main(journey))
