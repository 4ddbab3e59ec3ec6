#!/usr/bin/env python3
"""octa-porttest against the kernel's own 8250 driver, in one boot of the cabinet.

  - --loopback on a looped port: exit 0, "pass", every byte back, the driver's counters
    (TIOCGICOUNT is real here) moving by exactly the bytes sent and received, a measured rate
    faster than the set one at each rate (QEMU's UART does not pace bytes, and the report
    says so), and every handshake line "open": the wire loops bytes, not lines, and QEMU
    holds CTS, DSR and DCD up whatever RTS and DTR do. The wire carries at most WIRE_CAP
    bytes a second here: an unpaced UART's speed follows the host's load, and at about 8
    times a single rate it would read as a clock mismatch (clock_test.py proves that case).
  - --pair over a cable: both ends pass, each naming the other.
  - --wiring over a loop, a cable and a port with nothing on it: each found as it is wired,
    the bare port "no answer" within the run's bound (exit 1: not every port passed).
  - a bit flipped and a byte dropped at a known offset: exit 1, "fail", the first difference
    at that offset.
  - no nodes and no card of the family: exit 2, saying so; a node the kernel numbered with
    no UART behind it (ttyS10): exit 2, "no such port".
  - a port held open by another process: exit 3, "busy", the holder named, and not touched.
  - while a run holds a port, it holds it exclusively (TIOCEXCL: a user's open is refused);
    SIGTERM ends the run with the port put back and open to anyone again.
  - every port's settings (termios, and the driver's view of it: lines, counters aside) are
    after all of it what they were before, from a state that is not the driver's default.

Usage: porttest_test.py <work folder> <octa-porttest, or nothing when it is not built>
Exits 77 (skipped) when octa-porttest is not built, or QEMU or Debian's kernel cannot be had.
"""

import dataclasses
import json
import sys

import cabinet
import guest

BYTES = 4096
# QEMU's UART does not pace bytes: it moves them as fast as the emulation runs, 25 to 200
# kbit/s here depending on the host's load. Every case runs at rates well below that, where
# each reads as faster than set. At 115200 a loaded host makes the emulator several times
# slower than the rate, past the port test's bound for a rate (a few times its expected
# time), which no real card is; that is the emulator, not a fault worth a failing test.
RATES = "1200,9600"
# 30 kbit/s: faster than every rate above, and far from 8 times 9600 (76.8 kbit/s).
WIRE_CAP = 3000
PLAN = {name: dataclasses.replace(route, pace=WIRE_CAP) for name, route in cabinet.PLAN.items()}
LOOP, PAIR, BARE = "/dev/ttyS4", ("/dev/ttyS5", "/dev/ttyS6"), "/dev/ttyS7"
FLIPPED, DROPPED = "/dev/ttyS8", "/dev/ttyS9"
ALL = ["/dev/ttyS%d" % t for t in range(4, 10)]

# Settings that are nobody's default, so that a port left at defaults after a run shows.
# The driver's line of each port is read from /proc, which does not open the port.
SETTINGS = r"""
for node in {nodes}; do {prepare}
    echo "$node $(stty -F $node -g) $(grep "^${{node#/dev/ttyS}}:" /proc/tty/driver/serial |
        sed -E 's/ (tx|rx):[0-9]+//g')"
done
"""
PREPARE = "stty -F $node 57600 cs7 parenb parodd -icanon min 3 time 7 -echo || exit 10"

# The holder opens the port through the shell; the case waits until it holds it (bounded).
BUSY = r"""
sleep 1000 < {node} &
holder=$!
i=0
until [ "$(readlink /proc/$holder/fd/0)" = {node} ]; do
    i=$((i + 1)); [ $i -le 200 ] || exit 11
    usleep 50000
done
echo "holder $holder" >&2
octa-porttest --loopback {node} --json; rc=$?
kill $holder
exit $rc
"""


# Root may open an exclusive port anyway: the one who is turned away is a user. The case
# waits until octa-porttest has the port open (its fd, which does not touch the port) and
# then until a user's open is refused; then ends the run with SIGTERM, which must put the
# port back as it was found (settings_after) and leave it open to anyone again.
EXCLUSIVE = r"""
chmod 666 {node}
as_user() {{ su -s /bin/sh nobody -c "$*"; }}
as_user "stty -F {node} -g" >/dev/null || exit 13
octa-porttest --loopback {node} --rates 9600 --bytes 1000000 --json >/dev/null 2>&1 &
pt=$!
i=0
until ls -l /proc/$pt/fd 2>/dev/null | grep -q '{node}$' && ! as_user "stty -F {node} -g" \
        >/dev/null 2>/tmp/refused; do
    kill -0 $pt 2>/dev/null || {{ echo "octa-porttest ended before it held the port"; exit 12; }}
    i=$((i + 1)); [ $i -le 500 ] || exit 11
    usleep 20000
done
echo "while testing, a user's open: $(cat /tmp/refused)"
kill -TERM $pt; wait $pt; echo "after SIGTERM: exit $?"
as_user "stty -F {node} -g" >/dev/null && echo "then a user's open: works"
"""


def porttest(*args):
    return "octa-porttest " + " ".join(args) + "\n"


CASES = [
    ("settings", SETTINGS.format(nodes=" ".join(ALL), prepare=PREPARE + ";"), 60),
    ("loopback", porttest("--loopback", LOOP, "--rates %s --bytes %d --json" % (RATES, BYTES)), 120),
    ("loopback_text", porttest("--loopback", LOOP, "--rates 9600 --bytes %d" % BYTES), 120),
    ("pair", porttest("--pair", *PAIR, "--rates 9600 --bytes %d --json" % BYTES), 120),
    ("wiring", porttest("--wiring", LOOP, *PAIR, BARE, "--rates 9600 --bytes %d --json" % BYTES), 120),
    ("wiring_text", porttest("--wiring", LOOP, *PAIR, BARE, "--rates 9600 --bytes %d" % BYTES), 120),
    ("flipped", porttest("--loopback", FLIPPED, "--rates 9600 --bytes %d --json" % BYTES), 120),
    ("dropped", porttest("--loopback", DROPPED, "--rates 9600 --bytes %d --json" % BYTES), 120),
    ("no_card", porttest("--wiring"), 60),
    ("empty_slot", porttest("--loopback /dev/ttyS10 --json"), 60),
    ("busy", BUSY.format(node=BARE), 60),
    ("exclusive", EXCLUSIVE.format(node=LOOP), 120),
    ("settings_after", SETTINGS.format(nodes=" ".join(ALL), prepare=""), 60),
]


def ports_of(run, checks, name):
    """{node: port object} of a --json run."""
    try:
        doc = json.loads(run.out)
    except ValueError as e:
        checks.true("%s: JSON on standard output" % name, False, "%s in %r" % (e, run.out[:400]))
        return {}
    if isinstance(doc, dict):
        doc = doc.get("ports", [doc])
    return {p.get("node"): p for p in doc if isinstance(p, dict)}


def offset(difference):
    if isinstance(difference, dict):
        return difference.get("offset")
    return difference


def check_rates(checks, label, port, rates, count):
    got = port.get("rates") or []
    checks.equal("%s: rates run" % label, [r.get("rate") for r in got], rates)
    for r in got:
        what = "%s at %s" % (label, r.get("rate"))
        checks.equal("%s: every byte, unchanged" % what,
                     [r.get(k) for k in ("sent", "received", "lost", "changed", "first_difference")],
                     [count, count, 0, 0, None])
        c = r.get("counters")
        checks.true("%s: the driver's counters moved by the bytes, no line errors" % what,
                    isinstance(c, dict) and c.get("rx") == r.get("received") and
                    c.get("tx") == count and not any(c.get(k) for k in c if k not in ("rx", "tx")),
                    repr(c))
        checks.true("%s: measured faster than set (QEMU does not pace)" % what,
                    (r.get("measured_rate") or 0) > r.get("rate", 0) and
                    r.get("rate_verdict") in ("faster", "8 times fast"),
                    "measured %r, verdict %r" % (r.get("measured_rate"), r.get("rate_verdict")))


def check_loopback(checks, runs):
    run = runs["loopback"]
    checks.equal("--loopback: exit 0, nothing on stderr (not a terminal)", (run.rc, run.err), (0, ""))
    port = ports_of(run, checks, "--loopback").get(LOOP, {})
    checks.equal("--loopback: mode, result", (port.get("mode"), port.get("result")), ("loopback", "pass"))
    checks.true("--loopback: peer is the port itself or none", port.get("peer") in (LOOP, None),
                repr(port.get("peer")))
    lines = port.get("handshake")
    checks.true("--loopback: no handshake line reported looped", isinstance(lines, dict) and
                lines and set(lines.values()) == {"open"}, repr(lines))
    check_rates(checks, "--loopback", port, [int(r) for r in RATES.split(",")], BYTES)
    text = runs["loopback_text"]
    checks.true("--loopback text: exit 0, says the rate measured faster than set",
                text.rc == 0 and "faster" in text.out.lower(), text.out)


def check_pair(checks, runs):
    run = runs["pair"]
    ports = ports_of(run, checks, "--pair")
    checks.equal("--pair: exit 0, both ends pass naming each other",
                 (run.rc, {n: (p.get("mode"), p.get("result"), p.get("peer")) for n, p in ports.items()}),
                 (0, {PAIR[0]: ("pair", "pass", PAIR[1]), PAIR[1]: ("pair", "pass", PAIR[0])}))
    for node in PAIR:
        check_rates(checks, "--pair " + node, ports.get(node, {}), [9600], BYTES)


def check_wiring(checks, runs):
    run = runs["wiring"]
    ports = ports_of(run, checks, "--wiring")
    checks.equal("--wiring: exit 1; loop, cable both ways, and no answer, each as wired",
                 (run.rc, {n: (p.get("result"), p.get("peer")) for n, p in ports.items()}),
                 (1, {LOOP: ("pass", LOOP), PAIR[0]: ("pass", PAIR[1]), PAIR[1]: ("pass", PAIR[0]),
                      BARE: ("no answer", None)}))
    text = runs["wiring_text"]
    checks.true("--wiring text: exit 1, a line for every port",
                text.rc == 1 and all(n in text.out for n in (LOOP,) + PAIR + (BARE,)), text.out)


def check_damage(checks, runs):
    # What the wire did to each port's stream, and which counter that must show in.
    for case, node, counter in (("flipped", FLIPPED, "changed"), ("dropped", DROPPED, "lost")):
        run = runs[case]
        port = ports_of(run, checks, case).get(node, {})
        rate = (port.get("rates") or [{}])[0]
        checks.equal("%s byte at %d: exit 1, fail, first difference there" % (case, cabinet.DAMAGE_AT),
                     (run.rc, port.get("result"), offset(rate.get("first_difference"))),
                     (1, "fail", cabinet.DAMAGE_AT))
        checks.true("%s byte: counted as %s" % (case, counter), (rate.get(counter) or 0) >= 1, repr(rate))


def check_no_port(checks, runs):
    # The guest has no card of the family; ttyS10 is a slot the kernel numbered (nr_uarts)
    # with no UART behind it, which only a real kernel shows.
    run = runs["no_card"]
    checks.true("--wiring with no nodes and no card: exit 2, says there is no card",
                run.rc == 2 and "no card" in run.err, "exit %d: %s" % (run.rc, run.err))
    run = runs["empty_slot"]
    port = ports_of(run, checks, "empty slot").get("/dev/ttyS10", {})
    checks.equal("an empty slot of the kernel's (ttyS10): exit 2, no such port",
                 (run.rc, port.get("result")), (2, "no such port"))


def check_busy(checks, runs):
    run = runs["busy"]
    holder = next((l.split()[1] for l in run.err.splitlines() if l.startswith("holder ")), "?")
    port = ports_of(run, checks, "busy port").get(BARE, {})
    checks.equal("busy port: exit 3, result busy", (run.rc, port.get("result")), (3, "busy"))
    named = json.dumps(port)
    checks.true("busy port: the holder named (sleep, pid %s)" % holder,
                "sleep" in named and holder in named, named)


def check_exclusive(checks, runs):
    run = runs["exclusive"]
    lines = run.out.splitlines()
    checks.equal("exclusive while testing: a user's open refused as busy; SIGTERM ends the run "
                 "(143) and the port opens to anyone again",
                 (run.rc, len(lines) == 3 and "busy" in lines[0].lower(), lines[1:]),
                 (0, True, ["after SIGTERM: exit 143", "then a user's open: works"]))


def check_settings(checks, runs):
    before = runs["settings"].out.splitlines()
    after = runs["settings_after"].out.splitlines()
    checks.true("settings recorded for every port", len(before) == len(ALL), "\n".join(before))
    checks.equal("every port's termios and lines after the runs as before", after, before)


def main():
    work, program = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else "")
    if not program:
        cabinet.skip("octa-porttest not built")
    qt = guest.qt_libraries(program)
    if qt:
        cabinet.skip("octa-porttest loads %s; the guest carries no Qt" % " ".join(qt))
    image = cabinet.image(work, "porttest")
    image.add_program(program, "octa-porttest")
    image.add_file("etc/passwd", "root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n")
    image.add_file("etc/group", "root:x:0:\nnogroup:x:65534:\n")
    runs = cabinet.boot(work, "porttest", image, CASES, PLAN).cases
    checks = cabinet.Checks()
    for check in (check_settings, check_loopback, check_pair, check_wiring, check_damage,
                  check_no_port, check_busy, check_exclusive):
        check(checks, runs)
    return checks.exit()


if __name__ == "__main__":
    sys.exit(main())
