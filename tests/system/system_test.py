#!/usr/bin/env python3
"""The package on a whole Debian 12 under QEMU, booted four times: the settings that
`slotscan --apply` asks the service for last across restarts, a cut-off apply leaves every
file whole, and `slotscan --revert` leaves the machine as it was.

The machine: Debian 12 made by debootstrap (minbase, with systemd, udev, D-Bus, Debian's
kernel and initramfs-tools; polkitd, pkexec, libpam-systemd and inotify-tools with apt), the
package installed with apt, two users (`admin`, whom a polkit rule grants every action of the
service, and `guest`, whom nothing grants), written into a raw ext4 image with mke2fs -d and
booted with its own kernel and initrd. QEMU's pci-serial-4x sits behind a PCI bridge and poses
as an OCTA-422 from early boot (guest/pose-card.sh), so four of the card's ports are
registered at the 1X clock and four are not, as on a machine fresh from the box.

A unit of the test (guest/step.sh) runs each boot's step and speaks on the console:
  1. the ports as they come (four clocked against the 8X jumper, four not registered); guest's
     apply is refused (3) and writes nothing; calls with wrong arguments are refused and write
     nothing; admin's apply is cut off by a reset while the service writes its files;
  2. each of the service's files is absent or exactly what the finished apply writes, each
     port as before or as applied; admin applies (0);
  3. with nothing run first, every port is ready at 8X, named under /dev/serial/octa and kept
     from ModemManager, no unit of ours holds up the boot, the service was not started and
     exits when idle after admin's revert (0);
  4. the ports as they came, /etc exactly as before the first apply.

The debootstrapped root is kept as a tarball in the work folder (SETUP_SYSTEM_CACHE names
another), made once by `--image` while the package is built. Each boot's console is kept
beside the test as system.bootN.console.log. Needs root (or sudo without a password),
debootstrap, QEMU, mke2fs and the Debian mirror (SETUP_DEBIAN_MIRROR); exits 77 (skipped),
saying why, without them.

Usage: system_test.py --image <work folder>
       system_test.py <work folder> <folder with the .deb> <project version>
"""

import glob
import hashlib
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

SKIP = 77
SUITE = "bookworm"
PACKAGE = "octa-setup"
HERE = os.path.dirname(os.path.abspath(__file__))
GUEST = os.path.join(HERE, "guest")
INCLUDE = "systemd-sysv,udev,dbus,initramfs-tools,kmod"
# With apt: polkitd, as debootstrap does not resolve its logind alternative; and the kernel,
# once initramfs-tools is told to take only the modules that reach the root (the virtio disk
# and ext4): its whole set of modules took minutes to pack and seconds to unpack at each boot.
WITH_APT = ["linux-image-amd64", "polkitd", "pkexec", "libpam-systemd", "inotify-tools"]
INITRAMFS_CONF = "MODULES=list\n"
INITRAMFS_MODULES = "virtio_pci\nvirtio_blk\next4\n"
# The package's libraries, installed with the root so that a run does not fetch them each time
# (apt fetches whatever else the package wants when it is installed).
PRELOAD = ["libqt6widgets6", "libjpeg62-turbo", "libxcb-xinput0", "fonts-liberation",
           "fonts-dejavu-core"]
# A lean root: no documentation, manual pages or translations.
DPKG_LEAN = """path-exclude=/usr/share/doc/*
path-include=/usr/share/doc/*/copyright
path-exclude=/usr/share/man/*
path-exclude=/usr/share/info/*
path-exclude=/usr/share/locale/*
path-include=/usr/share/locale/locale.alias
path-exclude=/usr/share/lintian/*
"""
CHROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
IMAGE_SIZE = "4G"
BOOT_OPTIONS = ("root=/dev/vda rw console=ttyS0 8250.nr_uarts=16 panic=-1 quiet loglevel=3 "
                "systemd.show_status=false")
BOOT_TIMEOUT = 900      # TCG on two busy cores: about a minute to multi-user, then the step
CARD = "0x5a17"
OURS = ("/etc/octa-setup/ports.conf", "/etc/udev/rules.d/60-octa-serial.rules",
        "/etc/default/grub.d/octa-setup.cfg")
BUS_CALLS = ("apply-no-arguments", "apply-wrong-types", "apply-clock-as-number",
             "apply-clock-3x", "apply-clock-empty", "apply-unknown-card", "apply-port-past-h",
             "apply-level-not-offered", "apply-path-as-card", "apply-long-clock",
             "apply-long-card", "revert-wrong-types", "join-with-argument", "unknown-method",
             "properties-set")

_T0 = time.monotonic()
failures = []
timings = []


def log(*parts):
    print("[system %6.1fs]" % (time.monotonic() - _T0), *parts, flush=True)


def check(ok, message):
    if not ok:
        failures.append(message)
        log("FAILED:", message)
    return ok


class Skip(Exception):
    pass


class Failed(Exception):
    pass


def timed(what, start):
    seconds = time.monotonic() - start
    timings.append((what, seconds))
    log("%s: %.0f s" % (what, seconds))


# ---- what this machine must have

def preflight(mirror):
    path = os.environ.get("PATH", "/usr/bin:/bin").split(":")
    os.environ["PATH"] = ":".join(path + [d for d in ("/usr/sbin", "/sbin") if d not in path])
    missing = [t for t in ("debootstrap", "qemu-system-x86_64", "mke2fs", "chroot", "mount",
                           "tar", "dpkg-deb") if not shutil.which(t)]
    if missing:
        raise Skip("a whole Debian under QEMU needs %s (scripts/deps.sh --test)"
                   % ", ".join(missing))
    become_root()
    try:
        with urllib.request.urlopen("%s/dists/%s/Release" % (mirror.rstrip("/"), SUITE),
                                    timeout=20) as r:
            r.read(64)
    except Exception as e:   # any failure to reach it: no mirror here
        raise Skip("the Debian mirror %s cannot be reached (%s); SETUP_DEBIAN_MIRROR names "
                   "another" % (mirror, e))


def become_root():
    if os.geteuid() == 0:
        return
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL).returncode == 0:
        os.execvp("sudo", ["sudo", "-n", "--preserve-env=PATH,SETUP_DEBIAN_MIRROR,SETUP_SYSTEM_CACHE",
                           sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    raise Skip("a whole Debian needs root (debootstrap, chroot, mke2fs -d of a root's files) "
               "or sudo without a password")


# ---- the root: made once, kept as a tarball

def mounted_below(path):
    prefix = os.path.realpath(path) + "/"
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f if line.split()[4].startswith(prefix)]


def remove_tree(path):
    still = mounted_below(path)
    if still:
        raise Failed("NOT removing %s: still mounted there: %s" % (path, still))
    shutil.rmtree(path, ignore_errors=True)


class Chroot:
    """A root with /proc mounted for apt and the maintainer scripts; unmounted on leaving."""

    def __init__(self, path):
        self.path = path
        self.proc = os.path.join(path, "proc")

    def __enter__(self):
        subprocess.run(["mount", "-t", "proc", "proc", self.proc], check=True)
        return self

    def __exit__(self, *exc):
        if subprocess.run(["umount", self.proc], stderr=subprocess.DEVNULL).returncode:
            subprocess.run(["umount", "-l", self.proc])
        return False

    def run(self, args, what, timeout=1200, ok=(0,)):
        env = ["PATH=" + CHROOT_PATH, "HOME=/root", "LANG=C.UTF-8",
               "DEBIAN_FRONTEND=noninteractive"]
        out = subprocess.run(["chroot", self.path, "env", "-i"] + env + args,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, timeout=timeout)
        text = out.stdout.decode(errors="replace")
        if out.returncode not in ok:
            raise Failed("%s: %s exited %d:\n%s" % (what, " ".join(args), out.returncode,
                                                    text[-4000:]))
        return text

    def file(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def write(self, path, text, mode=0o644):
        target = self.file(path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w") as f:
            f.write(text)
        os.chmod(target, mode)


def cache_dir(work):
    return os.environ.get("SETUP_SYSTEM_CACHE") or work


def recipe_key():
    """What the cached root was made from: a change to it makes a new root."""
    recipe = repr((SUITE, INCLUDE, WITH_APT, PRELOAD, DPKG_LEAN, INITRAMFS_CONF,
                   INITRAMFS_MODULES, 1))
    return hashlib.sha256(recipe.encode()).hexdigest()[:16]


def tarball(work):
    return os.path.join(cache_dir(work), "debian12-system-%s.tar" % recipe_key())


def make_root_tarball(work, mirror):
    """debootstrap and apt into a fresh folder, then a tarball of it; nothing when the tarball
    of this recipe is there already."""
    tar = tarball(work)
    if os.path.exists(tar):
        log("the root made before: %s" % tar)
        return tar
    os.makedirs(os.path.dirname(tar), exist_ok=True)
    for old in glob.glob(os.path.join(os.path.dirname(tar), "debian12-system-*.tar")):
        os.remove(old)   # another recipe's
    root = os.path.join(work, "image-root")
    remove_tree(root)
    os.makedirs(root)
    start = time.monotonic()
    out = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + INCLUDE, SUITE,
                          root, mirror], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=2400)
    if out.returncode != 0:
        remove_tree(root)
        raise Failed("debootstrap failed (%d):\n%s" % (out.returncode,
                                                        out.stdout.decode(errors="replace")[-4000:]))
    timed("debootstrap --variant=minbase", start)
    start = time.monotonic()
    with Chroot(root) as c:
        c.write("/etc/dpkg/dpkg.cfg.d/01-lean", DPKG_LEAN)
        c.write("/etc/apt/apt.conf.d/01-lean", 'APT::Install-Recommends "false";\n'
                'APT::Install-Suggests "false";\n')
        c.write("/etc/initramfs-tools/conf.d/octa-system-test.conf", INITRAMFS_CONF)
        c.write("/etc/initramfs-tools/modules", INITRAMFS_MODULES)
        c.run(["apt-get", "update", "-q"], "apt-get update")
        c.run(["apt-get", "install", "-y", "-q"] + WITH_APT + PRELOAD, "apt-get install")
        c.run(["apt-get", "clean"], "apt-get clean")
        for d in ("usr/share/doc", "usr/share/man", "usr/share/info", "usr/share/locale"):
            # What debootstrap unpacked before the exclusions held (copyrights stay).
            subprocess.run(["find", c.file(d), "-type", "f", "!", "-name", "copyright",
                            "!", "-name", "locale.alias", "-delete"], check=False)
    timed("the kernel, polkitd, pkexec, libpam-systemd and the package's libraries with apt",
          start)
    start = time.monotonic()
    part = tar + ".part"
    subprocess.run(["tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-C", root,
                    "-cf", part, "."], check=True, timeout=600)
    os.replace(part, tar)
    remove_tree(root)
    timed("the root kept as %s (%d MB)" % (os.path.basename(tar), os.path.getsize(tar) >> 20),
          start)
    return tar


# ---- this run's machine

def read_guest(name):
    with open(os.path.join(GUEST, name)) as f:
        return f.read()


def make_disk(work, tar, deb):
    """The root unpacked, the package and the test's users, units and rule put in, written
    into a raw ext4 image; returns (image, kernel, initrd)."""
    root = os.path.join(work, "root")
    remove_tree(root)
    os.makedirs(root)
    start = time.monotonic()
    subprocess.run(["tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-C", root,
                    "-xf", tar], check=True, timeout=600)
    with Chroot(root) as c:
        shutil.copy(deb, c.file("/tmp"))
        local = "/tmp/" + os.path.basename(deb)
        try:
            said = c.run(["apt-get", "install", "-y", "-q", local], "apt-get install ./deb")
        except Failed:   # the package wants something the root lacks: fetch the lists
            c.run(["apt-get", "update", "-q"], "apt-get update")
            said = c.run(["apt-get", "install", "-y", "-q", local], "apt-get install ./deb")
        log("installed: " + " | ".join(l for l in said.splitlines() if PACKAGE in l)[:400])
        os.remove(c.file(local))
        c.run(["useradd", "-m", "-s", "/bin/bash", "admin"], "useradd admin")
        c.run(["useradd", "-m", "-s", "/bin/bash", "guest"], "useradd guest")
        c.write("/etc/polkit-1/rules.d/60-octa-admin.rules", read_guest("60-octa-admin.rules"))
        c.write("/usr/local/sbin/octa-pose-card", read_guest("pose-card.sh"), 0o755)
        c.write("/usr/local/sbin/octa-system-test", read_guest("step.sh"), 0o755)
        c.write("/usr/local/sbin/octa-bus-call", read_guest("bus-call.sh"), 0o755)
        for unit in ("octa-pose-card.service", "octa-system-test.service"):
            c.write("/etc/systemd/system/" + unit, read_guest(unit))
        c.run(["systemctl", "enable", "octa-pose-card.service", "octa-system-test.service"],
              "systemctl enable")
        # The console is the test's: no login prompt on it.
        c.run(["systemctl", "mask", "serial-getty@ttyS0.service"], "systemctl mask")
        c.write("/etc/hostname", "octa-test\n")
        c.write("/var/lib/octa-system-test/boot", "1\n")
        # The machine's id now, so that the first boot changes nothing in /etc by itself.
        machine_id = c.file("/etc/machine-id")
        if not os.path.exists(machine_id) or os.path.getsize(machine_id) == 0:
            c.run(["systemd-machine-id-setup"], "systemd-machine-id-setup")
        c.run(["apt-get", "clean"], "apt-get clean")
    shutil.rmtree(os.path.join(root, "var/lib/apt/lists"), ignore_errors=True)
    os.makedirs(os.path.join(root, "var/lib/apt/lists/partial"))
    kernels = sorted(glob.glob(os.path.join(root, "boot/vmlinuz-*")))
    initrds = sorted(glob.glob(os.path.join(root, "boot/initrd.img-*")))
    if not kernels or not initrds:
        raise Failed("the root has no kernel or initrd in /boot: %s" % os.listdir(
            os.path.join(root, "boot")))
    kernel, initrd = os.path.join(work, "vmlinuz"), os.path.join(work, "initrd.img")
    shutil.copy(kernels[-1], kernel)
    shutil.copy(initrds[-1], initrd)
    image = os.path.join(work, "system.img")
    if os.path.exists(image):
        os.remove(image)
    out = subprocess.run(["mke2fs", "-q", "-t", "ext4", "-d", root, "-L", "octa-root", image,
                          IMAGE_SIZE], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=600)
    if out.returncode != 0:
        raise Failed("mke2fs -d failed: %s" % out.stdout.decode(errors="replace"))
    remove_tree(root)
    timed("the disk: package installed, users and units, mke2fs -d", start)
    return image, kernel, initrd


# ---- a boot

class Case:
    def __init__(self, name):
        self.name, self.rc, self.lines, self.uptime = name, None, [], None

    @property
    def out(self):
        return "\n".join(self.lines)


class Boot:
    def __init__(self, number):
        self.number = number
        self.cases = {}
        self.said_boot = None
        self.done = False
        self.armed = False
        self.cut = None
        self.seconds = None
        self.problem = None


def die_with_parent():
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG


def qemu_command(image, kernel, initrd):
    args = ["qemu-system-x86_64", "-accel", "tcg", "-m", "1024", "-smp", "1", "-no-reboot",
            "-display", "none", "-vga", "none", "-nic", "none", "-monitor", "none",
            "-serial", "stdio", "-kernel", kernel, "-initrd", initrd, "-append", BOOT_OPTIONS,
            "-drive", "file=%s,if=none,id=d0,format=raw,cache=unsafe" % image,
            "-device", "virtio-blk-pci,drive=d0,disable-legacy=on",
            # The card behind a bridge, whose I/O window leaves the card's other 32 bytes free.
            "-device", "pci-bridge,id=br1,chassis_nr=1"]
    card = ["pci-serial-4x", "bus=br1"]
    for i in range(1, 5):
        args += ["-chardev", "null,id=octa%d" % i]
        card.append("chardev%d=octa%d" % (i, i))
    return args + ["-device", ",".join(card)]


def boot(number, image, kernel, initrd, log_path):
    """One boot, read line by line from the console until QEMU ends (a power-off, or the
    reset of a cut: -no-reboot ends QEMU either way)."""
    result = Boot(number)
    current = None
    start = time.monotonic()
    with open(log_path, "w", buffering=1) as log_file:
        args = qemu_command(image, kernel, initrd)
        log_file.write("$ " + " ".join(args) + "\n")
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        buf = b""
        try:
            while True:
                left = start + BOOT_TIMEOUT - time.monotonic()
                if left <= 0:
                    result.problem = "no power-off within %d s" % BOOT_TIMEOUT
                    break
                if not sel.select(min(left, 5)):
                    continue
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for raw in lines:
                    line = raw.decode("utf-8", "replace").rstrip("\r")
                    log_file.write(line + "\n")
                    # Escape sequences of the firmware may stand before a marker.
                    at = line.find("@@")
                    if at < 0:
                        continue
                    line = line[at:]
                    words = line.split()
                    if line.startswith("@@| ") or line == "@@|":
                        if current is not None:
                            current.lines.append(line[4:])
                    elif words[0] == "@@BOOT":
                        result.said_boot = int(words[1])
                        log("boot %d: the guest runs step %s after %.0f s"
                            % (number, words[1], time.monotonic() - start))
                    elif words[0] == "@@BEGIN":
                        current = Case(words[1])
                    elif words[0] == "@@END" and current is not None:
                        current.rc, current.uptime = int(words[2]), float(words[3])
                        result.cases[current.name] = current
                        log("boot %d: %s exit %d" % (number, current.name, current.rc))
                        current = None
                    elif words[0] == "@@ARMED":
                        result.armed = True
                    elif words[0] == "@@CUT":
                        result.cut = line[len("@@CUT "):]
                    elif words[0] == "@@DONE":
                        result.done = True
        finally:
            if proc.poll() is None:
                try:
                    proc.wait(timeout=60 if result.done else 1)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    result.seconds = time.monotonic() - start
    timed("boot %d" % number, start)
    return result


# ---- reading what the guest said

def case(b, name):
    c = b.cases.get(name)
    if c is None:
        raise Failed("boot %d: the step never reported %s (console: system.boot%d.console.log)"
                     % (b.number, name, b.number))
    return c


def ports(b, name):
    c = case(b, name)
    try:
        return json.loads(c.out)
    except ValueError:
        raise Failed("boot %d: %s is not slotscan's JSON (exit %d):\n%s"
                     % (b.number, name, c.rc, c.out[:2000]))


def port_states(scan):
    return {(p["card"], p["letter"]): p["state"] for p in scan.get("ports", [])}


def etc_state(b, name):
    return case(b, name).out.splitlines()


def ours(b, name):
    """{path: checksum or None}, and the entries beside our files that are not ours."""
    files, strays = {}, []
    for line in case(b, name).lines:
        words = line.split()
        if words[:1] == ["file"]:
            files[words[1]] = words[2]
        elif words[:1] == ["absent"]:
            files[words[1]] = None
        elif words[:1] == ["entry"] and words[1] not in OURS and any(
                os.path.dirname(o) == os.path.dirname(words[1])
                and (o.startswith("/etc/octa-setup/")
                     or os.path.basename(o) in os.path.basename(words[1])) for o in OURS):
            # Beside one of ours and named after it (or anything in our own folder): a
            # temporary file of a write that did not finish.
            strays.append(words[1])
    return files, strays


def differs(a, b):
    sa, sb = set(a), set(b)
    return sorted(sb - sa)[:10], sorted(sa - sb)[:10]


def judge_boot1(b, before):
    check(b.said_boot == 1, "boot 1: the guest ran step %s" % b.said_boot)
    states = port_states(before)
    log("the ports as they come: %s" % states)
    check(before.get("scan") == "ok" and len(states) == 8,
          "boot 1: slotscan does not see the posing card's eight ports: %s"
          % json.dumps(before)[:600])
    check(sorted(states.values()) == ["clock-mismatch"] * 4 + ["not-registered"] * 4,
          "boot 1: want four ports clocked against the 8X jumper and four not registered, "
          "have %s" % states)
    check(case(b, "ports-before-text").rc != 0, "boot 1: slotscan --ports --clock 8X exits 0 "
          "on ports that are not ready")
    etc0 = etc_state(b, "etc-before")
    g = case(b, "guest-apply")
    check(g.rc == 3, "boot 1: guest's slotscan --apply --clock 8X exits %d, want 3 (not "
          "authorised):\n%s" % (g.rc, g.out))
    added, gone = differs(etc0, etc_state(b, "etc-after-guest"))
    check(not added and not gone, "boot 1: guest's refused apply changed /etc: %s, gone %s"
          % (added, gone))
    # polkit's read action is allowed without a password in an active session on a seat; the
    # session that su -l opens from the test's unit has no seat (logind's class "background"),
    # so polkit asks for a password there and no agent answers. What the check said is logged;
    # that it changed nothing is judged with the calls below.
    gc = case(b, "guest-check")
    log("guest's --check in a session without a seat: exit %d: %s" % (gc.rc, gc.out[:200]))
    ac = case(b, "admin-check")
    check(ac.rc == 0, "boot 1: admin's --check exits %d:\n%s" % (ac.rc, ac.out))
    for call in BUS_CALLS:
        c = case(b, "bus-" + call)
        refused = c.rc != 0 or re.match(r"^b(a\(ssss\))?\s+false\b", c.out.strip())
        check(refused, "boot 1: the malformed call %s was not refused (exit %d): %s"
              % (call, c.rc, c.out[:300]))
    added, gone = differs(etc0, etc_state(b, "etc-after-calls"))
    check(not added and not gone, "boot 1: the malformed calls changed /etc: %s, gone %s"
          % (added, gone))
    check(b.armed and not b.done, "boot 1: the apply was not cut off (armed %s, ran to the end "
          "%s)" % (b.armed, b.done))
    log("boot 1 cut: %s" % b.cut)
    return etc0


def judge_boot2(b, before):
    check(b.said_boot == 2, "boot 2: the guest ran step %s" % b.said_boot)
    cut, cut_strays = ours(b, "ours-after-cut")
    applied, strays = ours(b, "ours-applied")
    log("after the cut: %s; beside them: %s" % (cut, cut_strays))
    for path in OURS:
        check(cut.get(path) in (None, applied.get(path)),
              "boot 2: %s after the cut is neither absent nor what the apply writes "
              "(sha256 %s, applied %s)" % (path, cut.get(path), applied.get(path)))
    check(applied.get(OURS[0]) and applied.get(OURS[1]),
          "boot 2: the apply did not write its settings and rules: %s" % applied)
    check(not strays, "boot 2: temporary files of the cut write are still there after the "
          "next apply: %s" % strays)
    now = port_states(ports(b, "ports-after-cut"))
    done = port_states(ports(b, "ports-applied"))
    was = port_states(before)
    for key, state in now.items():
        check(state in (was.get(key), done.get(key)),
              "boot 2: port %s %s after the cut is %s: neither as before (%s) nor as applied "
              "(%s)" % (key[0], key[1], state, was.get(key), done.get(key)))
    c = case(b, "admin-apply")
    check(c.rc == 0, "boot 2: admin's slotscan --apply --clock 8X exits %d:\n%s" % (c.rc, c.out))
    check(set(done.values()) == {"ready"}, "boot 2: after the apply the ports are %s" % done)
    check(b.done, "boot 2: the step did not run to its end")
    return applied


def judge_boot3(b):
    check(b.said_boot == 3, "boot 3: the guest ran step %s" % b.said_boot)
    c = case(b, "setupd-at-boot")
    check(c.out.strip() == "inactive", "boot 3: octa-setupd.service at boot is %r, want "
          "inactive (started by D-Bus only)" % c.out.strip())
    scan = ports(b, "ports-at-boot")
    states = port_states(scan)
    check(len(states) == 8 and set(states.values()) == {"ready"},
          "boot 3: after the restart the ports are %s" % states)
    c = case(b, "ports-at-boot-text")
    check(c.rc == 0, "boot 3: slotscan --ports --clock 8X exits %d:\n%s" % (c.rc, c.out))
    nodes = {p["node"] for p in scan.get("ports", []) if p.get("node")}
    names = case(b, "names")
    links = re.findall(r"^l (/dev/serial/octa/\S+) -> (\S+)$", names.out, re.M)
    targets = {"/dev/" + os.path.basename(t) for _, t in links}
    check(names.rc == 0 and len(links) >= 8 and nodes <= targets,
          "boot 3: /dev/serial/octa does not name every port (%s):\n%s" % (sorted(nodes),
                                                                         names.out))
    ignored = set()
    for block in case(b, "udev-info").out.split("== ")[1:]:
        tty, _, props = block.partition("\n")
        if "ID_MM_DEVICE_IGNORE=1" in props.splitlines():
            ignored.add("/dev/" + tty.strip())
    check(ignored >= nodes, "boot 3: ModemManager is not kept off %s" % sorted(nodes - ignored))
    c = case(b, "boot-finished")
    check(c.out.split("\n")[0].strip() == "running", "boot 3: the system is %r after its boot, "
          "want running (no unit failed)" % c.out.strip())
    c = case(b, "critical-chain")
    check(c.rc == 0 and "multi-user.target" in c.out and not re.search(r"octa-setup|setupd", c.out),
          "boot 3: a unit of ours holds up the boot (exit %d):\n%s" % (c.rc, c.out))
    security = case(b, "security").out
    m = re.search(r"Overall exposure level for octa-setupd\.service:\s*([\d.]+)\s+(\w+)", security)
    log("systemd-analyze security: %s" % (m.group(0) if m else security[-300:]))
    check(m and m.group(2) not in ("UNSAFE", "EXPOSED"),
          "boot 3: systemd-analyze security rates octa-setupd.service %s"
          % (m.group(0) if m else "(no rating)"))
    c = case(b, "admin-revert")
    check(c.rc == 0, "boot 3: admin's slotscan --revert exits %d:\n%s" % (c.rc, c.out))
    c = case(b, "setupd-idle")
    check(c.rc == 0, "boot 3: octa-setupd.service did not exit when idle:\n%s" % c.out)
    log("octa-setupd: %s" % c.out.strip())
    check(b.done, "boot 3: the step did not run to its end")


def judge_boot4(b, before, etc0):
    check(b.said_boot == 4, "boot 4: the guest ran step %s" % b.said_boot)
    files, strays = ours(b, "ours-reverted")
    check(all(v is None for v in files.values()) and not strays,
          "boot 4: files of ours are left in /etc: %s %s" % (files, strays))
    added, gone = differs(etc0, etc_state(b, "etc-reverted"))
    check(not added and not gone, "boot 4: /etc differs from before the first apply: new or "
          "changed %s, gone %s" % (added, gone))
    check(port_states(ports(b, "ports-reverted")) == port_states(before),
          "boot 4: the ports after the revert are %s, as they came %s"
          % (port_states(ports(b, "ports-reverted")), port_states(before)))
    check(b.done, "boot 4: the step did not run to its end")


def run_boots(work, image, kernel, initrd):
    boots = {}

    def go(n):
        b = boot(n, image, kernel, initrd, os.path.join(work, "system.boot%d.console.log" % n))
        boots[n] = b
        if b.problem:
            raise Failed("boot %d: %s (console: system.boot%d.console.log)" % (n, b.problem, n))
        if b.said_boot is None:
            raise Failed("boot %d: the step never started (console: system.boot%d.console.log)"
                         % (n, n))
        return b

    b1 = go(1)
    before = ports(b1, "ports-before")
    etc0 = judge_boot1(b1, before)
    judge_boot2(go(2), before)
    judge_boot3(go(3))
    judge_boot4(go(4), before, etc0)


def main(argv):
    if len(argv) == 2 and argv[0] == "--image":
        image_only, work = True, os.path.abspath(argv[1])
    elif len(argv) == 3:
        image_only, work = False, os.path.abspath(argv[0])
        folder, version = os.path.abspath(argv[1]), argv[2]
    else:
        raise SystemExit(__doc__.split("Usage:")[1])
    mirror = os.environ.get("SETUP_DEBIAN_MIRROR") or "http://deb.debian.org/debian"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    try:
        preflight(mirror)
        os.makedirs(work, exist_ok=True)
        tar = make_root_tarball(work, mirror)
        if image_only:
            return 0
        debs = glob.glob(os.path.join(folder, "%s_%s_*.deb" % (PACKAGE, version)))
        if len(debs) != 1:
            raise Failed("want one %s_%s_*.deb in %s, found %s" % (PACKAGE, version, folder, debs))
        for old in glob.glob(os.path.join(work, "system.boot*.console.log")):
            os.remove(old)
        image, kernel, initrd = make_disk(work, tar, debs[0])
        try:
            run_boots(work, image, kernel, initrd)
        finally:
            for path in (image, kernel, initrd):
                if os.path.exists(path):
                    os.remove(path)
    except Skip as e:
        print("SKIPPED: %s" % e, flush=True)
        return SKIP
    except Failed as e:
        failures.append(str(e))
        log("FAILED:", e)
    log("timings: " + "; ".join("%s %.0f s" % t for t in timings))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures), flush=True)
        return 1
    log("passed: four boots, the settings lasted and were reverted")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
