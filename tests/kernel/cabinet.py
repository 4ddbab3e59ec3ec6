"""The machine both case groups boot, and what they share around it.

Two of QEMU's PCI serial cards: a four-port card (ttyS4-ttyS7) with a loopback plug on its
first port, a cable between its second and third, and nothing on its fourth; and a two-port
card (ttyS8, ttyS9) with loopback plugs that damage the stream once, at DAMAGE_AT: one flips
bits of that byte, the other drops it. A port whose stream is damaged carries one run only,
so that the offset on the wire is the offset in what the run sent.
"""

import os
import shutil
import sys

import guest
from wire import Route

CARDS = [["ttyS4", "ttyS5", "ttyS6", "ttyS7"], ["ttyS8", "ttyS9"]]
DAMAGE_AT = 1000
FLIP_MASK = 0x10
PLAN = {
    "ttyS4": Route("ttyS4"),
    "ttyS5": Route("ttyS6"),
    "ttyS6": Route("ttyS5"),
    "ttyS7": Route(None),
    "ttyS8": Route("ttyS8", flip_at=DAMAGE_AT, mask=FLIP_MASK),
    "ttyS9": Route("ttyS9", drop_at=DAMAGE_AT),
}


class Checks:
    def __init__(self):
        self.failures = []

    def equal(self, label, got, want):
        if got == want:
            print("ok: %s" % label)
        else:
            self.failures.append("%s:\n  got  %r\n  want %r" % (label, got, want))

    def true(self, label, condition, detail=""):
        if condition:
            print("ok: %s" % label)
        else:
            self.failures.append("%s%s" % (label, (": " + detail) if detail else ""))

    def exit(self):
        for f in self.failures:
            print("FAIL:", f)
        print("%d failed" % len(self.failures) if self.failures else "all checks passed")
        return 1 if self.failures else 0


def image(work, group):
    """An empty initramfs staged in the build tree, in a folder of this group's own: what a
    run killed outright left there goes at the next run."""
    scratch = os.path.join(work, group + ".scratch")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    try:
        return guest.Initramfs(scratch)
    except guest.Unavailable as e:
        skip(str(e))


def skip(reason):
    print("SKIP:", reason)
    sys.exit(guest.SKIP)


def boot(work, group, image, cases, plan=None):
    """Boots the cabinet with `image` and runs `cases`; prints what the guest printed. Exits 1
    (with the console's tail) when the guest did not run every case to the end, 77 when the
    machine cannot boot it at all. `plan` replaces the cabinet's wiring (same ports)."""
    try:
        kernel = guest.find_kernel(os.environ.get("SETUP_KERNEL_CACHE") or
                                   os.path.join(work, "kernel-cache"))
        guest.find_qemu()
    except guest.Unavailable as e:
        image.cleanup()
        skip(str(e))
    log_path = os.path.join(work, group + ".console.log")
    guest.log("booting", os.path.basename(kernel), "- console in", log_path)
    result = guest.boot(kernel, image, CARDS, plan or PLAN, cases, log_path)
    if result.problem:
        print(guest.transcript(result, tail=60))
        print("FAIL:", result.problem)
        sys.exit(1)
    print("---- guest console")
    print(guest.transcript(result))
    print("---- end of guest console")
    guest.log("boot to /init %.1f s, whole run %.1f s; cases: %s; host load %.1f" % (
        result.boot_seconds, result.total_seconds,
        ", ".join("%s %.1f s" % (c.name, c.seconds) for c in result.cases.values()),
        os.getloadavg()[0]))
    return result
