#!/usr/bin/env python3
"""octa-porttest tells a card clocked 8 times too fast from a UART that does not pace, on the
kernel's own 8250 driver, in one boot of the cabinet.

A card whose clock jumper is at 8X while the kernel counts with 1X carries every byte, but 8
times faster than the rate: no device at the set rate on the far end understands it. Here the
wire plays that card on ttyS4: it delivers the loop's bytes at 8 times what 9600 carries
(7680 bytes a second), whatever QEMU's UART would do. ttyS5 is a loop the wire does not pace:
QEMU's UART moves bytes as fast as the emulation runs.

  - ttyS4 tested at 9600: exit 1, the port and its rate "clock mismatch", measured about 8
    times 9600, and the text names the clock.
  - ttyS4 tested at 1200 and 9600: the same bits per second at both rates is not a clock
    (a clock multiplies every rate by 8): exit 0, "pass".
  - ttyS5 tested at 1200 and 9600: exit 0, "pass", with its remark that the UART does not
    pace bytes to its rate.

Usage: clock_test.py <work folder> <octa-porttest, or nothing when it is not built>
Exits 77 (skipped) when octa-porttest is not built, or QEMU or Debian's kernel cannot be had.
"""

import json
import sys

import cabinet
from wire import Route

CLOCKED, UNPACED = "/dev/ttyS4", "/dev/ttyS5"
EIGHT_TIMES_9600 = 9600 * 8 / 10  # bytes a second: 10 bits a byte on the wire
PLAN = {name: Route(None) for card in cabinet.CARDS for name in card}
PLAN["ttyS4"] = Route("ttyS4", pace=EIGHT_TIMES_9600)
PLAN["ttyS5"] = Route("ttyS5")
BYTES = 4096


def porttest(*args):
    return "octa-porttest " + " ".join(args) + "\n"


CASES = [
    ("clock", porttest("--loopback", CLOCKED, "--rates 9600 --bytes %d --json" % BYTES), 120),
    ("clock_text", porttest("--loopback", CLOCKED, "--rates 9600 --bytes %d" % BYTES), 120),
    ("fixed_pace", porttest("--loopback", CLOCKED, "--rates 1200,9600 --bytes %d --json" % BYTES), 120),
    ("unpaced", porttest("--loopback", UNPACED, "--rates 1200,9600 --bytes %d --json" % BYTES), 120),
    ("unpaced_text", porttest("--loopback", UNPACED, "--rates 1200,9600 --bytes %d" % BYTES), 120),
]


def port_of(run, checks, name, node):
    try:
        doc = json.loads(run.out)
    except ValueError as e:
        checks.true("%s: JSON on standard output" % name, False, "%s in %r" % (e, run.out[:400]))
        return {}
    ports = doc.get("ports", []) if isinstance(doc, dict) else doc
    return next((p for p in ports if isinstance(p, dict) and p.get("node") == node), {})


def summary(port):
    return [(r.get("rate"), r.get("result"), r.get("rate_verdict"), r.get("measured_rate"))
            for r in port.get("rates") or []]


def check_clock(checks, runs):
    run = runs["clock"]
    port = port_of(run, checks, "clock", CLOCKED)
    rate = (port.get("rates") or [{}])[0]
    checks.equal("8 times 9600 at 9600: exit 1, the port and the rate a clock mismatch, every byte",
                 (run.rc, port.get("result"), rate.get("result"), rate.get("rate_verdict"),
                  rate.get("received"), rate.get("lost"), rate.get("changed")),
                 (1, "clock mismatch", "clock mismatch", "8 times fast", BYTES, 0, 0))
    measured = rate.get("measured_rate") or 0
    checks.true("8 times 9600 at 9600: measured about 8 times the rate",
                6.5 * 9600 <= measured <= 9 * 9600, "measured %r" % measured)
    checks.true("8 times 9600 at 9600: the verdict names the clock",
                "clock" in (port.get("verdict") or ""), repr(port.get("verdict")))
    text = runs["clock_text"]
    checks.true("8 times 9600 at 9600, text: exit 1, the port's line says clock mismatch",
                text.rc == 1 and (CLOCKED + ": clock mismatch: ") in text.out, text.out)


def check_fixed_pace(checks, runs):
    run = runs["fixed_pace"]
    port = port_of(run, checks, "fixed pace", CLOCKED)
    checks.equal("the same bit/s at 1200 and 9600 is no clock: exit 0, pass at both, faster at both",
                 (run.rc, port.get("result"), [(r[0], r[1], r[2]) for r in summary(port)]),
                 (0, "pass", [(1200, "pass", "faster"), (9600, "pass", "faster")]))


def check_unpaced(checks, runs):
    run = runs["unpaced"]
    port = port_of(run, checks, "unpaced", UNPACED)
    checks.equal("an unpaced loop at 1200 and 9600: exit 0, pass at both, faster at both",
                 (run.rc, port.get("result"), [(r[0], r[1], r[2]) for r in summary(port)]),
                 (0, "pass", [(1200, "pass", "faster"), (9600, "pass", "faster")]))
    text = runs["unpaced_text"]
    checks.true("an unpaced loop, text: exit 0, pass, with the remark that the UART does not pace",
                text.rc == 0 and (UNPACED + ": pass: ") in text.out and "does not pace" in text.out, text.out)


def main():
    work, program = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else "")
    if not program:
        cabinet.skip("octa-porttest not built")
    image = cabinet.image(work, "clock")
    image.add_program(program, "octa-porttest")
    runs = cabinet.boot(work, "clock", image, CASES, PLAN).cases
    checks = cabinet.Checks()
    for check in (check_clock, check_fixed_pace, check_unpaced):
        check(checks, runs)
    return checks.exit()


if __name__ == "__main__":
    sys.exit(main())
