#!/usr/bin/env python3
"""setup says on stderr, once, what is wrong with the registry file it was given.

    setup_messages_test.py SETUP

Runs the real program (Qt's offscreen platform) with SETUP_REGISTRY naming a file that is
missing, a FIFO, a device, a folder, a loop of links, unreadable, too large or not a registry,
and waits for its one line about it. A FIFO or device must not stop it: the line comes all the
same. Needs root for the unreadable case (run as uid 65534 through setpriv); skipped otherwise.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

NOBODY = 65534


def wait_for_line(proc, log, deadline):
    """The stderr lines about the registry once one has come; None if none came in time."""
    while time.monotonic() < deadline:
        with open(log, errors="replace") as f:
            lines = [l for l in f.read().splitlines() if l.startswith("setup: registry file")]
        if lines:
            return lines
        if proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def main():
    setup = os.path.abspath(sys.argv[1])
    root = os.geteuid() == 0
    tmp = tempfile.mkdtemp(prefix="setup-messages-")
    os.chmod(tmp, 0o755)
    try:
        fifo = os.path.join(tmp, "fifo.reg")
        os.mkfifo(fifo)
        folder = os.path.join(tmp, "folder.reg")
        os.mkdir(folder)
        loop = os.path.join(tmp, "loop.reg")
        os.symlink("loop.reg", loop)
        huge = os.path.join(tmp, "huge.reg")
        with open(huge, "wb") as f:
            f.write(b"REGEDIT4\r\n")
            f.truncate((256 << 20) + 1)
        text = os.path.join(tmp, "text.reg")
        with open(text, "w") as f:
            f.write("just some text\n")
        secret = os.path.join(tmp, "secret.reg")
        with open(secret, "w") as f:
            f.write("REGEDIT4\r\n")
        os.chmod(secret, 0o600)
        cases = [
            (os.path.join(tmp, "nofolder", "registry.reg"), "no such file; slotscan fills it", "root"),
            (os.path.join(tmp, "new.reg"), "no such file; slotscan fills it", "root"),
            (fifo, "a FIFO, not a regular file", "root"),
            ("/dev/zero", "a device, not a regular file", "root"),
            (folder, "a folder, not a file", "root"),
            (loop, "a loop of symbolic links", "root"),
            (huge, "larger than 256 MiB", "root"),
            (text, "not a registry file", "root"),
            (secret, "Permission denied", "nobody"),
        ]
        failures = 0
        for path, says, user in cases:
            if user == "nobody" and not root:
                print("skipped (needs root to act as another user): %s" % path)
                continue
            home = tempfile.mkdtemp(dir=tmp)
            os.chmod(home, 0o777)
            env = dict(os.environ, SETUP_REGISTRY=path, QT_QPA_PLATFORM="offscreen", HOME=home,
                       XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home)
            cmd = [setup]
            if user == "nobody":
                cmd = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + cmd
            log = os.path.join(home, "stderr")
            with open(log, "w") as err:
                proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=err, start_new_session=True)
            lines = wait_for_line(proc, log, time.monotonic() + 60)
            time.sleep(0.5)  # any second line would come right after the first
            with open(log, errors="replace") as f:
                lines = [l for l in f.read().splitlines() if l.startswith("setup: registry file")] if lines else None
            running = proc.poll() is None
            if running:
                os.killpg(proc.pid, 9)
            proc.wait()
            expected = "setup: registry file %s: %s" % (path, says)
            ok = running and lines is not None and len(lines) == 1 and lines[0].startswith(expected)
            print("%s %s" % ("ok  " if ok else "FAIL", expected))
            if not ok:
                failures += 1
                print("      still running: %s; lines: %r" % (running, lines))
        print("%d failed" % failures)
        return 1 if failures else 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
