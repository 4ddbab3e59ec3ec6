"""Debian 12's own kernel under QEMU, with QEMU's PCI serial cards wired to our wire.

One boot runs a list of shell cases in a busybox initramfs and powers off. Each case's
standard output, standard error, exit status and time come back on the console (ttyS0, QEMU's
standard output) between markers; the harness waits for the markers, each wait bounded, and
ends QEMU, the wire and every temporary file on every path.

    kernel = guest.find_kernel(cache_dir)            # or raises guest.Unavailable
    image = guest.Initramfs(parent_dir)
    image.add_program("/path/to/program")           # with its shared libraries
    image.add_file("pattern", data)
    result = guest.boot(kernel, image, cards, wiring, cases, log_path)

A case is (name, shell script, time limit in seconds); it runs in /tmp of the guest as root,
with /proc, /sys and /dev mounted and PATH holding busybox's applets and /opt/bin.
"""

import asyncio
import ctypes
import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Dict, List

import wire as wiremod

SKIP = 77
QEMU = "qemu-system-x86_64"
KERNEL_PACKAGE = "linux-image-amd64"   # Debian's metapackage; it depends on the versioned one
BOOT_OPTIONS = "console=ttyS0 8250.nr_uarts=16 panic=-1 quiet"
BOOT_TIMEOUT = 300      # TCG: 15 s to /init on a quiet machine, a minute beside two builds
POWEROFF_TIMEOUT = 60
# QEMU's PCI serial cards by number of ports (vendor 1b36, devices 0002, 0003, 0004).
CARD_DEVICES = {1: "pci-serial", 2: "pci-serial-2x", 4: "pci-serial-4x"}


class Unavailable(Exception):
    """This machine cannot run the guest (no QEMU, no kernel to be had); the case skips."""


def log(*parts):
    print("[kernel %6.1fs]" % (time.monotonic() - _T0), *parts, flush=True)


_T0 = time.monotonic()


# ---- the kernel

def _apt_kernel_package():
    """The versioned image package the metapackage stands for, e.g. linux-image-6.1.0-58-amd64."""
    try:
        out = subprocess.run(["apt-cache", "depends", KERNEL_PACKAGE], capture_output=True,
                             text=True, timeout=120).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    m = re.search(r"^\s*Depends:\s*(linux-image-\S+)", out, re.M)
    return m.group(1) if m else None


def find_kernel(cache):
    """Debian's kernel image from `cache`, fetched with apt-get download and unpacked with
    dpkg-deb when it is not there yet. Parallel runs share the cache under a lock."""
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        package = _apt_kernel_package()
        if package is None:
            cached = sorted(glob.glob(os.path.join(cache, "vmlinuz-*")))
            if cached:
                return cached[-1]   # apt cannot tell what is newest: what we have will do
            raise Unavailable("apt-cache knows no %s (run apt-get update, or scripts/deps.sh "
                              "--test)" % KERNEL_PACKAGE)
        image = os.path.join(cache, "vmlinuz-" + package[len("linux-image-"):])
        if os.path.exists(image):
            return image
        with tempfile.TemporaryDirectory(dir=cache) as tmp:
            log("fetching", package, "into", cache)
            p = subprocess.run(["apt-get", "download", package], cwd=tmp, capture_output=True,
                               text=True, timeout=600)
            debs = glob.glob(os.path.join(tmp, "*.deb"))
            if p.returncode != 0 or not debs:
                raise Unavailable("apt-get download %s failed: %s" % (package, p.stderr.strip()))
            # Only the image: the modules would unpack to hundreds of megabytes we never load.
            deb = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", debs[0]], stdout=subprocess.PIPE)
            try:
                subprocess.run(["tar", "-x", "-C", tmp, "--wildcards", "./boot/vmlinuz-*"],
                               stdin=deb.stdout, timeout=600)
            finally:
                deb.stdout.close()
                deb.wait(timeout=60)
            found = glob.glob(os.path.join(tmp, "boot", "vmlinuz-*"))
            if not found:
                raise Unavailable("%s holds no boot/vmlinuz-*" % os.path.basename(debs[0]))
            os.replace(found[0], image)
        return image


def find_qemu():
    path = shutil.which(QEMU)
    if path is None:
        raise Unavailable("%s is not installed (qemu-system-x86; scripts/deps.sh --test)" % QEMU)
    return path


# ---- the initramfs

def shared_libraries(program):
    """The absolute paths ldd resolves for `program` (the dynamic loader included)."""
    p = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=60)
    if "not a dynamic executable" in p.stdout + p.stderr:
        return []
    if p.returncode != 0:
        raise RuntimeError("ldd %s: %s" % (program, p.stderr.strip()))
    missing = [line.split()[0] for line in p.stdout.splitlines() if "not found" in line]
    if missing:
        raise RuntimeError("ldd %s: not found: %s" % (program, " ".join(missing)))
    return re.findall(r"(/\S+) \(0x[0-9a-f]+\)", p.stdout)


def qt_libraries(program):
    """The Qt libraries `program` loads; a command-line tool of ours should load none."""
    return [os.path.basename(lib) for lib in shared_libraries(program)
            if os.path.basename(lib).startswith("libQt")]


class Initramfs:
    """A staging folder that becomes a cpio archive (newc, uncompressed: TCG would only spend
    time unpacking it)."""

    def __init__(self, parent=None):
        self._dir = tempfile.TemporaryDirectory(prefix="initramfs-", dir=parent)
        self.root = self._dir.name
        busybox = shutil.which("busybox")
        if busybox is None:
            raise Unavailable("busybox is not installed (busybox-static; scripts/deps.sh --test)")
        self._copy(busybox, "bin/busybox")
        for lib in shared_libraries(busybox):   # none for busybox-static
            self._copy(lib, lib.lstrip("/"))

    def cleanup(self):
        self._dir.cleanup()

    def _copy(self, source, relative, mode=None):
        target = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)   # follows symlinks: the library's own bytes
        os.chmod(target, mode if mode is not None else os.stat(source).st_mode & 0o777)

    def add_program(self, program, name=None):
        """Copies `program` to /opt/bin with the shared libraries it loads, at their paths."""
        self._copy(program, "opt/bin/" + (name or os.path.basename(program)))
        for lib in shared_libraries(program):
            self._copy(lib, lib.lstrip("/"))

    def add_file(self, relative, data, mode=0o644):
        target = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(target, mode)

    def pack(self, path):
        names = []
        for top, dirs, files in os.walk(self.root):
            for n in sorted(dirs) + sorted(files):
                names.append(os.path.relpath(os.path.join(top, n), self.root))
        with open(path, "wb") as out:
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=self.root,
                           input="\n".join(names).encode() + b"\n", stdout=out, check=True,
                           timeout=120)


# The guest's /init. Each case runs to completion with its output in files, and only then is
# printed: kernel messages during a case cannot land inside its output.
INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox --install -s /bin
export PATH=/bin:/opt/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
uptime() { cut -d' ' -f1 /proc/uptime; }
run_case() {
    t0=$(uptime)
    (cd /tmp && timeout "$2" sh "/cases/$1.sh" >/tmp/case.out 2>/tmp/case.err </dev/null)
    rc=$?
    t1=$(uptime)
    echo "@@BEGIN $1"; cat /tmp/case.out; echo
    echo "@@ERR $1"; cat /tmp/case.err; echo
    echo "@@END $1 $rc $t0 $t1"
}
echo "@@READY $(uptime)"
. /cases/all.sh
echo "@@DONE $(uptime)"
poweroff -f
"""


@dataclass
class CaseRun:
    name: str
    rc: int = None
    out: str = ""
    err: str = ""
    seconds: float = 0.0

    @property
    def timed_out(self):
        return self.rc in (124, 143)   # busybox timeout: TERM, as the shell reports it


@dataclass
class BootResult:
    cases: Dict[str, CaseRun] = field(default_factory=dict)
    console: List[str] = field(default_factory=list)
    boot_seconds: float = None     # QEMU start to /init's first line (host clock)
    guest_ready: float = None      # the guest's uptime at that line
    total_seconds: float = None    # QEMU start to its exit
    wire: Dict[str, tuple] = field(default_factory=dict)
    problem: str = None            # why the boot did not run every case to the end


def _die_with_parent():
    # QEMU must not outlive the harness, whatever ends it (ctest's timeout included).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG


def qemu_command(qemu, kernel, initrd, cards, host_ports):
    args = [qemu, "-nographic", "-no-reboot", "-accel", "tcg", "-m", "256",
            "-vga", "none", "-nic", "none",
            "-kernel", kernel, "-initrd", initrd, "-append", BOOT_OPTIONS]
    for ports in cards:
        device = [CARD_DEVICES[len(ports)]]
        for i, name in enumerate(ports, 1):
            device.append("chardev%d=%s" % (i, name))
            args += ["-chardev", "socket,id=%s,host=127.0.0.1,port=%d,nodelay=on" % (name, host_ports[name])]
        args += ["-device", ",".join(device)]
    return args


def _write_cases(image, cases):
    lines = []
    for name, script, limit in cases:
        if not re.fullmatch(r"[A-Za-z0-9_-]+", name):
            raise ValueError("case name %r" % name)
        image.add_file("cases/%s.sh" % name, script)
        lines.append("run_case %s %d" % (name, limit))
    image.add_file("cases/all.sh", "\n".join(lines) + "\n")
    image.add_file("init", INIT, 0o755)


class _Console:
    """Follows /init's markers in the console's lines, filling a BootResult."""

    def __init__(self, result, t0):
        self.result = result
        self.t0 = t0
        self.current = None    # the case whose output is being read
        self.section = None    # the list its lines go to: standard output or error
        self.out, self.err = [], []
        self.waiting = "the guest's /init"
        self.ready = False

    def feed(self, line):
        """Takes one line; True once the guest said it is done."""
        if "@@READY" in line:   # SeaBIOS leaves terminal escapes at the start of the line
            line = line[line.index("@@READY"):]
        self.result.console.append(line)
        words = line.split()
        marker = words[0] if words else ""
        if marker == "@@READY":
            self.result.boot_seconds = time.monotonic() - self.t0
            self.result.guest_ready = float(words[1])
            log("guest up after %.1f s (guest uptime %.1f s)" %
                (self.result.boot_seconds, self.result.guest_ready))
            self.ready = True
            self.waiting = "the first case"
        elif marker == "@@BEGIN":
            self.current = CaseRun(words[1])
            self.out, self.err = [], []
            self.section = self.out
        elif marker == "@@ERR" and self.current is not None:
            self.section = self.err
        elif marker == "@@END" and self.current is not None:
            self._end(words)
        elif marker == "@@DONE":
            return True
        elif self.section is not None:
            self.section.append(line)
        return False

    def _end(self, words):
        case = self.current
        # Each section ends with the newline /init added after it.
        case.out, case.err = "\n".join(self.out), "\n".join(self.err)
        case.rc = int(words[2])
        case.seconds = float(words[4]) - float(words[3])
        self.result.cases[case.name] = case
        log("case %s: %s in %.1f s" % (case.name, "timed out" if case.timed_out
                                        else "exit %d" % case.rc, case.seconds))
        self.waiting = "the case after " + case.name
        self.current, self.section = None, None


async def _connect(proc, wire, result, log_file):
    """QEMU connects every chardev before it starts the guest, or ends saying why."""
    connecting = asyncio.ensure_future(wire.connected(timeout=60))
    ended = asyncio.ensure_future(proc.wait())
    await asyncio.wait({connecting, ended}, return_when=asyncio.FIRST_COMPLETED)
    if not connecting.done():
        connecting.cancel()
        said = (await proc.stdout.read()).decode("utf-8", "replace")
        log_file.write(said)
        result.console += said.splitlines()
        result.problem = "QEMU ended (exit %d) before it connected its ports" % proc.returncode
        return False
    ended.cancel()
    try:
        connecting.result()
    except asyncio.TimeoutError:
        result.problem = "QEMU did not connect its ports within 60 s"
        return False
    return True


async def _follow(proc, console, cases, log_file):
    """Reads the console until the guest is done; each stage bounded."""
    deadline = console.t0 + BOOT_TIMEOUT
    ready = False
    while True:
        if console.ready and not ready:   # from here on, the cases' own limits
            ready = True
            deadline = time.monotonic() + sum(limit for _, _, limit in cases) + 30
        left = deadline - time.monotonic()
        if left <= 0:
            return "no answer from the guest within the bound while waiting for " + console.waiting
        try:
            raw = await asyncio.wait_for(proc.stdout.readline(), left)
        except asyncio.TimeoutError:
            continue
        if not raw:
            return "QEMU ended while waiting for " + console.waiting
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        log_file.write(line + "\n")
        if console.feed(line):
            try:
                await asyncio.wait_for(proc.wait(), POWEROFF_TIMEOUT)
            except asyncio.TimeoutError:
                return "the guest did not power off"
            return None


async def _boot(qemu, kernel, image_path, cards, plan, cases, result, log_file):
    wire = wiremod.Wire(plan)
    proc = None
    try:
        host_ports = await wire.listen()
        args = qemu_command(qemu, kernel, image_path, cards, host_ports)
        log_file.write("$ " + " ".join(args) + "\n")
        t0 = time.monotonic()
        proc = await asyncio.create_subprocess_exec(
            *args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, preexec_fn=_die_with_parent, limit=1 << 22)
        if await _connect(proc, wire, result, log_file):
            result.problem = await _follow(proc, _Console(result, t0), cases, log_file)
        result.total_seconds = time.monotonic() - t0
    finally:
        if proc is not None and proc.returncode is None:
            proc.kill()
            await proc.wait()
        await wire.close()
        result.wire = wire.counts()


def boot(kernel, image, cards, plan, cases, log_path):
    """Boots `kernel` with `image` (an Initramfs, consumed) and QEMU's serial cards `cards`
    (a list of port-name lists: one card each, its ports named as the guest will number
    them); `plan` wires the ports (see wire.py). Returns a BootResult; `problem` is set when
    the guest did not run every case to the end."""
    qemu = find_qemu()
    result = BootResult()
    # Ended from outside with SIGTERM: unwind, so that QEMU, the wire and the image go too.
    # Killed outright (ctest's timeout sends SIGKILL), QEMU still dies with us through
    # PR_SET_PDEATHSIG, and what is left of the image is in the build tree.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    try:
        _write_cases(image, cases)
        image_path = os.path.join(image.root + ".cpio")
        image.pack(image_path)
        try:
            with open(log_path, "w", buffering=1) as log_file:
                asyncio.run(_boot(qemu, kernel, image_path, cards, plan, cases, result, log_file))
        finally:
            os.unlink(image_path)
    finally:
        image.cleanup()
    missing = [name for name, _, _ in cases if name not in result.cases]
    if result.problem is None and missing:
        result.problem = "cases that never reported: " + " ".join(missing)
    return result


def transcript(result, tail=None):
    """The guest's console from its first line of ours on (or its last `tail` lines)."""
    lines = result.console
    if tail is not None:
        return "\n".join(lines[-tail:])
    for i, line in enumerate(lines):
        if line.startswith("@@READY"):
            return "\n".join(lines[i:])
    return "\n".join(lines)
