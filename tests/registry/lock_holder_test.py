#!/usr/bin/env python3
"""Journey: setup starts while another writer holds the registry's lock, then slotscan waits
for it.

The registry file is a whole-machine export that lacks our key, so setup would like to create
it. A writer (this script) holds the lock on the file's folder. setup must show its windows
anyway, the installed-cards window saying no card was found, and leave the file alone (no key
is created behind the writer's back, and no temporary file is left). slotscan, a writer
itself, waits for the lock instead: it has not touched the file while the lock is held, and
stores the scan once the lock is released.

Usage: lock_holder_test.py <setup binary> <slotscan binary> <source dir>
"""

import fcntl
import os
import subprocess
import sys
import time

SOURCE = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(os.path.abspath(SOURCE), "tests", "e2e"))
import harness  # noqa: E402
from harness import HarnessError, log  # noqa: E402

CARDS_TITLE = "OCTA-422(485) Cards installed"


def export(keys):
    parts = ["REGEDIT4\r\n\r\n"]
    for k in range(keys):
        parts.append("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor%03d\\Product%06d]\r\n\"Version\"=dword:%08x\r\n\r\n"
                     % (k % 997, k, k))
    return "".join(parts).encode("ascii")


def journey(argv):
    setup, slotscan = os.path.abspath(argv[0]), os.path.abspath(argv[1])
    with harness.Desktop() as desk:
        folder = os.path.join(desk.tmp, "machine")
        os.mkdir(folder)
        registry = os.path.join(folder, "registry.reg")
        original = export(20000)
        with open(registry, "wb") as f:
            f.write(original)
        dump = os.path.join(desk.tmp, "lspci.txt")
        with open(dump, "w") as f:
            f.write("00:00.0 Serial controller: card\n" + "".join(
                "%02x: %s\n" % (o, " ".join("%02x" % ((o + j) & 0xFF) for j in range(16))) for o in range(0, 64, 16)))

        lock = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(lock, fcntl.LOCK_EX)
        log("holding the registry's write lock")
        app = desk.start_program(setup, env={"SETUP_REGISTRY": registry})
        cards = desk.wait_for_window(CARDS_TITLE, timeout=60, pid=app.pid)
        desk.wait_for_window("Help", timeout=60, pid=app.pid)
        log("setup shows its windows while the lock is held")
        desk.screenshot("windows-while-locked")
        if open(registry, "rb").read() != original:
            raise HarnessError("setup changed the file while another writer held the lock")
        if sorted(os.listdir(folder)) != ["registry.reg"]:
            raise HarnessError("setup left files beside the registry: %s" % os.listdir(folder))
        if "setup: registry file" in app.output():
            raise HarnessError("a held lock is nothing wrong with the file: %r" % app.output())

        scan = subprocess.Popen([slotscan, "--lspci", dump, "--registry", registry], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        # Whenever we look while the lock is held, slotscan has not written.
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            if scan.poll() is not None:
                raise HarnessError("slotscan did not wait for the lock: exit %d, %s" % (scan.returncode, scan.stderr.read()))
            if open(registry, "rb").read() != original:
                raise HarnessError("slotscan wrote while the lock was held")
            time.sleep(0.05)
        os.close(lock)
        log("lock released")
        out, err = scan.communicate(timeout=60)
        if scan.returncode != 0:
            raise HarnessError("slotscan failed after the lock was released: %d %s" % (scan.returncode, err))
        after = open(registry, "rb").read()
        if not after.startswith(original) or b"\"NumDevices\"=dword:00000001" not in after:
            raise HarnessError("slotscan's scan is not stored after the export")
        if not desk.is_viewable(cards):
            raise HarnessError("the installed-cards window went away")
        app_win = desk.find_windows(pid=app.pid)
        log("setup still has %d windows; slotscan stored its scan once the lock was free" % len(app_win))


if __name__ == "__main__":
    sys.exit(harness.main(journey))
