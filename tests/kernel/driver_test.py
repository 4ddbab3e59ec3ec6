#!/usr/bin/env python3
"""The kernel's own 8250 driver on QEMU's PCI serial cards, with busybox in the guest.

  1. sysfs as our programs read it: ttyS4-ttyS9 are 16550A ports (type 4) at the 1X clock,
     8 bytes apart on one interrupt per card, and their `device` link walks up to the card's
     PCI function (QEMU's 1b36:0004 and 1b36:0003); the legacy slots ttyS1-ttyS3 are empty.
  2. Bytes through the driver and the wire, every port at once: a loopback, both directions of
     a cable, a port with nothing on it, a changed bit and a dropped byte where the wire put
     them. The driver's own counters (/proc/tty/driver/serial) agree with what moved.
  3. slotscan on the real sysfs: QEMU's cards are not of the family, so it finds no card
     (exit 2) - skipped while slotscan loads Qt, which the guest does not carry.

Usage: driver_test.py <work folder> <slotscan>
Exits 77 (skipped) when QEMU or Debian's kernel cannot be had.
"""

import hashlib
import random
import re
import sys

import cabinet
import guest

SIZE = 4096
PORTS = range(4, 10)

SYSFS = r"""
for t in 1 2 3 4 5 6 7 8 9; do
    d=/sys/class/tty/ttyS$t
    dev=$(readlink -f $d/device)
    # The PCI function is the device itself or one of its parents, depending on the kernel.
    f=$dev
    while [ -n "$f" ] && [ "$(readlink -f $f/subsystem)" != /sys/bus/pci ]; do f=${f%/*}; done
    printf 'ttyS%s port=%s irq=%s uartclk=%s type=%s line=%s device=%s' $t \
        $(cat $d/port) $(cat $d/irq) $(cat $d/uartclk) $(cat $d/type) $(cat $d/line) $dev
    [ -n "$f" ] && printf ' pci=%s vendor=%s id=%s' ${f##*/} $(cat $f/vendor) $(cat $f/device)
    echo
done
"""

# Every port is held open by the shell for the whole transfer, so that nothing arrives at a
# closed port (the driver would throw it away); closing them at the end waits until each
# has sent everything, and only then are the counters read.
BYTES = r"""
exec 4<>/dev/ttyS4 5<>/dev/ttyS5 6<>/dev/ttyS6 7<>/dev/ttyS7 8<>/dev/ttyS8 9<>/dev/ttyS9
for t in 4 5 6 7 8 9; do stty -F /dev/ttyS$t raw -echo 115200 || exit 10; done
grep '^[4-9]:' /proc/tty/driver/serial > /tmp/before
timeout 60 head -c {size} <&4 > rx4 &
timeout 60 head -c {size} <&5 > rx5 &
timeout 60 head -c {size} <&6 > rx6 &
timeout 60 head -c {size} <&8 > rx8 &
timeout 60 head -c {short} <&9 > rx9 &
cat /data/a >&4 & cat /data/b >&5 & cat /data/c >&6 &
cat /data/a >&7 & cat /data/a >&8 & cat /data/a >&9 &
wait
exec 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
grep '^[4-9]:' /proc/tty/driver/serial > /tmp/after
for t in 4 5 6 8 9; do echo "rx$t $(wc -c < rx$t) $(md5sum < rx$t | cut -d' ' -f1)"; done
sed 's/^/before /' /tmp/before
sed 's/^/after /' /tmp/after
echo "where ttyS8 differs (cmp -l):"; cmp -l /data/a rx8 | head -5
echo "where ttyS9 differs (cmp -l):"; cmp -l /data/a rx9 | head -3
"""

SLOTSCAN = r"""
slotscan --ports --json --sysfs-root /sys; echo "exit $?"
slotscan --ports --setserial --sysfs-root /sys; echo "exit $?"
"""


def parse_fields(line):
    return dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)


def check_sysfs(checks, run):
    ports = {line.split()[0]: parse_fields(line) for line in run.out.splitlines()
             if line.startswith("ttyS")}
    for t in (1, 2, 3):
        checks.equal("ttyS%d is an empty legacy slot" % t, ports.get("ttyS%d" % t, {}).get("type"), "0")
    for card, device in zip(cabinet.CARDS, ("0x0004", "0x0003")):
        facts = [ports.get(name, {}) for name in card]
        checks.equal("%s: 16550A ports at the 1X clock, lines as named" % "-".join(card),
                     [(f.get("type"), f.get("uartclk"), f.get("line")) for f in facts],
                     [("4", "1843200", name[4:]) for name in card])
        addresses = [int(f.get("port", "0"), 16) for f in facts]
        checks.equal("%s: 8 bytes apart" % "-".join(card),
                     [a - addresses[0] for a in addresses], [8 * i for i in range(len(card))])
        checks.true("%s: one interrupt" % "-".join(card),
                    len({f.get("irq") for f in facts}) == 1 and facts[0].get("irq") not in ("0", None))
        checks.equal("%s: device walks up to one PCI function of QEMU's card" % "-".join(card),
                     {(f.get("pci"), f.get("vendor"), f.get("id")) for f in facts},
                     {(facts[0].get("pci"), "0x1b36", device)})
        pci = facts[0].get("pci", "?")
        guest.log("fact: %s device -> %s (%s)" % (card[0], facts[0].get("device"),
                  "the PCI function itself" if facts[0].get("device", "").endswith("/" + pci)
                  else "a child of PCI function " + pci))


def counters(lines, prefix):
    """{port: {counter: value}} from /proc/tty/driver/serial lines that start with `prefix`."""
    out = {}
    for line in lines:
        if line.startswith(prefix + " "):
            port, rest = line[len(prefix) + 1:].split(":", 1)
            out[int(port)] = {k: int(v) for k, v in re.findall(r"\b(tx|rx|fe|pe|brk|oe|bo):(\d+)", rest)}
    return out


def check_bytes(checks, run, data):
    a, b, c = data["a"], data["b"], data["c"]
    flipped = bytearray(a)
    flipped[cabinet.DAMAGE_AT] ^= cabinet.FLIP_MASK
    dropped = a[:cabinet.DAMAGE_AT] + a[cabinet.DAMAGE_AT + 1:]
    # What each port must have received: its own bytes back, its cable partner's, or damaged.
    expected = {4: a, 5: c, 6: b, 8: bytes(flipped), 9: dropped}
    received = {int(m.group(1)): (int(m.group(2)), m.group(3))
                for m in re.finditer(r"^rx(\d) (\d+) ([0-9a-f]+)$", run.out, re.M)}
    for port, want in expected.items():
        checks.equal("ttyS%d received what the wire carried to it" % port, received.get(port),
                     (len(want), hashlib.md5(want).hexdigest()))
    lines = run.out.splitlines()
    before, after = counters(lines, "before"), counters(lines, "after")
    diff = {p: {k: after.get(p, {}).get(k, 0) - before.get(p, {}).get(k, 0)
                for k in ("tx", "rx", "fe", "pe", "brk", "oe", "bo")} for p in PORTS}
    rx = {4: SIZE, 5: SIZE, 6: SIZE, 7: 0, 8: SIZE, 9: SIZE - 1}
    checks.equal("driver counters: tx, rx and no line errors per port",
                 diff, {p: {"tx": SIZE, "rx": rx[p], "fe": 0, "pe": 0, "brk": 0, "oe": 0, "bo": 0}
                        for p in PORTS})


def main():
    work, slotscan = sys.argv[1:3]
    rng = random.Random(422485)
    data = {k: rng.randbytes(SIZE) for k in "abc"}
    image = cabinet.image(work, "driver")
    for k, v in data.items():
        image.add_file("data/" + k, v)
    cases = [("sysfs", SYSFS, 30),
             ("bytes", BYTES.format(size=SIZE, short=SIZE - 1), 120)]
    qt = guest.qt_libraries(slotscan)
    if qt:
        guest.log("SKIP slotscan in the guest: it loads %s (a tool that runs at boot should "
                  "load no Qt)" % " ".join(qt))
    else:
        image.add_program(slotscan)
        cases.append(("slotscan", SLOTSCAN, 30))

    result = cabinet.boot(work, "driver", image, cases)
    checks = cabinet.Checks()
    check_sysfs(checks, result.cases["sysfs"])
    check_bytes(checks, result.cases["bytes"], data)
    checks.equal("wire: every port transmitted its bytes; each got what its plug or cable gives",
                 result.wire, {"ttyS4": (SIZE, SIZE), "ttyS5": (SIZE, SIZE), "ttyS6": (SIZE, SIZE),
                               "ttyS7": (SIZE, 0), "ttyS8": (SIZE, SIZE), "ttyS9": (SIZE, SIZE - 1)})
    if "slotscan" in result.cases:
        out = result.cases["slotscan"].out
        checks.true("slotscan --ports --json on the guest's sysfs: QEMU's cards are not ours, exit 2",
                    '"cards":[]' in out and out.count("exit 2") == 2, out)
    return checks.exit()


if __name__ == "__main__":
    sys.exit(main())
