#!/usr/bin/env python3
"""Installs the built package on a fresh Debian 12 root the way a Debian user does, runs
both programs there, and purges it:

  1. debootstrap --variant=minbase bookworm, with /proc, /sys and /dev mounted into it;
  2. the package's run dependencies from the archive, then a record of every file of the
     root (its type, mode, owner and contents);
  3. apt-get install ./octa-setup_*.deb: the postinst scanned this machine's PCI bus into
     the machine-wide /var/lib/setup/registry.reg, the folder belongs to the package, and
     slotscan.service is enabled for every boot;
  4. octa-setup --version and slotscan --version; slotscan as root into the machine-wide
     file, from this machine's sysfs and then from a tree holding two of our cards;
  5. octa-setup on an X server (Xvfb with openbox outside the root, reached through the
     sockets bound into it) reading the machine-wide file: the installed-cards window lists
     both cards, read through the accessibility bus; a screenshot is kept;
  6. apt-get purge: the package is gone from dpkg's records, and the root holds exactly the
     files it held before the installation (logs, caches and apt's lists aside): the node
     exporter's file that slotscan-metrics.service wrote is gone, another one beside it stays.

Step 1 needs no package and is most of the time (the mirror, unpacking): --bootstrap makes
the root beforehand, while the package is being built, and the installation takes that root
when it is there (and makes its own when not). Whoever took the root removes it; --remove
removes one left behind by a run that never got to the installation.

It needs root (chroot, mount), or sudo without a password, and the Debian mirror
(SETUP_DEBIAN_MIRROR, default http://deb.debian.org/debian). Exits 77 (skipped) when a tool
is missing.

Usage: deb_on_debian.py <folder with the .deb> <project version> <e2e harness folder> <root>
       deb_on_debian.py --bootstrap <root>
       deb_on_debian.py --remove <root>
"""

import glob
import hashlib
import importlib.util
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
PACKAGE = "octa-setup"
SUITE = "bookworm"
MACHINE_FILE = "/var/lib/setup/registry.reg"
CARDS_TITLE = "OCTA-422(485) Cards installed"
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
CHROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Left out of the before-and-after record: kernel and scratch file systems, and what apt and
# dpkg keep about themselves (the package's own dpkg records are checked by dpkg-query).
TEXTFILES = "/var/lib/prometheus/node-exporter"
UNRECORDED = ("proc", "sys", "dev", "run", "tmp", "var/log", "var/cache", "var/lib/apt",
              "var/lib/dpkg")

_T0 = time.monotonic()
failures = []


def log(*parts):
    print("[deb %6.1fs]" % (time.monotonic() - _T0), *parts, flush=True)


def check(ok, message):
    if not ok:
        failures.append(message)
        log("FAILED:", message)
    return ok


class Failed(Exception):
    pass


def missing_tools():
    # debootstrap, chroot and mount live in the administrator's folders.
    path = os.environ.get("PATH", "/usr/bin:/bin").split(":")
    os.environ["PATH"] = ":".join(path + [d for d in ("/usr/sbin", "/sbin") if d not in path])
    missing = [t for t in ("debootstrap", "chroot", "mount", "umount", "dpkg-deb", "Xvfb",
                           "openbox", "xdotool", "xwininfo", "dbus-daemon", "dbus-send")
               if not shutil.which(t)]
    if not os.access(LAUNCHER, os.X_OK):
        missing.append(LAUNCHER)
    if importlib.util.find_spec("pyatspi") is None:
        # Debian's pyatspi lives with Debian's own interpreter.
        if sys.executable != "/usr/bin/python3" and subprocess.run(
                ["/usr/bin/python3", "-c", "import pyatspi"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__)]
                     + sys.argv[1:])
        missing.append("pyatspi (python3-pyatspi)")
    return missing


def become_root():
    """Runs this script again through sudo when that needs no password; returns as root."""
    if os.geteuid() == 0:
        return
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL).returncode == 0:
        os.execvp("sudo", ["sudo", "-n", "--preserve-env=PATH,SETUP_DEBIAN_MIRROR,E2E_ARTIFACT_DIR",
                           sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    print("SKIPPED: installing on a fresh root needs root (chroot, mount) or sudo without a "
          "password", flush=True)
    sys.exit(SKIP)


def mounted_below(path):
    prefix = os.path.realpath(path) + "/"
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].replace("\\040", " ") for line in f]
    return [p for p in points if p.startswith(prefix)]


def ready_mark(path):
    return path.rstrip("/") + ".bootstrapped"


def remove_root(path):
    """Removes a root and its mark, never while anything is mounted in it."""
    still = mounted_below(path)
    if still:
        raise Failed("NOT removing %s: still mounted there: %s" % (path, still))
    if os.path.exists(ready_mark(path)):
        os.remove(ready_mark(path))
    shutil.rmtree(path, ignore_errors=True)


def bootstrap(path, mirror):
    """debootstrap --variant=minbase into `path`, replacing what an earlier run left there;
    marked ready once debootstrap has finished."""
    remove_root(path)
    os.makedirs(path)
    os.chmod(path, 0o755)
    start = time.monotonic()
    logfile = path.rstrip("/") + ".log"
    with open(logfile, "wb") as f:
        code = subprocess.run(["debootstrap", "--variant=minbase", SUITE, path, mirror],
                              stdout=f, stderr=subprocess.STDOUT).returncode
    with open(logfile, "rb") as f:
        text = f.read().decode(errors="replace")
    os.remove(logfile)
    if code != 0:
        remove_root(path)
        raise Failed("debootstrap failed (%d):\n%s" % (code, text[-4000:]))
    open(ready_mark(path), "w").close()
    log("debootstrap --variant=minbase %s from %s: %.0f s" % (SUITE, mirror,
                                                              time.monotonic() - start))


class Root:
    """A debootstrapped Debian root with /proc, /sys and /dev mounted; unmounted and removed
    when the `with` block ends, and never removed while anything is still mounted in it."""

    def __init__(self, path):
        self.path = path
        self.mounts = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for target in reversed(self.mounts):
            if subprocess.run(["umount", "-R", target], stderr=subprocess.DEVNULL).returncode:
                subprocess.run(["umount", "-R", "-l", target])
        self.mounts = []
        try:
            remove_root(self.path)
        except Failed as e:
            log(str(e))
            failures.append(str(e))
        return False

    def mount_system(self):
        self.mount(["-t", "proc", "proc"], "proc")
        self.mount(["--rbind", "/sys"], "sys", slave=True)
        self.mount(["--rbind", "/dev"], "dev", slave=True)

    def mount(self, args, inside, slave=False):
        target = os.path.join(self.path, inside.lstrip("/"))
        os.makedirs(target, exist_ok=True)
        subprocess.run(["mount"] + args + [target], check=True)
        self.mounts.append(target)
        if slave:
            subprocess.run(["mount", "--make-rslave", target], check=True)

    def bind(self, host_dir):
        """The host's folder at the same path inside the root."""
        self.mount(["--bind", host_dir], host_dir)

    def unbind(self, host_dir):
        target = os.path.join(self.path, host_dir.lstrip("/"))
        subprocess.run(["umount", target], check=True)
        self.mounts.remove(target)

    def command(self, args, env=None):
        base = {"PATH": CHROOT_PATH, "HOME": "/tmp/home", "LANG": "C.UTF-8",
                "DEBIAN_FRONTEND": "noninteractive"}
        base.update(env or {})
        return ["chroot", self.path, "env", "-i"] + ["%s=%s" % kv for kv in base.items()] + args

    def run(self, args, env=None, timeout=1800):
        out = subprocess.run(self.command(args, env), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=timeout)
        return out.returncode, out.stdout.decode(errors="replace")

    def must(self, args, what, timeout=1800):
        code, text = self.run(args, timeout=timeout)
        if code != 0:
            raise Failed("%s: %s exited %d:\n%s" % (what, " ".join(args), code, text[-4000:]))
        return text

    def file(self, path):
        return os.path.join(self.path, path.lstrip("/"))


def record(root):
    """Every file below root outside UNRECORDED: type, mode, owner and contents."""
    files = {}
    for top, dirs, names in os.walk(root):
        rel_top = os.path.relpath(top, root)
        if rel_top == ".":
            rel_top = ""
        dirs[:] = [d for d in dirs if os.path.join(rel_top, d) not in UNRECORDED]
        for name in dirs + names:
            path = os.path.join(top, name)
            rel = os.path.join(rel_top, name)
            st = os.lstat(path)
            what = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
            if stat.S_ISLNK(st.st_mode):
                what += (os.readlink(path),)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what += (hashlib.sha256(f.read()).hexdigest(),)
            files["/" + rel] = what
    return files


def num_devices(path):
    try:
        with open(path, encoding="latin-1") as f:
            m = re.search(r'^"NumDevices"=dword:([0-9a-fA-F]{8})\s*$', f.read(), re.M)
    except OSError:
        return None
    return int(m.group(1), 16) if m else None


def fake_sysfs(root_dir, harness):
    """A sysfs tree holding a host bridge and one card of each model."""
    def card(device, bar2, irq):
        cfg = bytearray(harness.pci_config(0x5A17, device, class_code=0x070002,
                                           bars=(0, 0, bar2)))
        cfg[60] = irq
        return bytes(cfg)
    functions = {"0000:00:00.0": harness.pci_config(0x8086, 0x1237, class_code=0x060000),
                 "0000:03:00.0": card(0x2A41, 0xE801, 11),
                 "0000:04:00.0": card(0x2A42, 0xD001, 5)}
    for name, cfg in functions.items():
        folder = os.path.join(root_dir, "bus/pci/devices", name)
        os.makedirs(folder)
        with open(os.path.join(folder, "config"), "wb") as f:
            f.write(cfg + bytes(256 - len(cfg)))
    return len(functions)


def install_and_scan(root, deb, version):
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], stdout=subprocess.PIPE,
                            check=True).stdout.decode().strip()
    root.must(["apt-get", "update", "-q"], "apt-get update")
    start = time.monotonic()
    root.must(["apt-get", "satisfy", "-y", "-q", "--no-install-recommends", fields],
              "the run dependencies")
    log("run dependencies installed in %.0f s" % (time.monotonic() - start))
    # The node exporter's textfile folder with a file of someone else's: purge must leave both.
    os.makedirs(root.file(TEXTFILES))
    with open(root.file(TEXTFILES + "/node.prom"), "w") as f:
        f.write("# TYPE plant_line gauge\nplant_line 1\n")
    before = record(root.path)

    shutil.copy(deb, root.file("/tmp"))
    said = root.must(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                      "/tmp/" + os.path.basename(deb)], "apt-get install ./%s"
                     % os.path.basename(deb))
    log("installed:\n" + "\n".join(l for l in said.splitlines()
                                   if "octa-setup" in l or "slotscan" in l))

    # The postinst scanned the bus into the machine-wide file (when there is a PCI bus).
    functions = len(os.listdir("/sys/bus/pci/devices")) if os.path.isdir(
        "/sys/bus/pci/devices") else 0
    if functions:
        check(num_devices(root.file(MACHINE_FILE)) == functions,
              "after installation %s holds NumDevices %s; this machine has %d PCI functions"
              % (MACHINE_FILE, num_devices(root.file(MACHINE_FILE)), functions))
    else:
        check("the PCI bus was not scanned" in said, "no PCI bus, and the postinst said nothing")
    owner = root.must(["dpkg-query", "-S", "/var/lib/setup"], "dpkg-query -S")
    check(owner.strip() == "octa-setup: /var/lib/setup", "/var/lib/setup belongs to %r" % owner)
    link = root.file("/etc/systemd/system/multi-user.target.wants/slotscan.service")
    check(os.path.islink(link) and os.readlink(link) == "/lib/systemd/system/slotscan.service",
          "slotscan.service is not enabled for boot")
    link = root.file("/etc/systemd/system/paths.target.wants/slotscan-metrics.path")
    check(os.path.islink(link) and os.readlink(link) == "/lib/systemd/system/slotscan-metrics.path",
          "slotscan-metrics.path is not enabled")

    said = root.must(["octa-setup", "--version"], "octa-setup --version")
    check(said.startswith("%s %s\n" % (PACKAGE, version)), "octa-setup --version said %r" % said)
    said = root.must(["slotscan", "--version"], "slotscan --version")
    check(version in said.splitlines()[0], "slotscan --version said %r" % said)

    if functions:
        os.remove(root.file(MACHINE_FILE))
        said = root.must(["slotscan"], "slotscan as root")
        check(num_devices(root.file(MACHINE_FILE)) == functions,
              "slotscan as root wrote NumDevices %s to %s, want %d (%r)"
              % (num_devices(root.file(MACHINE_FILE)), MACHINE_FILE, functions, said))
    return before


def scan_cards(root, harness):
    sysfs = root.file("/tmp/cards-sysfs")
    count = fake_sysfs(sysfs, harness)
    said = root.must(["slotscan", "--sysfs-root", "/tmp/cards-sysfs"], "slotscan --sysfs-root")
    check(num_devices(root.file(MACHINE_FILE)) == count,
          "slotscan --sysfs-root wrote NumDevices %s, want %d (%r)"
          % (num_devices(root.file(MACHINE_FILE)), count, said))
    # What slotscan-metrics.service runs every minute, on the tree with the cards.
    with open(root.file("/lib/systemd/system/slotscan-metrics.service")) as f:
        command = shlex.split(re.search(r"^ExecStart=(.*)$", f.read(), re.M).group(1))
    code, said = root.run(command + ["--sysfs-root", "/tmp/cards-sysfs"])
    with open(root.file(TEXTFILES + "/octa-ports.prom")) as f:
        metrics = f.read()
    check(code in (0, 4) and "octa_scan_success 1\n" in metrics and "octa_cards 2\n" in metrics,
          "%s: exit %d, %r, wrote %r" % (" ".join(command), code, said, metrics[:300]))


def texts(acc, depth=0):
    """Every text below an accessible object."""
    found = []
    try:
        try:
            t = acc.queryText()
            found.append(t.getText(0, t.characterCount))
        except NotImplementedError:
            pass
        if depth < 12:
            for i in range(acc.childCount):
                child = acc.getChildAtIndex(i)
                if child is not None:
                    found += texts(child, depth + 1)
    except Exception:
        pass
    return found


def show_cards(root, harness, shot_path):
    """setup from the root on a desktop outside it; returns the installed-cards window's text."""
    runtime = tempfile.mkdtemp(prefix="setup-deb-run-")
    daemon = launcher = None
    with harness.Desktop() as desk:
        try:
            # Both buses put their sockets into the runtime folder, bound into the root at the
            # same path, so the program inside reaches them by the addresses given here.
            daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                       "--address=unix:dir=%s" % runtime],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
            address = daemon.stdout.readline().decode().strip()
            if not address:
                raise Failed("dbus-daemon gave no address")
            env = dict(desk.env, DBUS_SESSION_BUS_ADDRESS=address, XDG_RUNTIME_DIR=runtime)
            launcher = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)

            def bus_up():
                out = subprocess.run(["dbus-send", "--session", "--print-reply",
                                      "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     timeout=10)
                if launcher.poll() is not None:
                    raise Failed("at-spi-bus-launcher exited with %s" % launcher.returncode)
                return b"boolean true" in out.stdout
            harness.poll("the accessibility bus", bus_up, 20)
            os.environ.update(DBUS_SESSION_BUS_ADDRESS=address, XDG_RUNTIME_DIR=runtime,
                              DISPLAY=desk.env["DISPLAY"])
            import pyatspi  # after the environment names the bus

            root.bind(runtime)
            root.bind("/tmp/.X11-unix")
            os.makedirs(root.file("/tmp/home"), exist_ok=True)
            program_log = os.path.join(runtime, "octa-setup.log")
            with open(program_log, "wb") as out:
                proc = subprocess.Popen(root.command(["octa-setup"], {
                    "DISPLAY": desk.env["DISPLAY"], "XDG_RUNTIME_DIR": runtime,
                    "DBUS_SESSION_BUS_ADDRESS": address, "QT_QPA_PLATFORM": "xcb",
                    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1"}),
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                    start_new_session=True)
            desk._programs.append(harness.Program(proc, program_log))
            log("started octa-setup inside the root (pid %d)" % proc.pid)

            def windows():
                if proc.poll() is not None:
                    raise Failed("octa-setup exited with %s:\n%s" % (
                        proc.returncode, open(program_log, errors="replace").read()))
                return desk.find_windows(CARDS_TITLE, pid=proc.pid) and \
                    desk.find_windows("Setup", pid=proc.pid)
            harness.poll("the main and installed-cards windows", windows, 60)

            def cards_text():
                desktop = pyatspi.Registry.getDesktop(0)
                for i in range(desktop.childCount):
                    app = desktop.getChildAtIndex(i)
                    try:
                        if app is None or app.get_process_id() != proc.pid:
                            continue
                        for j in range(app.childCount):
                            win = app.getChildAtIndex(j)
                            if win is not None and win.name == CARDS_TITLE:
                                text = "\n".join(texts(win))
                                return text if "COM-A" in text else None
                    except Exception:
                        continue
                return None
            text = harness.poll("the installed-cards window's text on the accessibility bus",
                                cards_text, 30)
            desk.screenshot().save_png(shot_path)
            log("screenshot: %s" % shot_path)
            return text
        finally:
            desk.close()  # the program inside the root ends before its sockets go
            for host_dir in ("/tmp/.X11-unix", runtime):
                if os.path.join(root.path, host_dir.lstrip("/")) in root.mounts:
                    root.unbind(host_dir)
            for proc in (launcher, daemon):
                if proc is not None:
                    harness._kill_group(proc)
            shutil.rmtree(runtime, ignore_errors=True)


def purge(root, before):
    said = root.must(["apt-get", "purge", "-y", "-q", PACKAGE], "apt-get purge")
    log("purged:\n" + "\n".join(l for l in said.splitlines() if PACKAGE in l))
    code, status = root.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", PACKAGE])
    check(code != 0 or status.strip() in ("", "un"), "after purge dpkg still knows %s: %r"
          % (PACKAGE, status))
    left = glob.glob(root.file("/var/lib/dpkg/info/%s.*" % PACKAGE))
    check(not left, "after purge dpkg keeps %s" % left)
    after = record(root.path)
    added = sorted(set(after) - set(before))
    removed = sorted(set(before) - set(after))
    changed = sorted(p for p in set(after) & set(before) if after[p] != before[p])
    check(not (added or removed or changed),
          "after purge the root differs from before the installation: left %s, removed %s, "
          "changed %s" % (added[:20], removed[:20], changed[:20]))


def main(argv):
    if len(argv) == 2 and argv[0] in ("--bootstrap", "--remove"):
        action, root_dir = argv[0], os.path.abspath(argv[1])
    elif len(argv) == 4:
        action, version = None, argv[1]
        folder, harness_dir, root_dir = (os.path.abspath(a) for a in (argv[0], argv[2], argv[3]))
    else:
        raise SystemExit("usage: deb_on_debian.py <folder with the .deb> <project version> "
                         "<e2e harness folder> <root>\n"
                         "       deb_on_debian.py --bootstrap|--remove <root>")
    missing = missing_tools()
    if missing and action != "--remove":
        print("SKIPPED: installing on a fresh Debian needs %s (scripts/deps.sh --test)"
              % ", ".join(missing), flush=True)
        return SKIP
    if action == "--remove" and not os.path.lexists(root_dir) \
            and not os.path.exists(ready_mark(root_dir)):
        return 0
    become_root()
    mirror = os.environ.get("SETUP_DEBIAN_MIRROR") or "http://deb.debian.org/debian"
    try:
        if action == "--bootstrap":
            bootstrap(root_dir, mirror)
            return 0
        if action == "--remove":
            remove_root(root_dir)
            return 0
        sys.path.insert(0, harness_dir)
        import harness

        debs = glob.glob(os.path.join(folder, "%s_%s_*.deb" % (PACKAGE, version)))
        if len(debs) != 1:
            raise SystemExit("want one %s_%s_*.deb in %s, found %s"
                             % (PACKAGE, version, folder, debs))
        shot = os.path.join(os.environ.get("E2E_ARTIFACT_DIR") or folder, "debian12-setup.png")
        if os.path.exists(ready_mark(root_dir)) and not mounted_below(root_dir):
            log("the root made beforehand: %s" % root_dir)
        else:
            bootstrap(root_dir, mirror)
        with Root(root_dir) as root:
            root.mount_system()
            before = install_and_scan(root, debs[0], version)
            scan_cards(root, harness)
            text = show_cards(root, harness, shot)
            flat = re.sub(r"\s+", " ", text)
            log("installed-cards window: %r" % flat[:300])
            for want in ("OCTA-422 Octuple-Port Communication Card COM-A: E800",
                         "COM-H: E838 IRQ: 0B",
                         "OCTA-485 Octuple-Port Communication Card COM-A: D000",
                         "COM-H: D038 IRQ: 05"):
                check(want in flat, "the installed-cards window lacks %r" % want)
            purge(root, before)
    except Failed as e:
        failures.append(str(e))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures), flush=True)
        return 1
    log("passed: installed with apt on a fresh %s, both programs ran, purged without a trace"
        % SUITE)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
