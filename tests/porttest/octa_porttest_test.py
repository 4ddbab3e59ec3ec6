#!/usr/bin/env python3
"""octa-porttest as a user runs it, on the test's own wire of pseudo-terminals.

The command line (help, version, usage errors: status 2), a looped port (0) and a damaged one
(1, with the place of the damage in --json), a port that does not exist (2), a port another
process holds (3, named, and its settings untouched), --wiring on every port of a card read
from a fake sysfs tree whose nodes are the wire's ptys, and SIGTERM in the middle of a run:
the port's settings are as they were and it is no longer held exclusively.

Usage: octa_porttest_test.py <octa-porttest> <porttest-wire> <version>
"""

import array
import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fakesys  # noqa: E402

TIOCGEXCL = 0x80045440
failures = []
porttest = wire_program = None


def check(label, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (label, got, want))
    else:
        print("ok: %s" % label)


def run(args, env=None, timeout=60):
    base = {k: v for k, v in os.environ.items() if k not in ("SETUP_SYSFS_ROOT", "SETUP_DEV_ROOT")}
    base.update(env or {})
    p = subprocess.run([porttest] + args, env=base, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Wire:
    """The wire program: its nodes, and a line it prints once bytes move."""

    def __init__(self, count, *wiring):
        self.proc = subprocess.Popen([wire_program, str(count)] + list(wiring), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.nodes = [self.proc.stdout.readline().decode().strip() for _ in range(count)]
        assert self.proc.stdout.readline().decode().strip() == "ready"

    def wait_flowing(self):
        return self.proc.stdout.readline().decode().strip() == "flowing"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def odd_settings(node):
    """Settings a user left on the port; returns them as read back."""
    fd = os.open(node, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    t = termios.tcgetattr(fd)
    t[2] |= termios.PARENB | termios.CSTOPB
    t[4] = t[5] = termios.B4800
    t[6][termios.VMIN] = 3
    termios.tcsetattr(fd, termios.TCSANOW, t)
    t = termios.tcgetattr(fd)
    os.close(fd)
    return t


def state(node):
    """The port's settings and whether it is held exclusively."""
    fd = os.open(node, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    t = termios.tcgetattr(fd)
    excl = array.array("i", [0])
    fcntl.ioctl(fd, TIOCGEXCL, excl)
    os.close(fd)
    return t, bool(excl[0])


def command_line(version):
    rc, out, err = run(["--he"])
    check("--he", (rc, out.startswith("Usage: octa-porttest --loopback NODE..."), err), (0, True, ""))
    check("--version", run(["--version"]),
          (0, "octa-porttest (setup) %s\nCopyright 2026 Quorvex. MIT licence.\n" % version, ""))
    hint = "\nTry 'octa-porttest --help' for more information.\n"
    cases = [
        ([], "say how the ports are wired: --loopback, --pair or --wiring"),
        (["--pair", "/dev/null"], "--pair needs exactly two nodes"),
        (["--loopback"], "--loopback needs the nodes of the ports to test"),
        (["--loopback", "--wiring", "x"], "--loopback, --pair and --wiring exclude each other"),
        (["--wiring", "--rates", "9600,12345"],
         "option --rates takes a comma-separated list of standard rates (9600,115200), not '9600,12345'"),
        (["--wiring", "--seconds", "1", "--bytes", "9"], "--seconds and --bytes exclude each other"),
        (["--wiring", "--bytes", "0"], "option --bytes takes a number of bytes above 0, not '0'"),
        # The window's limit too: an hour a rate.
        (["--wiring", "--seconds", "86401"], "option --seconds takes a number of seconds above 0, up to 86400, not '86401'"),
        (["--wiring", "--seconds", "0"], "option --seconds takes a number of seconds above 0, up to 86400, not '0'"),
        (["--wiring", "--s", "1"], "option '--s' is ambiguous; possibilities: '--seconds' '--sysfs-root'"),
        (["--bogus"], "unrecognized option '--bogus'"),
    ]
    for args, message in cases:
        check("usage: %s" % " ".join(args), run(args), (2, "", "octa-porttest: " + message + hint))
    check("no such port", run(["--loopback", "/dev/nonexistent-port"]),
          (2, "", "octa-porttest: /dev/nonexistent-port: no such port\n"))


def loopback_and_faults():
    w = Wire(2, "loop:0", "loop:1", "flip:1,777")
    try:
        rc, out, err = run(["--loopback", w.nodes[0], "--rates", "9600,115200", "--bytes", "2000"])
        check("loopback: status, first line", (rc, out.splitlines()[0], err),
              (0, "%s: pass: looped: every byte arrived unchanged at 9600, 115200" % w.nodes[0], ""))
        rc, out, err = run(["--loopback", w.nodes[0], w.nodes[1], "--rates", "57600", "--bytes", "2000", "--json"])
        whole = json.loads(out)
        check("--json: one object, its schema number first, then the ports", list(whole), ["schema", "ports"])
        check("--json: schema", whole["schema"], 1)
        doc = whole["ports"]
        check("damaged: status", (rc, [p["result"] for p in doc]), (1, ["pass", "fail"]))
        want = {"node", "mode", "peer", "result", "rates"}
        check("--json: fields of a port", want - set(doc[0]), set())
        r = doc[1]["rates"][0]
        check("--json: a rate", (r["rate"], r["sent"], r["received"], r["lost"], r["changed"], r["first_difference"],
                                 r["counters"], doc[1]["mode"], doc[1]["peer"]),
              (57600, 2000, 2000, 0, 1, 777, None, "loopback", w.nodes[1]))
        check("--json: measured_rate is a number or null",
              all(isinstance(x["measured_rate"], (int, float, type(None))) for p in doc for x in p["rates"]), True)
    finally:
        w.close()


def progress_on_a_terminal():
    # Standard error a terminal: a progress line there; not a terminal: nothing (above).
    import pty
    w = Wire(1, "loop:0")
    master, slave = pty.openpty()
    try:
        p = subprocess.run([porttest, "--loopback", w.nodes[0], "--rates", "9600", "--bytes", "3000"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave, timeout=60)
        os.close(slave)
        said = b""
        try:
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                said += chunk
        except OSError:
            pass
        name = os.path.basename(w.nodes[0]).encode()
        check("progress on a terminal", (p.returncode, b"%  " + name + b" at 9600" in said), (0, True))
    finally:
        os.close(master)
        w.close()


def busy_port():
    w = Wire(1, "loop:0")
    try:
        before = odd_settings(w.nodes[0])
        with open(w.nodes[0], "rb") as held:
            holder = subprocess.Popen(["sleep", "60"], stdin=held)
        try:
            rc, out, err = run(["--loopback", w.nodes[0], "--json"])
        finally:
            holder.kill()
            holder.wait()
        doc = json.loads(out)["ports"]
        check("busy: status, result, holder", (rc, doc[0]["result"], doc[0]["holders"]),
              (3, "busy", [{"pid": holder.pid, "name": "sleep"}]))
        check("busy: the reason names it", ("sleep (pid %d)" % holder.pid) in doc[0]["reason"], True)
        check("busy: its settings untouched", state(w.nodes[0]), (before, False))
    finally:
        w.close()


def no_access():
    # A node of the group dialout, tried by a user outside it: refused, with the way in.
    import grp
    import shutil
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("skipped: no access (needs root and setpriv)")
        return
    w = Wire(1, "loop:0")
    try:
        os.chown(w.nodes[0], 0, grp.getgrnam("dialout").gr_gid)
        os.chmod(w.nodes[0], 0o660)
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", porttest, "--loopback",
                            w.nodes[0], "--json"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        doc = json.loads(p.stdout)["ports"]
        check("no access: status, result, the fix", (p.returncode, doc[0]["result"],
                                                     "sudo usermod -aG dialout" in doc[0]["reason"]),
              (3, "no access", True))
    finally:
        w.close()


def wiring_of_a_card():
    # Eight ports of a card as sysfs has them, their nodes the wire's ptys: COM-A looped,
    # COM-B and COM-C a cable, the rest open.
    w = Wire(8, "loop:0", "pair:1,2")
    try:
        with tempfile.TemporaryDirectory(prefix="porttest-cli-") as tmp:
            tree = fakesys.Tree(tmp)
            tree.claimed_card("0000:03:00.0", 0xE801, 17, "new", 4)
            for k in range(8):
                node = os.path.join(tree.dev, "ttyS%d" % (4 + k))
                os.remove(node)
                os.symlink(w.nodes[k], node)
            env = {"SETUP_SYSFS_ROOT": tree.root, "SETUP_DEV_ROOT": tree.dev}
            rc, out, err = run(["--wiring", "--rates", "115200", "--bytes", "1000", "--json"], env)
            doc = json.loads(out)["ports"]
            got = [(p["letter"], os.path.basename(p["peer"] or ""), p["result"]) for p in doc]
            check("--wiring on every port of the card", (rc, got[:4]),
                  (1, [("COM-A", "ttyS4", "pass"), ("COM-B", "ttyS6", "pass"), ("COM-C", "ttyS5", "pass"),
                       ("COM-D", "", "no answer")]))
            check("--wiring: all eight", (len(doc), doc[7]["verdict"]), (8, "connected to nothing that answers"))
    finally:
        w.close()


def killed_mid_run():
    # Paced at 9600: a minute's run, ended by SIGTERM once bytes move.
    w = Wire(1, "loop:0", "pace:0,960")
    try:
        before = odd_settings(w.nodes[0])
        p = subprocess.Popen([porttest, "--loopback", w.nodes[0], "--rates", "9600", "--seconds", "60"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check("bytes flowing", w.wait_flowing(), True)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=10)
        check("SIGTERM: status, message", (p.returncode, err.decode()),
              (128 + signal.SIGTERM, "\nocta-porttest: stopped; the ports are as they were\n"))
        check("SIGTERM: settings restored, not exclusive", state(w.nodes[0]), (before, False))
    finally:
        w.close()


def main():
    global porttest, wire_program
    porttest, wire_program, version = sys.argv[1:4]
    command_line(version)
    loopback_and_faults()
    progress_on_a_terminal()
    busy_port()
    no_access()
    wiring_of_a_card()
    killed_mid_run()
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
