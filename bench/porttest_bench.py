#!/usr/bin/env python3
"""Runs porttest_bench and appends bench.sh's rows (what|figure|target|ok).

Usage: porttest_bench.py BIN_DIR ROWS_FILE
"""
import json
import subprocess
import sys

bin_dir, rows = sys.argv[1], sys.argv[2]
out = subprocess.run([bin_dir + "/porttest_bench", "--benchmark_format=json"], stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, check=True, timeout=300).stdout
runs = {b["name"].split("/iterations")[0]: b for b in json.loads(out)["benchmarks"]}


def get(name, key):
    return runs[name][key]


one, eight = get("BM_PortsAtOnce/1", "real_time"), get("BM_PortsAtOnce/8", "real_time")
ratio = eight / one
cpu1, cpu8 = get("BM_PortsAtOnce/1", "cpu_ms_per_port"), get("BM_PortsAtOnce/8", "cpu_ms_per_port")
c1, c4 = get("BM_Duration/1", "cpu_ms_per_s"), get("BM_Duration/4", "cpu_ms_per_s")
m1, m4 = get("BM_Duration/1", "peak_rss_kb"), get("BM_Duration/4", "peak_rss_kb")
lines = [
    ("port test: 8 ports at once / 1 port, 921600, 46080 bytes each (pty wire)",
     "%.2f (%.0f ms / %.0f ms)" % (ratio, eight, one), "<= 1.15", ratio <= 1.15),
    ("port test: CPU per port for 0.5 s at 921600 (1 port; 8 ports)",
     "%.1f ms; %.1f ms" % (cpu1, cpu8), "info", None),
    ("port test: CPU per second of a port at 921600, 4 s run / 1 s run",
     "%.2f (%.1f / %.1f ms)" % (c4 / c1, c4, c1), "<= 1.15 (flat)", c4 / c1 <= 1.15),
    ("port test: peak RSS, 4 s run / 1 s run",
     "%.2f (%.0f / %.0f KiB)" % (m4 / m1, m4, m1), "<= 1.05 (flat)", m4 / m1 <= 1.05),
]
with open(rows, "a") as f:
    for what, figure, target, ok in lines:
        f.write("%s|%s|%s|%s\n" % (what, figure, target, "-" if ok is None else ("yes" if ok else "NO")))
