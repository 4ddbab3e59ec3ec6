#!/usr/bin/env python3
"""Both programs' command lines, run as processes.

GNU conventions: -h, unambiguous abbreviations of long options (ambiguous ones named with
their possibilities), an option that takes no value given one, --version with the copyright
line, and a failed write to standard output (/dev/full) that exits non-zero with one message.
slotscan --ports on a fake tree: the four forms and their exit status; on this machine's own
/sys, which has no card of the family: exit 2 and the one line that says so.

Usage: slotscan_ports_test.py <slotscan> <setup> <version>
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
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
        (["--prometheus", "--json"], "--prometheus excludes --json, --setserial and --udev-rules"),
        (["--output", "x.prom"], "--output belongs to --ports and its forms"),
        (["--pr", "--out=a", "--out=b"], "option --output given twice"),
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

    # ---- --prometheus: the kernel's counters as /proc/tty/driver/serial gives them, and
    # --output, which replaces a file in one step or leaves it alone
    with tempfile.TemporaryDirectory(prefix="ports-cli-") as tmp:
        tree = fakesys.Tree(tmp)
        tree.claimed_card("0000:03:00.0", 0xE801, 17, "new", 4)
        proc = os.path.join(tmp, "proc")
        serial = os.path.join(proc, "tty", "driver", "serial")
        os.makedirs(os.path.dirname(serial))
        env = {"SETUP_SYSFS_ROOT": tree.root, "SETUP_DEV_ROOT": tree.dev, "SETUP_PROC_ROOT": proc}
        com_a = 'card="0000:03:00.0",letter="COM-A",node="/dev/ttyS4"'
        head = "serinfo:1.0 driver revision:\n"
        # (file text or None: no file, the availability line, COM-A's counters)
        cases = [
            (head + "4: uart:16550A port:0000E800 irq:17 tx:5 rx:6 fe:2 brk:1 RTS|DTR\n",
             "octa_port_counters_available 1",
             {"rx": 6, "tx": 5, "frame": 2, "parity": 0, "overrun": 0, "break": 1, "buffer-overrun": 0}),
            # 32-bit counters printed with %d come out negative past 2^31
            ("4: uart:16550A mmio:0xFE000000 irq:17 tx:-2 rx:0 oe:-2147483648 bo:4\n", "octa_port_counters_available 1",
             {"rx": 0, "tx": 4294967294, "frame": 0, "parity": 0, "overrun": 2147483648, "break": 0,
              "buffer-overrun": 4}),
            (head + "4: uart:16550A port:0000E800 irq:17\n5: uart:unknown port:00000000 irq:0\n",
             'octa_port_counters_available{reason="needs-cap-sys-admin"} 0', {}),
            (head + "4: uart:16550A port:0000E800 irq:17 tx:1x rx:3\n",
             'octa_port_counters_available{reason="unreadable"} 0', {}),
            (None, 'octa_port_counters_available{reason="no-serial-driver"} 0', {}),
        ]
        for text, available, counters in cases:
            if text is None:
                os.remove(serial)
            else:
                with open(serial, "w") as f:
                    f.write(text)
            rc, out, err = run([slotscan, "--prometheus"], env)
            got = {}
            for line in out.splitlines():
                m = re.match(r'octa_port_(received|transmitted)_bytes_total\{%s\} (\d+)$' % re.escape(com_a), line) \
                    or re.match(r'octa_port_errors_total\{%s,kind="([a-z-]+)"\} (\d+)$' % re.escape(com_a), line)
                if m:
                    got[{"received": "rx", "transmitted": "tx"}.get(m.group(1), m.group(1))] = int(m.group(2))
            check("--prometheus, %r" % (text or "no file")[-50:],
                  (rc, err, [l for l in out.splitlines() if l.startswith("octa_port_counters_available")], got),
                  (0, "", [available], counters))

        folder = os.path.join(tmp, "textfile")
        os.makedirs(folder)
        out_file = os.path.join(folder, "octa-ports.prom")
        with open(out_file, "w") as f:
            f.write("old\n")
        os.chmod(out_file, 0o600)
        old_inode = os.stat(out_file).st_ino
        rc, out, err = run([slotscan, "--prometheus", "--output", out_file], env)
        with open(out_file) as f:
            written = f.read()
        st = os.stat(out_file)
        check("--output: replaced by a new file, mode 0644, nothing else left, stdout empty",
              (rc, out, err, written.startswith("# HELP octa_scan_success"), st.st_ino != old_inode,
               oct(st.st_mode & 0o777), os.listdir(folder)),
              (0, "", "", True, True, "0o644", ["octa-ports.prom"]))
        missing = os.path.join(tmp, "nothing")
        rc, out, err = run([slotscan, "--prometheus", "--sysfs-root", missing, "--output", out_file], env)
        with open(out_file) as f:
            written = f.read()
        check("--output of a scan that cannot read the bus: exit 2, the file says so",
              (rc, err.startswith("slotscan: cannot read " + missing), "octa_scan_success 0\n" in written,
               "octa_cards" in written),
              (2, True, True, False))
        rc, out, err = run([slotscan, "--ports", "--sysfs-root", missing, "--output", out_file], env)
        with open(out_file) as f:
            check("--ports --output of a scan that cannot read the bus leaves the file", (rc, f.read()), (2, written))
        gone = os.path.join(tmp, "gone", "octa-ports.prom")
        check("--output into a missing folder", run([slotscan, "--prometheus", "--output", gone], env),
              (3, "", "slotscan: cannot write %s: No such file or directory\n" % gone))

        # A normal user on this machine: the kernel's file is root's, and the series says so.
        # (Refused at open: the kernel is not asked for any port's state.)
        if os.geteuid() == 0 and shutil.which("setpriv") and os.path.exists("/proc/tty/driver/serial"):
            os.chmod(tmp, 0o755)
            rc, out, err = run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", slotscan,
                                "--prometheus"], {"SETUP_SYSFS_ROOT": tree.root, "SETUP_DEV_ROOT": tree.dev,
                                                  "SETUP_PROC_ROOT": ""})
            check("--prometheus as nobody: the counters are root's",
                  [l for l in out.splitlines() if l.startswith("octa_port_counters_available")],
                  ['octa_port_counters_available{reason="root-only"} 0'])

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
