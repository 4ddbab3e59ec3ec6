#!/usr/bin/env python3
"""The registry file at full size, through the real programs: slotscan's rewrite and setup's
start-up with whole-machine exports, their peak memory, and setup's start while a writer
holds the registry's lock.

    python3 bench/registry_bench.py BIN_DIR [ROWS_FILE]

BIN_DIR holds setup, slotscan, mapwait and peakrss (scripts/bench.sh builds them). Rows
"what|figure|target|ok?" go to ROWS_FILE (else stdout). Uses $DISPLAY when set (bench.sh runs
it on its own Xvfb), else starts a private desktop with tests/e2e/harness.py.
REG_BENCH_TIMEOUT (seconds, default 150) bounds every single run: a run that does not finish
is reported as such.
"""

import fcntl
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = float(os.environ.get("REG_BENCH_TIMEOUT", "150"))
KEY = "Software\\SLOTSCAN\\KBusCfg\\Parameters"
SIZES = (2000, 20000, 200000)


def export_chunks(keys, with_ours=True):
    """A whole-machine REGEDIT4 export, piece by piece: `keys` keys of about 190 bytes, then ours."""
    yield "REGEDIT4\r\n\r\n"
    for start in range(0, keys, 10000):
        yield "".join(
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor%03d\\Product%06d\\Settings]\r\n"
            "\"InstallPath\"=\"C:\\\\Program Files\\\\Vendor%03d\\\\App%06d\"\r\n"
            "\"Version\"=dword:%08x\r\n"
            "\"Flags\"=hex:01,00,%02x,00,ff,ff,00,00\r\n\r\n"
            % (k % 997, k, k % 997, k, k, k & 0xFF) for k in range(start, min(keys, start + 10000)))
    if with_ours:
        yield our_key()


def hex_lines(data):
    out = []
    for i, b in enumerate(data):
        out.append("%02x" % b)
        if i + 1 < len(data):
            out.append(",\\\r\n  " if i % 25 == 24 else ",")
    return "".join(out)


def our_key():
    rec = bytearray(64 * 64)
    for i in range(len(rec)):
        rec[i] = (i * 37) & 0xFF
    for r in range(64):
        rec[r * 64:r * 64 + 4] = bytes([0x34, 0x12, 0x41, 0x2A])  # another vendor: no card listed
    return ("[HKEY_LOCAL_MACHINE\\%s]\r\n\"NumDevices\"=dword:00000040\r\n\"PCICommonConfig\"=hex:%s\r\n\r\n"
            % (KEY, hex_lines(rec)))


def big_values_chunks(total):
    """About `total` bytes in few keys with large binary values (any parser copes with the key count)."""
    yield "REGEDIT4\r\n\r\n"
    body = hex_lines(bytes((i * 13) & 0xFF for i in range(512 * 1024)))
    size, k = 0, 0
    while size < total:
        text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Blob%04d]\r\n\"Data\"=hex:%s\r\n\r\n" % (k, body)
        yield text
        size += len(text)
        k += 1
    yield our_key()


def lspci_dump():
    lines = []
    for dev in range(4):
        lines.append("00:%02x.0 Communication controller: Bench card" % dev)
        cfg = [0x17, 0x5A, 0x41, 0x2A] + [(dev * 64 + j) & 0xFF for j in range(4, 64)]
        for off in range(0, 64, 16):
            lines.append("%02x: %s" % (off, " ".join("%02x" % b for b in cfg[off:off + 16])))
        lines.append("")
    return "\n".join(lines) + "\n"


def run_measured(peakrss, args, env=None):
    """(seconds, max RSS in KiB, exit status) of one run; seconds None when it timed out."""
    out = subprocess.run([peakrss, "-t", str(int(TIMEOUT)), "--"] + args, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, check=True)
    fields = dict(kv.split("=") for kv in out.stdout.split())
    seconds = None if fields["seconds"] == "timeout" else float(fields["seconds"])
    return seconds, int(fields["maxrss_kib"]), int(fields["status"])


def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def fmt_s(t):
    return "did not finish in %.0f s" % TIMEOUT if t is None else "%.3f s" % t


def ratio_row(rows, what, small, large):
    if small is None or large is None:
        rows.append((what, "n/a (a run did not finish)", "<= 12", "NO"))
    else:
        r = large / small
        rows.append((what, "%.1f (%.3f / %.3f s)" % (r, large, small), "<= 12", "yes" if r <= 12 else "NO"))


class Bench:
    def __init__(self, bindir, env):
        self.bin = bindir
        self.env = env
        self.tmp = tempfile.mkdtemp(prefix="setup-regbench-")
        self.rows = []
        self.dump = os.path.join(self.tmp, "lspci.txt")
        with open(self.dump, "w") as f:
            f.write(lspci_dump())

    def file(self, name, chunks):
        path = os.path.join(self.tmp, name)
        with open(path, "w", encoding="ascii", newline="") as f:
            for chunk in chunks:
                f.write(chunk)
        return path

    def slotscan(self, source):
        """One slotscan run on a copy of `source`: (seconds, max RSS KiB)."""
        folder = os.path.join(self.tmp, "scan")
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        target = os.path.join(folder, "registry.reg")
        shutil.copyfile(source, target)
        t, rss, code = run_measured(os.path.join(self.bin, "peakrss"),
                                    [os.path.join(self.bin, "slotscan"), "--lspci", self.dump, "--registry", target],
                                    env=self.env)
        if t is not None and code != 0:
            raise SystemExit("slotscan failed with %d on %s" % (code, source))
        return t, rss

    def setup_start(self, registry, hold_lock=False, timeout=None):
        """setup to its help window with SETUP_REGISTRY=registry: (seconds or None, VmHWM, VmRSS) in KiB."""
        env = dict(self.env, SETUP_REGISTRY=registry, QT_QPA_PLATFORM="xcb")
        lock = None
        if hold_lock:
            lock = os.open(os.path.dirname(registry), os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            out = subprocess.run([os.path.join(self.bin, "mapwait"), "-t", str(timeout or TIMEOUT), "--",
                                  os.path.join(self.bin, "setup")], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        finally:
            if lock is not None:
                os.close(lock)
        fields = dict(kv.split("=") for kv in out.stdout.split())
        if out.returncode != 0 or "pid" not in fields:
            return None, None, None
        pid = int(fields["pid"])
        hwm, rss = status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")
        try:
            os.kill(pid, 15)
            for _ in range(100):
                os.kill(pid, 0)
                time.sleep(0.02)
        except ProcessLookupError:
            pass
        return float(fields["help_ms"]) / 1000, hwm, rss

    def setup_median(self, registry, runs, **kw):
        results = [self.setup_start(registry, **kw) for _ in range(runs)]
        if any(r[0] is None for r in results):
            return None, None, None
        return (statistics.median(r[0] for r in results), statistics.median(r[1] for r in results),
                statistics.median(r[2] for r in results))

    def run(self):
        rows = self.rows
        files = {n: self.file("export-%d.reg" % n, export_chunks(n)) for n in SIZES}

        # -- slotscan: time by key count, then memory on a 100 MB file
        times = {}
        for n in SIZES:
            runs = [self.slotscan(files[n]) for _ in range(3 if n < 200000 else 1)]
            t = None if any(r[0] is None for r in runs) else statistics.median(r[0] for r in runs)
            times[n] = t
            rows.append(("slotscan, export of %d keys (%.1f MB)" % (n, os.path.getsize(files[n]) / 1e6),
                         fmt_s(t), "info", "-"))
        ratio_row(rows, "slotscan 20k -> 200k keys (time ratio)", times[20000], times[200000])

        tiny = self.file("tiny.reg", ["REGEDIT4\r\n\r\n", our_key()])
        _, base = self.slotscan(tiny)
        for name, chunks in (("big values", big_values_chunks(100 << 20)),
                             ("many keys", export_chunks(530000))):
            path = self.file("big.reg", chunks)
            size = os.path.getsize(path)
            t, rss = self.slotscan(path)
            extra = rss - base
            rows.append(("slotscan peak RSS, %.0f MiB file (%s)" % (size / 2**20, name),
                         "%.0f MiB (base %.1f + %.0f = %.2f x file); %s" % (rss / 1024, base / 1024, extra / 1024,
                                                                           extra * 1024 / size, fmt_s(t)),
                         "<= 2 x file + base", "yes" if t is not None and extra * 1024 <= 2 * size else "NO"))
        os.unlink(path)

        # -- setup: start-up to the help window by key count
        empty = self.file("empty.reg", ["REGEDIT4\r\n\r\n", our_key()])
        t0, hwm0, rss0 = self.setup_median(empty, 3)
        rows.append(("setup start-up to help shown, 1 key", fmt_s(t0), "info", "-"))
        for n in SIZES[1:]:
            t, _, _ = self.setup_median(files[n], 3 if n < 200000 else 1)
            rows.append(("setup start-up to help shown, %d keys (%.1f MB)" % (n, os.path.getsize(files[n]) / 1e6),
                         fmt_s(t), "on time" if n == 200000 else "info",
                         ("yes" if t is not None and t - t0 < 1.0 else "NO") if n == 200000 else "-"))

        # -- setup: memory on 100 MB files, at the help window (peak, and what it keeps)
        for name, chunks in (("big values", big_values_chunks(100 << 20)),
                             ("many keys", export_chunks(530000))):
            path = self.file("big.reg", chunks)
            size = os.path.getsize(path)
            t, hwm, rss = self.setup_start(path)
            if t is None:
                rows.append(("setup peak RSS, %.0f MiB file (%s)" % (size / 2**20, name), fmt_s(t),
                             "<= 2 x file + base", "NO"))
            else:
                extra = hwm - hwm0
                rows.append(("setup peak RSS, %.0f MiB file (%s)" % (size / 2**20, name),
                             "%.0f MiB (base %.1f + %.0f = %.2f x file), kept %+.0f MiB, help at %.2f s"
                             % (hwm / 1024, hwm0 / 1024, extra / 1024, extra * 1024 / size, (rss - rss0) / 1024, t),
                             "<= 2 x file + base", "yes" if extra * 1024 <= 2 * size else "NO"))
            os.unlink(path)

        # -- setup while a writer holds the lock; the file lacks our key, so setup wants to write
        folder = os.path.join(self.tmp, "locked")
        os.mkdir(folder)
        nokey = os.path.join(folder, "registry.reg")
        free = []
        held = []
        for _ in range(3):
            self.file("locked/registry.reg", export_chunks(2000, with_ours=False))
            held.append(self.setup_start(nokey, hold_lock=True, timeout=30)[0])
            self.file("locked/registry.reg", export_chunks(2000, with_ours=False))
            free.append(self.setup_start(nokey)[0])
        if None in held or None in free:
            rows.append(("setup start-up with the write lock held (lock - free)", "did not show within 30 s",
                         "<= 0.5 s", "NO"))
        else:
            d = statistics.median(held) - statistics.median(free)
            rows.append(("setup start-up with the write lock held (lock - free)",
                         "%+.3f s (%.3f / %.3f s)" % (d, statistics.median(held), statistics.median(free)),
                         "<= 0.5 s", "yes" if d <= 0.5 else "NO"))

        # -- reading 200,000 keys next to cat (the micro benchmark BM_OpenKey/200000 reads it;
        # bench.sh puts the two side by side)
        big = files[200000]
        cats = []
        for _ in range(5):
            start = time.monotonic()
            subprocess.run(["cat", big], stdout=subprocess.DEVNULL, check=True)
            cats.append(time.monotonic() - start)
        rows.append(("cat > /dev/null, export of 200000 keys", "%.1f ms" % (statistics.median(cats) * 1000),
                     "info", "-"))
        if os.environ.get("REG_BENCH_CAT_FILE"):
            with open(os.environ["REG_BENCH_CAT_FILE"], "w") as f:
                f.write("%f" % (statistics.median(cats) * 1000))
        shutil.rmtree(self.tmp, ignore_errors=True)
        return rows


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    bindir = os.path.abspath(sys.argv[1])
    out = open(sys.argv[2], "a") if len(sys.argv) > 2 else sys.stdout
    if os.environ.get("DISPLAY"):
        rows = Bench(bindir, dict(os.environ)).run()
    else:
        sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
        import harness
        with harness.Desktop() as desk:
            rows = Bench(bindir, dict(desk.env)).run()
    for row in rows:
        print("|".join(row), file=out)
    out.flush()


if __name__ == "__main__":
    main()
