#!/usr/bin/env python3
"""slotscan killed with SIGKILL while it writes, over and over.

    kill9_test.py SLOTSCAN [ROUNDS]

After every kill the registry file is whole: the export as it was, or exactly what an
uninterrupted run writes. The temporary files the killed writers leave are removed by the
next write that completes, and only those. Exit status 0 when all of that holds.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

SETUP_KEY = "Software\\SLOTSCAN\\KBusCfg\\Parameters"


def export(keys):
    """A UTF-16LE version 5.00 export of `keys` keys, big enough that a write takes a while."""
    parts = ["Windows Registry Editor Version 5.00\r\n\r\n"]
    for k in range(keys):
        parts.append("[HKEY_LOCAL_MACHINE\\SOFTWARE\\\u4e2d\u6587%03d\\Product%06d]\r\n"
                     "\"Name\"=\"\u20ac %d \u03a9\"\r\n\"Version\"=dword:%08x\r\n\r\n" % (k % 997, k, k, k))
    return b"\xff\xfe" + "".join(parts).encode("utf-16-le")


def lspci_dump():
    lines = []
    for dev in range(3):
        lines.append("00:%02x.0 Serial controller: card %d" % (dev, dev))
        cfg = [0x17, 0x5A, 0x41, 0x2A] + [(dev * 16 + j) & 0xFF for j in range(4, 64)]
        lines += ["%02x: %s" % (o, " ".join("%02x" % b for b in cfg[o:o + 16])) for o in range(0, 64, 16)]
        lines.append("")
    return "\n".join(lines)


def main():
    slotscan = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    tmp = tempfile.mkdtemp(prefix="slotscan-kill9-")
    try:
        dump = os.path.join(tmp, "lspci.txt")
        with open(dump, "w") as f:
            f.write(lspci_dump())
        folder = os.path.join(tmp, "registry")
        os.mkdir(folder)
        registry = os.path.join(folder, "registry.reg")
        original = export(60000)
        args = [slotscan, "--lspci", dump, "--registry", registry]

        # What a run that is left alone writes, and how long it takes.
        with open(registry, "wb") as f:
            f.write(original)
        start = time.monotonic()
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        duration = time.monotonic() - start
        with open(registry, "rb") as f:
            written = f.read()
        assert written.startswith(original), "the export's bytes come first, unchanged"
        assert written != original
        print("an uninterrupted run takes %.3f s; file %d -> %d bytes" % (duration, len(original), len(written)))

        with open(registry, "wb") as f:
            f.write(original)
        random.seed(1)
        orphans_seen = 0
        for i in range(rounds):
            proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(random.uniform(0.2, 1.0) * duration)
            proc.kill()
            proc.wait()
            with open(registry, "rb") as f:
                now = f.read()
            if now not in (original, written):
                print("FAILED: after kill %d the file is neither the old nor the new one (%d bytes)" % (i, len(now)))
                return 1
            temps = [n for n in os.listdir(folder) if n != "registry.reg"]
            orphans_seen = max(orphans_seen, len(temps))
        leftovers = sorted(n for n in os.listdir(folder) if n != "registry.reg")
        print("%d kills; %d temporary files left by them" % (rounds, len(leftovers)))
        if orphans_seen == 0:
            print("FAILED: no kill landed while a temporary file existed; the test proves nothing")
            return 1
        if not all(n.startswith(".registry.reg.") and n.endswith(".tmp") for n in leftovers):
            print("FAILED: unexpected files: %s" % leftovers)
            return 1

        # Something that only looks like a leftover stays.
        keep = os.path.join(folder, ".registry.reg.bak")
        with open(keep, "w") as f:
            f.write("mine")
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        after = sorted(os.listdir(folder))
        if after != [".registry.reg.bak", "registry.reg"]:
            print("FAILED: after a completed write the folder holds %s" % after)
            return 1
        with open(registry, "rb") as f:
            if f.read() != written:
                print("FAILED: the completed write differs from an uninterrupted one")
                return 1
        print("passed")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
