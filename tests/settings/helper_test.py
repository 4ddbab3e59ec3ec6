#!/usr/bin/env python3
"""octa-setup-port as udev runs it: a slot name it does not trust is refused (usage, exit 2)
before anything is read or changed; on a machine that keeps no settings it does nothing and
exits 0 at once."""

import os
import subprocess
import sys
import time

HELPER = sys.argv[1]
SETTINGS = "/etc/octa-setup/ports.conf"

failures = []


def run(args):
    return subprocess.run([HELPER] + args, capture_output=True, text=True, timeout=30)


for args in (["../x"], ["ttyS"], ["ttyS12345"], ["tty0"], ["ttyS1a"], ["ttyS-1"], ["/dev/ttyS4"],
             ["ttyS4/../../x"], [" ttyS4"], ["ttyS4", "ttyS5"], [], ["--al"], ["--all", "ttyS4"], [""]):
    r = run(args)
    if r.returncode != 2 or "usage: octa-setup-port" not in r.stderr or r.stdout:
        failures.append("%r: exit %d, stderr %r" % (args, r.returncode, r.stderr))

# Only where this machine keeps no settings: the helper then must not touch anything, and
# that is what is checked (with settings kept it would apply them to the real ports).
if not os.path.exists(SETTINGS):
    for args in (["ttyS4"], ["ttyS0"], ["ttyS1234"], ["--all"]):
        start = time.monotonic()
        r = run(args)
        took = time.monotonic() - start
        if r.returncode != 0 or r.stderr or r.stdout:
            failures.append("%r with nothing kept: exit %d, stderr %r" % (args, r.returncode, r.stderr))
        if took > 5:
            failures.append("%r with nothing kept took %.1f s" % (args, took))

for f in failures:
    print("FAIL:", f)
print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
sys.exit(1 if failures else 0)
