#!/usr/bin/env python3
"""What watching costs: slotscan --watch --json over eight cards (64 ports) on a fake tree
whose /proc/tty/driver/serial counters rise while it runs.

  CPU       one sample a second for SECONDS (60): the watcher's own CPU time (user + system,
            /proc/PID/stat) over the wall time, at most 1 % of one core
  memory    the shortest interval (0.1 s) for SECONDS: the peak resident size (VmHWM) after
            SECONDS against after 10 s; the history is allocated whole at the start, so it
            must not grow

The look for holders walks this machine's own processes: the fake /proc holds the serial
file and a link to every process of the real one, and every port's node is a link to a pty
this bench holds (one holder for every port), so that each walk reads every process's open
files.

Usage: watch_bench.py <slotscan> [<rows file>]   (rows: "what|figure|target|ok?" lines)
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import fakesys  # noqa: E402

SECONDS = float(os.environ.get("WATCH_SECONDS", "60"))
CARDS = 8
TARGET_CPU = 1.0  # percent of one core
TARGET_GROWTH_KIB = 256
TICK = os.sysconf("SC_CLK_TCK")


def build(base, pty):
    tree = fakesys.Tree(base)
    for c in range(CARDS):
        tree.claimed_card("0000:%02x:00.0" % (3 + c), 0xE001 + 0x40 * c, 16 + c, "new", 4 + 8 * c)
    for n in range(4, 4 + 8 * CARDS):
        node = os.path.join(tree.dev, "ttyS%d" % n)
        os.remove(node)
        os.symlink(pty, node)
    proc = os.path.join(base, "proc")
    os.makedirs(os.path.join(proc, "tty", "driver"))
    for pid in filter(str.isdigit, os.listdir("/proc")):
        os.symlink("/proc/" + pid, os.path.join(proc, pid))
    return tree, proc


class Counters(threading.Thread):
    """Rewrites the file twice a second, every port's counters risen, now and then an error."""

    def __init__(self, proc):
        super().__init__(daemon=True)
        self.path = os.path.join(proc, "tty", "driver", "serial")
        self.stop = threading.Event()
        self.step = 0
        self.write()

    def write(self):
        lines = ["serinfo:1.0 driver revision:"]
        for n in range(4, 4 + 8 * CARDS):
            s = self.step
            lines.append("%d: uart:16550A port:%08X irq:17 tx:%d rx:%d fe:%d RTS|DTR%s"
                         % (n, 0xE000 + 8 * n, s * 960, s * 1150, s // 20, "|CTS" if s % 4 else ""))
        with open(self.path + ".new", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(self.path + ".new", self.path)
        self.step += 1

    def run(self):
        while not self.stop.wait(0.5):
            self.write()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def watch(slotscan, env, interval, probe):
    """Runs the watch for SECONDS; `probe(pid, elapsed)` at 10 s and at the end."""
    p = subprocess.Popen([slotscan, "--watch", "--json", "--interval", str(interval)], env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        start = time.monotonic()
        figures = []
        for at in (min(10, SECONDS / 2), SECONDS):
            time.sleep(max(0, start + at - time.monotonic()))
            if p.poll() is not None:
                raise SystemExit("slotscan --watch ended early: " + p.stderr.read().decode())
            figures.append(probe(p.pid, time.monotonic() - start))
        return figures
    finally:
        p.terminate()
        p.wait(timeout=30)


def main():
    slotscan = sys.argv[1]
    rows = sys.argv[2] if len(sys.argv) > 2 else None
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    out = []
    with tempfile.TemporaryDirectory(prefix="watch-bench-", dir=shm) as base:
        master, slave = os.openpty()
        tree, proc = build(base, os.ttyname(slave))
        counters = Counters(proc)
        counters.start()
        env = dict(os.environ, SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev, SETUP_PROC_ROOT=proc)
        try:
            # CPU: from the first probe to the last, so that start-up (the scan) is left out.
            (c0, t0), (c1, t1) = watch(slotscan, env, 1, lambda pid, t: (cpu_seconds(pid), t))
            percent = (c1 - c0) / (t1 - t0) * 100
            out.append("slotscan --watch --json, %d ports, a sample a second (CPU of %.0f s)|%.2f %% of a core|"
                       "<= %.0f %%|%s" % (8 * CARDS, t1 - t0, percent, TARGET_CPU,
                                           "yes" if percent <= TARGET_CPU else "NO"))
            (h0, a0), (h1, a1) = watch(slotscan, env, 0.1, lambda pid, t: (hwm_kib(pid), t))
            growth = h1 - h0
            out.append("slotscan --watch --json, %d ports, every 0.1 s: peak RSS after %.0f s vs after %.0f s"
                       "|%d KiB -> %d KiB (%+d KiB)|+<= %d KiB|%s"
                       % (8 * CARDS, a1, a0, h0, h1, growth, TARGET_GROWTH_KIB,
                          "yes" if growth <= TARGET_GROWTH_KIB else "NO"))
        finally:
            counters.stop.set()
            counters.join(timeout=5)
            os.close(master)
            os.close(slave)
    for line in out:
        print(line)
    if rows:
        with open(rows, "a") as f:
            f.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()
