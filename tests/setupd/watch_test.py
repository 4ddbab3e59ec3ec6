#!/usr/bin/env python3
"""slotscan --watch as a user meets it, on a fake tree whose /proc/tty/driver/serial counters
rise while the watch runs.

  --json     one object a line, flushed as it is made: the rates agree with the counters and
             the times of two lines, an error that rises gives its rise and one sentence, the
             lines follow the file, a driver reloaded (counters down) gives no rate instead of
             a negative one; SIGTERM ends it with status 0 and a whole last line, and so does
             a reader that goes away (SIGPIPE)
  terminal   in tmux: the table with a row per port and the lines in words, q ends it with
             status 0, the screen and the terminal's modes as they were; the same after
             SIGTERM; Ctrl-Z gives the shell its terminal back, fg the table; without a
             terminal: exit 2 and a pointer to --json
  usage      --interval out of range or without --watch, --watch with a form it does not take

Usage: watch_test.py <slotscan>
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fakesys  # noqa: E402

HEAD = "serinfo:1.0 driver revision:\n"
failures = []


def check(label, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (label, got, want))
    else:
        print("ok: %s" % label)


def line(n, tx, rx, extra=""):
    return "%d: uart:16550A port:0000%04X irq:17 tx:%d rx:%d%s\n" % (n, 0xE800 + 8 * (n - 4), tx, rx, extra)


class Proc:
    """The fake file, replaced whole (as a reader of the kernel's sees it at once)."""

    def __init__(self, base):
        self.root = os.path.join(base, "proc")
        self.path = os.path.join(self.root, "tty", "driver", "serial")
        os.makedirs(os.path.dirname(self.path))

    def write(self, text):
        with open(self.path + ".new", "w") as f:
            f.write(HEAD + text)
        os.replace(self.path + ".new", self.path)


def json_cases(slotscan, env, proc):
    # The file steps, one per sample or so; each step is held for two intervals so that every
    # step is seen by at least one sample.
    steps = [
        line(4, 0, 0, " RTS|DTR") + line(5, 0, 0),
        line(4, 100, 2000, " RTS|DTR") + line(5, 0, 0),
        line(4, 300, 6000, " fe:7 RTS|DTR|CTS|CD") + line(5, 0, 0, " brk:2"),
        line(4, 300, 6000, " fe:7 pe:1 RTS|DTR|CTS|CD") + line(5, 0, 0, " brk:2"),
        line(4, 0, 10) + line(5, 0, 0),  # the driver loaded again
        line(4, 10, 510) + line(5, 0, 0),
    ]
    interval = 0.25
    proc.write(steps[0])
    p = subprocess.Popen([slotscan, "--watch", "--json", "--interval", str(interval)], env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    docs = []
    try:
        for step in steps:
            proc.write(step)
            deadline = time.monotonic() + 2 * interval
            while time.monotonic() < deadline:
                docs.append(json.loads(p.stdout.readline().decode()))
        p.send_signal(signal.SIGTERM)
        rest, err = p.communicate(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    rest = rest.decode()
    check("--watch --json: SIGTERM ends it with status 0, every line whole", (p.returncode, err.decode(),
          all(r.endswith("}") for r in rest.splitlines()), rest == "" or rest.endswith("\n")), (0, "", True, True))
    docs += [json.loads(r) for r in rest.splitlines()]
    first = docs[0]
    check("--watch --json: the schema, one object per port of the card, the file as the source",
          (list(first.keys()), first["schema"], first["source"], first["counters"], [q["letter"] for q in first["ports"]],
           [q["node"] for q in first["ports"]][:2], list(first["ports"][0].keys())),
          (["schema", "time", "monotonic", "interval", "source", "counters", "reason", "ports", "events"],
           1, "file", True, ["COM-%s" % c for c in "ABCDEFGH"], ["/dev/ttyS4", "/dev/ttyS5"],
           ["card", "letter", "node", "counted", "rx_per_s", "tx_per_s", "rx", "tx", "errors", "errors_10s", "lines",
            "holders"]))
    check("--watch --json: the first sample has no rate yet, the ports the file leaves out are not counted",
          (first["ports"][0]["rx_per_s"], first["ports"][0]["counted"], first["ports"][2]["counted"],
           first["ports"][2]["rx"]), (None, True, False, None))
    # Every rate against the counters and the times of the line before it.
    bad = []
    for before, after in zip(docs, docs[1:]):
        a, b = before["ports"][0], after["ports"][0]
        if b["rx_per_s"] is None:
            if b["rx"] >= a["rx"]:
                bad.append(("no rate without a cause", after["time"]))
            continue
        dt = after["time"] - before["time"]
        for key in ("rx", "tx"):
            want = (b[key] - a[key]) / dt
            if abs(b[key + "_per_s"] - want) > max(1.0, 0.02 * want):
                bad.append((key, after["time"], b[key + "_per_s"], want))
        if b["rx_per_s"] < 0 or b["tx_per_s"] < 0:
            bad.append(("negative", after["time"]))
    check("--watch --json: each rate is the counters' rise over the time between two lines", bad, [])
    rates = [d["ports"][0]["rx_per_s"] for d in docs]
    check("--watch --json: bytes received show as a rate; the reload gives no rate, then one again",
          (any(r is not None and r > 1000 for r in rates), None in rates[1:],
           rates[-1] == 0 or rates[-1] is None), (True, True, True))
    risen = [(d["ports"][0]["errors"]["frame"], d["ports"][0]["errors"]["parity"], d["ports"][1]["errors"]["break"])
             for d in docs if any(d["ports"][k]["errors"][e] for k, e in ((0, "frame"), (0, "parity"), (1, "break")))]
    events = [e for d in docs for e in d["events"]]
    check("--watch --json: each rise once (none at the reload), as the errors that rose and one sentence per kind",
          (sorted(risen), sorted(e.split(" in the last ")[0] + " ..." + e.split(" s:")[1] for e in events)),
          (sorted([(7, 0, 2), (0, 1, 0)]),
           sorted(["COM-A: 7 framing errors ... the far end may send at another rate",
                   "COM-B: 2 breaks ... the line is held at space: a cable is loose or the far end is off",
                   "COM-A: 1 parity error ... the far end may use another parity setting"])))
    lines = []
    for d in docs:
        on = " ".join(k for k, v in d["ports"][0]["lines"].items() if v)
        if not lines or lines[-1] != on:
            lines.append(on)
    check("--watch --json: the lines follow the file", lines, ["RTS DTR", "RTS CTS DTR CD", ""])

    # A reader that goes away: the watch ends at its next line, with status 0.
    p = subprocess.Popen([slotscan, "--watch", "--json", "--interval", "0.1"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.readline()
    p.stdout.close()
    try:
        status = p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        status = "still running"
    check("--watch --json | a reader that leaves: status 0, nothing said", (status, p.stderr.read().decode()),
          (0, ""))


class Tmux:
    def __init__(self, folder, name):
        self.socket = os.path.join(folder, "tmux-%s.sock" % name)

    def run(self, *args):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), capture_output=True, timeout=30,
                              env=dict(os.environ, TERM="xterm-256color"))

    def screen(self):
        return self.run("capture-pane", "-p").stdout.decode()

    def wait_for(self, words, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            text = self.screen()
            if words in text:
                return text
            time.sleep(0.1)
        return self.screen()


def terminal_cases(slotscan, env, proc, folder):
    rc = subprocess.run([slotscan, "--watch"], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    check("--watch without a terminal: exit 2, pointing to --json",
          (rc.returncode, rc.stdout, "--watch --json" in rc.stderr.decode()), (2, b"", True))
    if not shutil.which("tmux"):
        print("skipped: the table in a terminal (tmux is not installed; scripts/deps.sh --test installs it)")
        return
    exports = " ".join("%s=%s" % (k, env[k]) for k in ("SETUP_SYSFS_ROOT", "SETUP_DEV_ROOT", "SETUP_PROC_ROOT"))
    for how in ("q", "SIGTERM"):
        stty_before, stty_after, pid_file = (os.path.join(folder, how + "." + n) for n in ("stty.before", "stty.after",
                                                                                            "pid"))
        tmux = Tmux(folder, how)
        proc.write(line(4, 0, 0, " RTS|DTR") + line(5, 0, 0))
        script = ("stty -g > {b}; echo before-the-watch; env {e} sh -c 'echo $$ > {p}; exec {s} --watch --interval 0.2'; "
                  "echo status=$?; stty -g > {a}; sleep 60").format(b=stty_before, e=exports, p=pid_file, s=slotscan,
                                                                      a=stty_after)
        tmux.run("new-session", "-d", "-x", "120", "-y", "30", script)
        try:
            table = tmux.wait_for("COM-H")
            proc.write(line(4, 400, 9000, " oe:3 RTS|DTR|DSR") + line(5, 0, 0))
            table = tmux.wait_for("overrun")
            rows = {r.split()[0]: r for r in table.splitlines() if r.startswith("COM-") and not r.split()[0].endswith(":")}
            check("--watch in a terminal (%s): a row per port, the lines in words, the errors and a sentence" % how,
                  (sorted(rows), "RTS cts DTR DSR cd ri" in rows.get("COM-A", ""), "oe:3" in rows.get("COM-A", ""),
                   "COM-A: 3 overruns in the last" in table, table.startswith("slotscan --watch: 8 ports")),
                  (["COM-%s" % c for c in "ABCDEFGH"], True, True, True, True))
            if how == "q":
                tmux.run("send-keys", "q")
            else:
                with open(pid_file) as f:
                    os.kill(int(f.read()), signal.SIGTERM)
            after = tmux.wait_for("status=")
            time.sleep(0.3)
            with open(stty_before) as f1, open(stty_after) as f2:
                same_modes = f1.read() == f2.read()
            check("--watch in a terminal ended by %s: status 0, the screen as before, the terminal's modes too" % how,
                  ("status=0" in after, "before-the-watch" in after, "COM-A" in after, same_modes),
                  (True, True, False, True))
        finally:
            tmux.run("kill-server")


def suspend_case(slotscan, env, folder):
    """Ctrl-Z in an interactive shell: the shell's terminal as it was, the table back on fg."""
    if not shutil.which("tmux") or not shutil.which("bash"):
        return
    tmux = Tmux(folder, "suspend")
    before, during = os.path.join(folder, "suspend.before"), os.path.join(folder, "suspend.during")
    tmux.run("new-session", "-d", "-x", "120", "-y", "30",
             "env -i PATH=/usr/bin:/bin TERM=xterm-256color PS1='PROMPT$ ' bash --norc --noprofile -i")
    try:
        tmux.wait_for("PROMPT$")
        tmux.run("send-keys", "stty -g > %s; env %s %s --watch --interval 0.2" % (
            before, " ".join("%s=%s" % (k, env[k]) for k in ("SETUP_SYSFS_ROOT", "SETUP_DEV_ROOT", "SETUP_PROC_ROOT")),
            slotscan), "Enter")
        shown = "COM-H" in tmux.wait_for("COM-H")
        tmux.run("send-keys", "C-z")
        time.sleep(0.5)
        tmux.run("send-keys", "stty -g > %s; echo SUSPENDED" % during, "Enter")
        stopped = tmux.wait_for("SUSPENDED\n")
        with open(before) as f1, open(during) as f2:
            same = f1.read() == f2.read()
        tmux.run("send-keys", "fg", "Enter")
        back = "COM-H" in tmux.wait_for("COM-H")
        tmux.run("send-keys", "q")
        time.sleep(0.5)
        tmux.run("send-keys", "echo status=$?", "Enter")
        end = tmux.wait_for("status=")
        check("--watch in a terminal, Ctrl-Z: the shell's screen and modes as before, the table back on fg, q ends it",
              (shown, "COM-A" in stopped, same, back, "status=0" in end), (True, False, True, True, True))
    finally:
        tmux.run("kill-server")


def usage_cases(slotscan, env):
    try_s = "Try 'slotscan --help' for more information.\n"
    cases = [
        (["--watch", "--interval", "0.05"], "option --interval takes seconds from 0.1 to 3600, not '0.05'"),
        (["--watch", "--interval", "3601"], "option --interval takes seconds from 0.1 to 3600, not '3601'"),
        (["--watch", "--interval=1e1"], "option --interval takes seconds from 0.1 to 3600, not '1e1'"),
        (["--interval", "2"], "--interval belongs to --watch"),
        (["--watch", "--prometheus"], "--prometheus does not go with --watch"),
        (["--watch", "--setserial"], "--setserial does not go with --watch"),
        (["--watch", "--json", "--output", "x"], "--output does not go with --watch"),
        (["--watch", "--ports"], "--ports does not go with --watch"),
    ]
    for args, message in cases:
        p = subprocess.run([slotscan] + args, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        check("slotscan %s" % " ".join(args), (p.returncode, p.stdout.decode(), p.stderr.decode()),
              (1, "", "slotscan: %s\n%s" % (message, try_s)))
    p = subprocess.run([slotscan, "--watch", "--apply"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=30)
    check("slotscan --watch --apply", (p.returncode, p.stderr.decode().splitlines()[:1]),
          (2, ["slotscan: --watch does not go with --apply"]))


def main():
    slotscan = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="watch-") as tmp:
        tree = fakesys.Tree(tmp)
        tree.claimed_card("0000:03:00.0", 0xE801, 17, "new", 4)
        proc = Proc(tmp)
        env = {k: v for k, v in os.environ.items() if not k.startswith("SETUP_")}
        env.update(SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev, SETUP_PROC_ROOT=proc.root)
        json_cases(slotscan, env, proc)
        terminal_cases(slotscan, env, proc, tmp)
        suspend_case(slotscan, env, tmp)
        usage_cases(slotscan, env)
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
