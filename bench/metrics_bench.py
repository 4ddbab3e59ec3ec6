#!/usr/bin/env python3
"""slotscan --prometheus --output FILE, as the timer runs it every minute, against today's
slotscan --ports on the same machine: 4096 ttyS slots, 250 PCI functions (two of them cards
of the family, whose sixteen ports sit among the slots) and a /proc/tty/driver/serial with
the counters of every slot. Whole processes, medians of RUNS runs, alternating so that a
load change hits both alike. The tree lies in /dev/shm when there is one (memory, like sysfs
and proc).

The figures are each process's own CPU time (user + system, from wait4), not the wall time
around it, and every run is pinned to a CPU, both programs taking turns on each CPU: the
same binary measured by wall time came out 0.76 x --ports in one run of this bench and 1.35 x
in the next. The difference (65 ms of 190) was the CPU a run landed on: on that machine one
CPU takes every interrupt and block softirq of the virtual disk, and the alternating runs
settled on one CPU each, a different one for each program from one bench run to the next.
The ratio is taken per CPU and the worst one is reported.

Usage: metrics_bench.py <slotscan> [<rows file>]   (rows: "what|figure|target|ok?" lines)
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
FUNCTIONS = 250
RUNS = int(os.environ.get("RUNS", "7"))
TARGET_MS = 1000
TARGET_RATIO = 1.2
CARDS = {"0000:03:00.0": (0xE801, 17), "0000:05:00.0": (0xD001, 19)}


def build(base):
    tree = fakesys.Tree(base)
    for i in range(FUNCTIONS - len(CARDS)):
        tree.add_function("0000:%02x:%02x.%d" % (0x10 + i // 64, (i // 8) % 8, i % 8), 0x8086, 0x1000 + i)
    ports = {}
    for c, (pci, (bar2, irq)) in enumerate(CARDS.items()):
        tree.add_function(pci, 0x5A17, 0x2A41, bar2, 11, irq, "serial")
        for k in range(8):
            ports[SLOTS // 3 * (c + 1) + k] = (pci, (bar2 & 0xFFFE) + 8 * k, irq, k)
    lines = ["serinfo:1.0 driver revision:"]
    for n in range(SLOTS):
        pci, port, irq, child = ports.get(n, ("", 0x1000 + 8 * n, 4, n))
        tree.add_tty(n, pci, "new", 4, port, irq, child=child)
        lines.append("%d: uart:16550A port:%08X irq:%d tx:%d rx:%d fe:%d RTS|CTS|DTR|DSR|CD"
                     % (n, port, irq, n * 7, n * 11, n % 3))
    proc = os.path.join(base, "proc")
    os.makedirs(os.path.join(proc, "tty", "driver"))
    with open(os.path.join(proc, "tty", "driver", "serial"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return tree, proc


def measure(args, env, cpu):
    """(CPU ms, wall ms) of one run of `args` on `cpu`."""
    start = time.perf_counter()
    p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    _, status, usage = os.wait4(p.pid, 0)
    wall = (time.perf_counter() - start) * 1000
    rc = os.waitstatus_to_exitcode(status)
    if rc not in (0, 4):
        raise SystemExit("%s failed with %d" % (" ".join(args[:2]), rc))
    return (usage.ru_utime + usage.ru_stime) * 1000, wall


def main():
    slotscan = sys.argv[1]
    rows = sys.argv[2] if len(sys.argv) > 2 else None
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    cpus = sorted(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory(prefix="metrics-bench-", dir=shm) as base:
        tree, proc = build(base)
        env = dict(os.environ, SETUP_DEV_ROOT=tree.dev, SETUP_PROC_ROOT=proc)
        out = os.path.join(base, "textfile", "octa-ports.prom")
        os.makedirs(os.path.dirname(out))
        runs = {"ports": [slotscan, "--ports", "--sysfs-root", tree.root],
                "prometheus": [slotscan, "--prometheus", "--sysfs-root", tree.root, "--output", out]}
        # {(what, cpu): [(cpu ms, wall ms)]}
        times = {(what, cpu): [] for what in runs for cpu in cpus}
        for round_ in range(RUNS + 1):  # the first round warms the caches, uncounted
            for cpu in cpus:
                # Which program goes first turns with the rounds as well.
                order = list(runs.items()) if round_ % 2 == 0 else list(runs.items())[::-1]
                for what, args in order:
                    figure = measure(args, env, cpu)
                    if round_ > 0:
                        times[(what, cpu)].append(figure)
        left = sorted(os.listdir(os.path.dirname(out)))
        if left != ["octa-ports.prom"]:
            raise SystemExit("the runs left %s behind" % left)

    def median(what, cpu, k):
        return statistics.median(t[k] for t in times[(what, cpu)])

    ratios = {cpu: median("prometheus", cpu, 0) / median("ports", cpu, 0) for cpu in cpus}
    worst = max(ratios, key=ratios.get)
    ratio = ratios[worst]
    prom_ms = max(median("prometheus", cpu, 0) for cpu in cpus)
    ports_ms = median("ports", worst, 0)
    wall_ms = max(median("prometheus", cpu, 1) for cpu in cpus)
    per_cpu = ", ".join("cpu%d %.2f" % (cpu, ratios[cpu]) for cpu in cpus)
    line = ("slotscan --prometheus --output, %d ttyS slots, %d PCI functions (CPU time, median of %d per CPU)"
            "|%.1f ms CPU, %.1f ms wall (%.2f x --ports, %.1f ms; %s)|< %d ms, <= %.1f x --ports|%s"
            % (SLOTS, FUNCTIONS, RUNS, prom_ms, wall_ms, ratio, ports_ms, per_cpu, TARGET_MS, TARGET_RATIO,
               "yes" if prom_ms < TARGET_MS and ratio <= TARGET_RATIO else "NO"))
    print(line)
    if rows:
        with open(rows, "a") as f:
            f.write(line + "\n")


if __name__ == "__main__":
    main()
