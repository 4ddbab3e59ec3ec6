#!/usr/bin/env python3
"""slotscan --watch --json against the kernel's own 8250 driver, in one boot of the cabinet.

QEMU's cards are not of the family, so the guest's slotscan reads a small fake sysfs tree
that names a card whose COM-A.. are the kernel's ttyS4..; everything else is real: the
counters and lines from the driver's /proc/tty/driver/serial, the holders from /proc.

  - bytes sent through a looped port (ttyS4, looped by the wire) show in its received rate
    within two samples of being sent, and its totals move by exactly those bytes
  - the lines follow: a helper puts ttyS7's UART into its own loopback mode and raises and
    drops RTS and DTR one step at a time; CTS and DSR, read back from the modem status
    register as the far end's lines, follow in the samples of each step. (QEMU's TCP
    chardevs carry bytes only and hold CTS, DSR and CD up, so the wire itself cannot move
    the far end's lines: the UART's loopback stands in for a plug that loops them.)
  - the helper holding ttyS7 is named as its holder while it runs, and not after
  - no file descriptor of the watcher ever points at a tty: its /proc/PID/fd is listed every
    50 ms for the whole run
  - SIGTERM ends it with status 0

Usage: watch_test.py <work folder> <slotscan>
Exits 77 (skipped) when QEMU, Debian's kernel or a C compiler for the helper cannot be had.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

import cabinet
import guest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fakesys  # noqa: E402

INTERVAL = 0.5
SIZE = 2000
STEP = 2.0  # seconds each state of the lines is held
# (RTS, DTR) in the order the helper sets them
STEPS = [(1, 1), (0, 1), (0, 0), (1, 0), (1, 1)]

# Sets TIOCM_LOOP on the port and walks RTS and DTR through the steps, printing the uptime
# at each; then clears the loopback and closes the port.
HELPER = r"""
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#ifndef TIOCM_LOOP
#define TIOCM_LOOP 0x8000 /* the kernel's, which glibc's headers leave out */
#endif

static double uptime(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    int loop = TIOCM_LOOP;
    if (ioctl(fd, TIOCMBIS, &loop) != 0) {
        perror("TIOCMBIS TIOCM_LOOP");
        return 1;
    }
    double hold = atof(argv[2]);
    for (int i = 3; i < argc; ++i) {
        int rts = argv[i][0] == '1', dtr = argv[i][1] == '1';
        int on = (rts ? TIOCM_RTS : 0) | (dtr ? TIOCM_DTR : 0);
        int off = (rts ? 0 : TIOCM_RTS) | (dtr ? 0 : TIOCM_DTR);
        if ((on && ioctl(fd, TIOCMBIS, &on) != 0) || (off && ioctl(fd, TIOCMBIC, &off) != 0)) {
            perror("TIOCMBIS");
            return 1;
        }
        printf("step %.3f %d %d\n", uptime(), rts, dtr);
        fflush(stdout);
        usleep((useconds_t)(hold * 1e6));
    }
    ioctl(fd, TIOCMBIC, &loop);
    close(fd);
    printf("closed %.3f\n", uptime());
    return 0;
}
"""

CASE = r"""
export SETUP_SYSFS_ROOT=/fake/sys SETUP_DEV_ROOT=/dev SETUP_PROC_ROOT=/proc
up() {{ cut -d' ' -f1 /proc/uptime; }}
slotscan --watch --json --interval {interval} > /tmp/w.jsonl 2>/tmp/w.err &
w=$!
( while kill -0 $w 2>/dev/null; do
      for f in /proc/$w/fd/*; do readlink $f; done >> /tmp/fds 2>/dev/null
      usleep 50000
  done ) &
lister=$!
sleep 2
exec 4<>/dev/ttyS4
stty -F /dev/ttyS4 raw -echo 115200 || exit 10
echo "send $(up)"
head -c {size} /data/a >&4
timeout 30 head -c {size} <&4 > /tmp/rx4
echo "received $(wc -c < /tmp/rx4) $(up)"
sleep 2
exec 4>&-
modemlines /dev/ttyS7 {step} {steps}
sleep 5
kill -TERM $w; wait $w; echo "watch exit $?"
wait $lister
echo "fds $(sort -u /tmp/fds | tr '\n' ' ')"
sed 's/^/stderr /' /tmp/w.err
sed 's/^/json /' /tmp/w.jsonl
"""


def build_helper(work):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        cabinet.skip("no C compiler for the guest's line helper")
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        source = os.path.join(tmp, "modemlines.c")
        with open(source, "w") as f:
            f.write(HELPER)
        target = os.path.join(work, "watch-modemlines")
        p = subprocess.run([cc, "-static", "-O1", "-o", target, source], capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            cabinet.skip("the line helper does not build statically: " + p.stderr.strip()[-300:])
    return target


def parse(run):
    marks, docs, fds, status, stderr = {}, [], [], None, []
    for line in run.out.splitlines():
        word, _, rest = line.partition(" ")
        if word == "json":
            try:
                docs.append(json.loads(rest))
            except ValueError:
                docs.append({"unreadable": rest[:200]})
        elif word == "step":
            marks.setdefault("steps", []).append((float(rest.split()[0]), tuple(int(x) for x in rest.split()[1:])))
        elif word in ("send", "closed"):
            marks[word] = float(rest.split()[0])
        elif word == "received":
            marks["received"] = (int(rest.split()[0]), float(rest.split()[1]))
        elif word == "fds":
            fds = rest.split()
        elif line.startswith("watch exit "):
            status = int(line.split()[2])
        elif word == "stderr":
            stderr.append(rest)
    return marks, docs, fds, status, stderr


def port(doc, letter):
    return next((p for p in doc.get("ports", []) if p.get("letter") == letter), {})


def main():
    work, slotscan = sys.argv[1], sys.argv[2]
    qt = guest.qt_libraries(slotscan)
    if qt:
        cabinet.skip("slotscan loads %s; the guest carries no Qt" % " ".join(qt))
    helper = build_helper(work)
    image = cabinet.image(work, "watch")
    image.add_program(slotscan, "slotscan")
    image.add_program(helper, "modemlines")
    rng = random.Random(7)
    image.add_file("data/a", bytes(rng.randrange(256) for _ in range(SIZE)))
    # A card of the family whose eight ports are the kernel's ttyS4..ttyS11, at the addresses
    # the fake tree gives them; only the slots matter here.
    tree = fakesys.Tree(os.path.join(image.root, "fake"))
    tree.claimed_card("0000:03:00.0", 0xE801, 17, "new", 4)
    case = CASE.format(interval=INTERVAL, size=SIZE, step=STEP,
                       steps=" ".join("%d%d" % s for s in STEPS))
    runs = cabinet.boot(work, "watch", image, [("watch", case, 240)]).cases
    run = runs["watch"]
    checks = cabinet.Checks()
    marks, docs, fds, status, stderr = parse(run)
    checks.equal("the case ran, the watch ended by SIGTERM with status 0, nothing on stderr",
                 (run.rc, status, stderr), (0, 0, []))
    checks.true("samples taken, every line JSON", len(docs) > 10 and all("ports" in d for d in docs),
                "%d lines" % len(docs))
    if not docs or "send" not in marks or "received" not in marks:
        return checks.exit()

    checks.equal("the loopback carried the bytes", marks["received"][0], SIZE)
    checks.true("no descriptor of the watcher ever points at a tty",
                fds and not any(f.startswith("/dev/tty") or f.startswith("/dev/pts") or f == "/dev/console"
                                for f in fds), " ".join(fds))

    # Bytes: the first two samples at or after the send show the received rate, and the totals
    # moved by exactly the bytes.
    send = marks["send"]
    after = [d for d in docs if d.get("monotonic", 0) >= send]
    before = [d for d in docs if d.get("monotonic", 0) < send]
    rates = [port(d, "COM-A").get("rx_per_s") for d in after[:2]]
    checks.true("COM-A (ttyS4): the received rate within two samples of the send",
                any(r and r > 0 for r in rates), "rates %r" % rates)
    if before and after:
        moved = (port(after[-1], "COM-A").get("rx", 0) - port(before[-1], "COM-A").get("rx", 0),
                 port(after[-1], "COM-A").get("tx", 0) - port(before[-1], "COM-A").get("tx", 0))
        checks.equal("COM-A: the totals moved by exactly the bytes sent and received", moved, (SIZE, SIZE))
    checks.true("no rate ever negative", all((p.get("rx_per_s") or 0) >= 0 and (p.get("tx_per_s") or 0) >= 0
                                             for d in docs for p in d.get("ports", [])))
    checks.equal("ports the kernel has no UART for are not counted",
                 [port(docs[-1], "COM-%s" % c).get("counted") for c in "ABCDEFGH"],
                 [True] * 6 + [False] * 2)

    # Lines: in each step's samples (after the first half interval), CTS and DSR as RTS and DTR.
    steps = marks.get("steps", [])
    checks.equal("the helper walked every step", [s for _, s in steps], STEPS)
    seen = []
    for at, (rts, dtr) in steps:
        inside = [d for d in docs if at + INTERVAL * 0.5 <= d.get("monotonic", 0) <= at + STEP - INTERVAL * 0.5]
        seen.append(sorted({tuple(int(bool((port(d, "COM-D").get("lines") or {}).get(k)))
                                  for k in ("RTS", "DTR", "CTS", "DSR")) for d in inside}))
    checks.equal("COM-D (ttyS7): CTS and DSR follow RTS and DTR at every step", seen,
                 [[(rts, dtr, rts, dtr)] for rts, dtr in STEPS])
    # The look for holders comes at most once a second (further apart where it is slow).
    if steps and "closed" in marks:
        during = [d for d in docs if steps[0][0] <= d.get("monotonic", 0) <= marks["closed"]]
        names = {h.get("name") for d in during for h in port(d, "COM-D").get("holders", [])}
        checks.equal("COM-D: the helper named as its holder while it holds the port", names, {"modemlines"})
        checks.equal("COM-D: no holder in the last sample, seconds after the helper closed the port",
                     port(docs[-1], "COM-D").get("holders"), [])
    return checks.exit()


if __name__ == "__main__":
    sys.exit(main())
