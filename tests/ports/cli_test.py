#!/usr/bin/env python3
"""Both programs' command lines, run as processes.

GNU conventions: -h, unambiguous abbreviations of long options (ambiguous ones named with
their possibilities), an option that takes no value given one, --version with the copyright
line, and a failed write to standard output (/dev/full) that exits non-zero with one message.
slotscan --ports on a fake tree: the four forms and their exit status; on this machine's own
/sys, which has no card of the family: exit 2 and the one line that says so.

Usage: cli_test.py <slotscan> <setup> <version>
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import fakesys  # noqa: E402

failures = []


def run(args, env=None, stdout=subprocess.PIPE):
    base = {k: v for k, v in os.environ.items()
            if k not in ("SETUP_SYSFS_ROOT", "SETUP_DEV_ROOT", "DISPLAY", "WAYLAND_DISPLAY")}
    base["QT_QPA_PLATFORM"] = "offscreen"
    base.update(env or {})
    p = subprocess.run(args, env=base, stdin=subprocess.DEVNULL, stdout=stdout,
                       stderr=subprocess.PIPE, timeout=30)
    out = p.stdout.decode() if p.stdout is not None else ""
    return p.returncode, out, p.stderr.decode()


def check(label, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (label, got, want))
    else:
        print("ok: %s" % label)


def main():
    slotscan, setup, version = sys.argv[1:4]
    try_s = "Try 'slotscan --help' for more information.\n"
    try_setup = "Try 'setup --help' for more information.\n"

    # ---- slotscan: options
    rc, out, err = run([slotscan, "-h"])
    check("slotscan -h", (rc, out.startswith("Usage: slotscan "), err), (0, True, ""))
    rc, out, err = run([slotscan, "--he"])
    check("slotscan --he", (rc, out.startswith("Usage: slotscan "), err), (0, True, ""))
    rc, out, err = run([slotscan, "--vers"])
    check("slotscan --version", (rc, out, err),
          (0, "slotscan (setup) %s\nCopyright 2026 Quorvex. MIT licence.\n" % version, ""))
    cases = [
        (["--s", "x"], "option '--s' is ambiguous; possibilities: '--sysfs-root' '--setserial'"),
        (["--help=yes"], "option '--help' doesn't allow an argument"),
        (["--bogus"], "unrecognized option '--bogus'"),
        (["-x"], "unrecognized option '-x'"),
        (["--reg"], "option --registry needs a value"),
        (["--clock", "4X"], "option --clock takes 1X or 8X, not '4X'"),
        (["--json", "--udev"], "--json, --setserial and --udev-rules exclude each other"),
        (["--ports", "--registry", "x.reg"], "--registry belongs to a scan into the registry file, not to --ports"),
        (["--", "x"], "unexpected argument 'x'"),
    ]
    for args, message in cases:
        check("slotscan %s" % " ".join(args), run([slotscan] + args), (1, "", "slotscan: %s\n%s" % (message, try_s)))
    with open("/dev/full", "w") as full:
        for args in (["--help"], ["--version"]):
            check("slotscan %s >/dev/full" % args[0], run([slotscan] + args, stdout=full),
                  (3, "", "slotscan: write error: No space left on device\n"))

    # ---- slotscan --ports on a fake tree
    with tempfile.TemporaryDirectory(prefix="ports-cli-") as tmp:
        tree = fakesys.Tree(tmp)
        tree.add_function("0000:00:00.0", 0x8086, 0x1237)
        tree.claimed_card("0000:03:00.0", 0xE801, 17, "new", 4, uartclk=14745600)
        env = {"SETUP_SYSFS_ROOT": tree.root, "SETUP_DEV_ROOT": tree.dev}
        rc, out, err = run([slotscan, "--ports", "--clock", "8X"], env)
        lines = out.splitlines()
        check("--ports --clock 8X: status, first line", (rc, lines[0], err),
              (0, "0000:03:00.0 OCTA-422 COM-A 0xE800 /dev/ttyS4 16550A IRQ 17 (card 17) baud_base 921600 "
                  "(jumper 8X), RS-422/485 by jumper: ready", ""))
        check("--ports: eight port lines", sum(1 for l in lines if l.startswith("0000:03:00.0 ")), 8)
        rc, out, err = run([slotscan, "--po"], env)  # 1X by default: the kernel's 8X is wrong
        check("--po (1X): not ready", (rc, out.splitlines()[0].endswith(
            "clocked for 8X while the jumper is at 1X: a rate of 9600 really sends 1200")), (4, True))
        rc, out, err = run([slotscan, "--json", "--sysfs-root=" + tree.root, "--clock=8x"],
                           {"SETUP_DEV_ROOT": tree.dev})
        doc = json.loads(out)
        check("--json", (rc, doc["ready"], len(doc["ports"]), doc["ports"][7]["letter"], doc["ports"][7]["node"]),
              (0, True, 8, "COM-H", "/dev/ttyS11"))
        rc, out, err = run([slotscan, "--setserial"], env)
        check("--setserial at 1X", (rc, out.splitlines()[0]),
              (4, "setserial /dev/ttyS4 port 0xE800 irq 17 uart 16550A baud_base 115200"))
        rc, out, err = run([slotscan, "--udev-rules"], env)
        check("--udev-rules", (rc, sum(1 for l in out.splitlines() if l.startswith("SUBSYSTEM=="))), (4, 8))
        with open("/dev/full", "w") as full:
            # A normal scan: the file is written, the line that says so cannot be.
            reg = os.path.join(tmp, "registry.reg")
            check("scan >/dev/full", run([slotscan, "--registry", reg], dict(env, SETUP_REGISTRY=reg),
                                         stdout=full),
                  (3, "", "slotscan: write error: No space left on device\n"))
            check("  the registry file written all the same", os.path.exists(reg), True)
            check("--ports >/dev/full", run([slotscan, "--ports", "--clock", "8X"], env, stdout=full),
                  (3, "", "slotscan: write error: No space left on device\n"))

    # ---- this machine: no card of the family
    rc, out, err = run([slotscan, "--ports"])
    if os.access("/sys/bus/pci/devices", os.R_OK):
        check("slotscan --ports on /sys", (rc, out, err),
              (2, "", "slotscan: no card of the family on this PCI bus (vendor 5A17, devices 2A41 and 2A42 "
                      "under /sys/bus/pci/devices)\n"))
    else:
        check("slotscan --ports without /sys/bus/pci", (rc, out, err.startswith("slotscan: cannot read /sys")),
              (2, "", True))

    # ---- setup
    rc, out, err = run([setup, "-h"])
    check("setup -h", (rc, out.startswith("Usage: setup [OPTION]..."), err), (0, True, ""))
    rc, out, err = run([setup, "--vers"])
    check("setup --vers", (rc, out, err), (0, "setup %s\nCopyright 2026 Quorvex. MIT licence.\n" % version, ""))
    check("setup --help=x", run([setup, "--help=x"]),
          (1, "", "setup: option '--help' doesn't allow an argument\n" + try_setup))
    check("setup --sysfs-root", run([setup, "--sysfs-root"]),
          (1, "", "setup: option '--sysfs-root' requires an argument\n" + try_setup))
    with open("/dev/full", "w") as full:
        for args in (["--help"], ["--version"]):
            check("setup %s >/dev/full" % args[0], run([setup] + args, stdout=full),
                  (1, "", "setup: write error: No space left on device\n"))

    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
