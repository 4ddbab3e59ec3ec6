#!/usr/bin/env python3
"""slotscan --ports on a machine with 4096 ttyS slots, as whole processes.

The tree lies in /dev/shm (memory, like sysfs) when there is one.

Builds a fake sysfs tree (newer kernels' layout) with 4096 registered ttyS slots under the
platform's serial8250, a card of the family whose eight ports sit among them, and 64 other PCI
functions; then times `slotscan --ports` and, as the floor, one `cat` of every attribute file
the reader needs (type, port, irq, uartclk of every slot, the functions' configuration
headers) into /dev/null. Wall times are medians of RUNS runs, each a whole process (fork,
exec, reading, writing); peak memory comes from /usr/bin/time.

Usage: ports_bench.py <slotscan> [<rows file>]   (rows: "what|figure|target|ok?" lines)
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import fakesys  # noqa: E402

SLOTS = 4096
RUNS = int(os.environ.get("RUNS", "7"))
TARGET_MS = 1000  # "well under a second": and no slower than cat reading the same files


def build(base):
    tree = fakesys.Tree(base)
    for i in range(64):
        tree.add_function("0000:00:%02x.%d" % (i // 8, i % 8), 0x8086, 0x1000 + i)
    tree.add_function("0000:03:00.0", 0x5A17, 0x2A41, 0xE801, 11, 17, "serial")
    card = {SLOTS // 2 + k: k for k in range(8)}
    for n in range(SLOTS):
        if n in card:
            k = card[n]
            tree.add_tty(n, "0000:03:00.0", "new", 4, 0xE800 + 8 * k, 17, child=k)
        else:
            tree.add_tty(n, "", "new", 4, 0x1000 + 8 * n, 4, child=n)
    files = []
    for n in range(SLOTS):
        tty = os.path.join(tree.root, "class/tty", "ttyS%d" % n)
        files += [os.path.join(tty, a) for a in ("type", "port", "irq", "uartclk")]
    pci = os.path.join(tree.root, "bus/pci/devices")
    files += [os.path.join(pci, f, "config") for f in sorted(os.listdir(pci))]
    return tree, files


def timed(args, env=None):
    walls, rss = [], []
    for _ in range(RUNS):
        start = time.perf_counter()
        run = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        walls.append((time.perf_counter() - start) * 1000)
        rss.append(int(run.stderr.decode().strip().splitlines()[-1]))
    return statistics.median(walls), statistics.median(rss), run.returncode


def main():
    slotscan = sys.argv[1]
    rows = sys.argv[2] if len(sys.argv) > 2 else None
    # In memory, as sysfs is: a disk's per-file cost would measure the disk.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="ports-bench-", dir=shm) as base:
        tree, files = build(base)
        env = dict(os.environ, SETUP_DEV_ROOT=tree.dev)
        ms, kb, rc = timed([slotscan, "--ports", "--sysfs-root", tree.root], env)
        if rc not in (0, 4):
            raise SystemExit("slotscan --ports failed with %d" % rc)
        cat_ms, cat_kb, _ = timed(["cat"] + files)
    lines = [
        "slotscan --ports, %d ttyS slots (whole process, median of %d)|%.1f ms (%.1f x cat of its %d files, %.1f ms)|< %d ms, <= 1 x cat|%s"
        % (SLOTS, RUNS, ms, ms / cat_ms, len(files), cat_ms, TARGET_MS,
           "yes" if ms < TARGET_MS and ms <= cat_ms else "NO"),
        "  its peak RSS (cat: %d kB)|%d kB|info|-" % (cat_kb, kb),
    ]
    for line in lines:
        print(line)
    if rows:
        with open(rows, "a") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
