#!/usr/bin/env python3
"""The settings service on a private bus, as a user meets it through slotscan and as a hostile
caller meets it directly.

A private dbus-daemon activates the tree service (octa-setupd-tree on a fake tree, with a
short idle time) on demand; a fake polkit answers from a table per caller uid and action,
looking the uid up by the subject's bus name. Cases:

  slotscan   apply (files written), again (nothing changed), --check (tree byte-identical),
             refused (exit 3), no agent (exit 3 and the sentence), --rx-trigger by node, a
             node that is no card's, revert, the group, usage errors (exit 2); as root also a
             second uid whom polkit refuses while it says yes to root (the uid comes from the
             bus name), and that uid in a terminal, where pkttyagent is registered before
             polkit is asked and ended after
  raw calls  wrong types, a clock of 3X, a 100 kB string, 1000 fifo entries, a bad pci, an
             index past COM-H, level 0, a port of no card: each refused with an error, polkit
             never asked for what the argument checks refuse, the tree byte-identical
  polkit     asked with the caller's unique bus name, the action by method, flags 1 only when
             the caller allows interactive authorization
  read       ReadSerialInfo: the tree's /proc/tty/driver/serial byte for byte when polkit
             allows the read-only action, NotAuthorized when it does not, an error when there
             is no such file; slotscan --watch --json of a user who may not read the file gets
             the counters through the service (as root: run as a second uid)
  idle       the service ends itself, releasing its name, and is activated again

Usage: bus_test.py <octa-setupd-tree> <slotscan>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import privatebus  # noqa: E402

privatebus.reexec_with_dbus()
import dbus  # noqa: E402
import fakesys  # noqa: E402

IDLE = 2
CARD = "0000:03:00.0"
DIALOUT = 20  # the group that owns the nodes where a user may join it
CONFIGURE, READ, JOIN = ("com.quorvex.OctaSetup." + a for a in ("configure", "read", "join-group"))
INVALID = "org.freedesktop.DBus.Error.InvalidArgs"
NOT_AUTHORIZED = "com.quorvex.OctaSetup1.Error.NotAuthorized"
NO_AGENT_WORDS = "No polkit authentication agent is running"
failures = []


def check(label, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (label, got, want))
    else:
        print("ok: %s" % label)


def snapshot(root):
    """Every file, link and folder of the tree with its bytes, target and mode."""
    state = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                state[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                state[rel] = ("dir", st.st_mode)
            else:
                with open(path, "rb") as f:
                    state[rel] = ("file", st.st_mode, f.read())
    return state


def settings_files(base):
    return sorted(p for p in ("etc/octa-setup/ports.conf", "etc/udev/rules.d/60-octa-serial.rules",
                              "etc/default/grub.d/octa-setup.cfg") if os.path.exists(os.path.join(base, p)))


def main():
    service, slotscan = sys.argv[1:3]
    privatebus.need("setpriv")
    me = os.geteuid()
    nobody = 65534
    with tempfile.TemporaryDirectory(prefix="setupd-") as tmp:
        os.chmod(tmp, 0o755)
        base = os.path.join(tmp, "machine")
        tree = fakesys.Tree(base)
        tree.add_function("0000:00:00.0", 0x8086, 0x1237)
        tree.claimed_card(CARD, 0xE801, 17, "new", 4)
        # The tree's own user and group files: joining the nodes' group looks the caller up there.
        os.makedirs(os.path.join(base, "etc"), exist_ok=True)
        with open(os.path.join(base, "etc/passwd"), "w") as f:
            f.write("tester:x:%d:%d::/nonexistent:/bin/sh\nnobody:x:%d:%d::/nonexistent:/bin/sh\n"
                    % (me, me, nobody, nobody))
        with open(os.path.join(base, "etc/group"), "w") as f:
            f.write("dialout:x:%d:\n" % DIALOUT)
        yes = {me: {CONFIGURE: "yes", READ: "yes", JOIN: "yes"}, nobody: {CONFIGURE: "no", READ: "no", JOIN: "no"}}
        with privatebus.PrivateBus(os.path.join(tmp, "bus"), [service, base, "--idle-seconds", str(IDLE)],
                                   yes) as bus:
            try:
                run_cases(bus, base, tree, slotscan, me, nobody, yes)
            finally:
                log = bus.log()
        print("--- the service's log\n" + log)
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print("all passed")
    return 0


def slotscan_cases(bus, base, tree, slotscan, me, nobody, yes):
    env = bus.env(SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev)
    challenge = {me: {CONFIGURE: "challenge", READ: "challenge", JOIN: "challenge"}}
    no = {me: {CONFIGURE: "no", READ: "yes", JOIN: "no"}}
    # (label, polkit table, slotscan arguments, exit status, the action asked, JSON "changed"
    #  (None: no JSON), how the tree must be after: "same", "changed" or a list of the
    #  settings files there, words stderr must hold)
    cases = [
        ("apply 8X --check before anything", yes, ["--apply", "--clock", "8X", "--check", "--json"], 0, READ, True,
         "same", ""),
        ("apply 8X", yes, ["--apply", "--clock", "8X", "--json"], 0, CONFIGURE, True, "changed", ""),
        ("  the settings file is there", yes, ["--apply", "--clock", "8X", "--check", "--json"], 0, READ, False,
         "same", ""),
        ("apply 8X again: nothing to change", yes, ["--apply", "--clock=8x", "--json"], 0, CONFIGURE, False, "same",
         ""),
        ("apply 1X refused", no, ["--apply", "--clock", "1X"], 3, CONFIGURE, None, "same", "Not authorized"),
        ("apply 1X with no agent to ask", challenge, ["--apply", "--clock", "1X", "--json"], 3, CONFIGURE, None,
         "same", NO_AGENT_WORDS),
        ("revert refused", no, ["--revert"], 3, CONFIGURE, None, "same", "Not authorized"),
        ("apply with a FIFO level for ttyS6", yes, ["--apply", "--clock", "8X", "--rx-trigger", "/dev/ttyS6:8",
                                                  "--json"], 0, CONFIGURE, True, "changed", ""),
        ("a node that is no card's port", yes, ["--apply", "--rx-trigger", "ttyS2:8"], 2, None, None, "same",
         "/dev/ttyS2 is no port of an OCTA card"),
        ("usage: --revert --clock", yes, ["--revert", "--clock", "1X"], 2, None, None, "same",
         "--clock does not go with --revert"),
        ("usage: --apply --rx-trigger without a level", yes, ["--apply", "--rx-trigger", "ttyS6"], 2, None, None,
         "same", "is not NODE:BYTES"),
        ("usage: --apply --revert", yes, ["--apply", "--revert"], 2, None, None, "same",
         "--apply, --revert and --join-group exclude each other"),
        ("usage: an unknown option before --apply", yes, ["--bogus", "--apply"], 2, None, None, "same",
         "unrecognized option '--bogus'"),
        ("usage: --apply --ports", yes, ["--apply", "--ports"], 2, None, None, "same",
         "--ports does not go with --apply"),
        ("usage: --join-group --check", yes, ["--join-group", "--check"], 2, None, None, "same",
         "--check does not go with --join-group"),
        ("usage: --check without a mode (the scanner's status)", yes, ["--check"], 1, None, None, "same",
         "--check belongs to --apply and --revert"),
        ("usage: a level of 256", yes, ["--apply", "--rx-trigger", "ttyS6:256"], 2, None, None, "same",
         "'ttyS6:256' is not NODE:BYTES"),
        ("revert --check", yes, ["--revert", "--check", "--json"], 0, READ, True, "same", ""),
        ("revert", yes, ["--revert", "--json"], 0, CONFIGURE, True, [], ""),
        ("revert again: nothing to change", yes, ["--revert", "--json"], 0, CONFIGURE, False, "same", ""),
        ("apply in words", yes, ["--apply", "--clock", "8X"], 0, CONFIGURE, None, "changed", ""),
        ("join the group", yes, ["--join-group"], 0 if me else 1, JOIN, None, "same" if me == 0 else "any",
         "" if me else "root opens the ports without joining a group")
    ]
    for label, table, args, status, action, changed, after, words in cases:
        bus.set_table(table)
        before, asked = snapshot(base), len(bus.questions())
        p = subprocess.run([slotscan] + args, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        out, err = p.stdout.decode(), p.stderr.decode()
        questions = bus.questions()[asked:]
        got_changed = None
        if changed is not None:
            try:
                doc = json.loads(out)
                got_changed = (doc["schema"], doc["changed"], doc["check"], all(
                    set(i) == {"subject", "change", "state", "reason"} for i in doc["items"]))
                changed = (1, changed, "--check" in args, True)
            except (ValueError, KeyError, TypeError):
                got_changed = "not the JSON: " + out
                changed = (1, changed, "--check" in args, True)
        after_now = snapshot(base)
        tree_state = ("any" if after == "any" else "same" if after_now == before else
                      settings_files(base) if isinstance(after, list) else "changed")
        check("slotscan " + label,
              (p.returncode, [(q["action"], q["kind"], q["uid"], q["flags"]) for q in questions], got_changed,
               tree_state, words in err),
              (status, [(action, "system-bus-name", me, 1)] if action else [], changed, after, True))
        if p.returncode != status:
            print("  stdout: %s\n  stderr: %s" % (out, err))
        if label == "apply 8X":
            check("  the settings file written", "etc/octa-setup/ports.conf" in settings_files(base), True)

    # Another user's call: the fake polkit tells it by the bus name the service passes, and
    # says no to it while it says yes to us.
    if me == 0:
        bus.set_table(yes)
        before = snapshot(base)
        p = subprocess.run(["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups", slotscan,
                            "--revert"], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        check("slotscan --revert as another user: refused by polkit on that user's uid",
              (p.returncode, bus.questions()[-1]["uid"], snapshot(base) == before), (3, nobody, True))

        # That user joins the nodes' group: the service names the user the bus gives it.
        for k in range(8):
            os.chown(os.path.join(tree.dev, "ttyS%d" % (4 + k)), 0, DIALOUT)
        bus.set_table({nobody: {JOIN: "yes"}})
        log = os.path.join(base, "commands.log")
        logged = open(log).read() if os.path.exists(log) else ""
        p = subprocess.run(["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups", slotscan,
                            "--join-group"], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        added = open(log).read()[len(logged):] if os.path.exists(log) else ""
        check("slotscan --join-group as another user: that user joins the nodes' group",
              (p.returncode, bus.questions()[-1]["uid"], bus.questions()[-1]["action"],
               "gpasswd -a nobody dialout" in added, "log out" in p.stdout.decode() + p.stderr.decode()),
              (0, nobody, JOIN, True, True))


def agent_processes(address):
    """pkttyagent processes on this bus."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if b"pkttyagent" not in f.read():
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if address.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def terminal_case(bus, base, tree, slotscan, me, nobody):
    """In a terminal, slotscan starts pkttyagent for the call: registered (as a fallback)
    before polkit is asked, ended after."""
    if not os.path.exists("/usr/bin/pkttyagent") or not shutil.which("script") or me != 0:
        print("skipped: the terminal's agent (needs root, /usr/bin/pkttyagent and script)")
        return
    bus.set_table({nobody: {CONFIGURE: "no"}})
    before, asked = snapshot(base), len(bus.questions())
    command = "setpriv --reuid=%d --regid=%d --clear-groups %s --apply --clock 8X" % (nobody, nobody, slotscan)
    p = subprocess.run(["script", "-qec", command, "/dev/null"], env=bus.env(SETUP_SYSFS_ROOT=tree.root),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    entries = bus.questions()[asked:]
    check("slotscan in a terminal: pkttyagent registered as a fallback before polkit is asked, gone after",
          ([("register", e["options"]) if "register" in e else (e.get("action"), e.get("uid")) for e in entries],
           p.returncode, agent_processes(bus.address), snapshot(base) == before),
          ([("register", {"fallback": True}), (CONFIGURE, nobody)], 3, [], True))


def raw_cases(bus, base, me, yes):
    conn = dbus.bus.BusConnection(bus.address)

    def call(method, signature, args):
        try:
            return conn.call_blocking(privatebus.BUS_NAME, "/com/quorvex/OctaSetup1", "com.quorvex.OctaSetup1", method,
                                      signature, args, timeout=60)
        except dbus.exceptions.DBusException as e:
            return ("error", e.get_dbus_name(), e.get_dbus_message())

    xml = conn.call_blocking(privatebus.BUS_NAME, "/com/quorvex/OctaSetup1", "org.freedesktop.DBus.Introspectable",
                             "Introspect", "", [], timeout=60)
    ours = [i for i in ET.fromstring(str(xml)).findall("interface") if i.get("name") == "com.quorvex.OctaSetup1"]
    methods = {m.get("name"): ["%s %s %s" % (a.get("direction"), a.get("name"), a.get("type"))
                               for a in m.findall("arg")] for m in ours[0].findall("method")} if ours else {}
    check("the interface: exactly Apply, Revert, JoinGroup and ReadSerialInfo with their arguments", methods, {
        "Apply": ["in clock s", "in fifo a(syy)", "in check b", "out changed b", "out items a(ssss)"],
        "Revert": ["in check b", "out changed b", "out items a(ssss)"],
        "JoinGroup": ["out user s", "out group s", "out changed b"],
        "ReadSerialInfo": ["out text s"]})

    bus.set_table(yes)
    big = "x" * 100000
    ok_fifo = [(CARD, 2, 8)]
    # (label, method, signature, arguments, polkit asked)
    cases = [
        ("Apply with Revert's arguments", "Apply", "b", [True], False),
        ("Apply with the fifo as strings", "Apply", "sasb", ["1X", ["a"], False], False),
        ("Apply with a clock of 3X", "Apply", "sa(syy)b", ["3X", ok_fifo, False], False),
        ("Apply with a clock of ' 1X'", "Apply", "sa(syy)b", [" 1X", [], False], False),
        ("Apply with a 100 kB clock", "Apply", "sa(syy)b", [big, [], False], False),
        ("Apply with a 100 kB pci", "Apply", "sa(syy)b", ["8X", [(big, 0, 8)], False], False),
        ("Apply with 1000 fifo entries", "Apply", "sa(syy)b", ["8X", [(CARD, i % 8, 8) for i in range(1000)], False],
         False),
        ("Apply with 65 fifo entries", "Apply", "sa(syy)b",
         ["8X", [("0000:%02x:00.0" % (i // 8), i % 8, 8) for i in range(65)], False], False),
        ("Apply with a pci of another form", "Apply", "sa(syy)b", ["8X", [("03:00.0", 0, 8)], False], False),
        ("Apply with a pci in capitals", "Apply", "sa(syy)b", ["8X", [("0000:0A:00.0", 0, 8)], False], False),
        ("Apply with a path for a pci", "Apply", "sa(syy)b", ["8X", [("../../../etc", 0, 8)], False], False),
        ("Apply with index 8", "Apply", "sa(syy)b", ["8X", [(CARD, 8, 8)], False], False),
        ("Apply with level 0", "Apply", "sa(syy)b", ["8X", [(CARD, 0, 0)], False], False),
        ("Apply with a port twice", "Apply", "sa(syy)b", ["8X", [(CARD, 1, 8), (CARD, 1, 4)], False], False),
        ("Apply for a card this machine has not", "Apply", "sa(syy)b", ["8X", [("0000:09:00.0", 0, 8)], False], True),
        ("JoinGroup with a user named", "JoinGroup", "s", ["root"], False),
    ]
    for label, method, signature, args, asked in cases:
        before, questions = snapshot(base), len(bus.questions())
        got = call(method, signature, args)
        new = bus.questions()[questions:]
        check("raw %s: refused, polkit %s, tree byte-identical" % (label, "asked" if asked else "not asked"),
              (got[:2] if isinstance(got, tuple) else got, len(new), snapshot(base) == before),
              (("error", INVALID), 1 if asked else 0, True))

    # The flag for a password dialog goes to polkit only when the caller allows it.
    questions = len(bus.questions())
    got = call("Revert", "b", [True])
    check("raw Revert(check) without interactive authorization: polkit flags 0, the caller's bus name",
          ("answered" if got[0] != "error" else got,
           [(q["action"], q["flags"], q["name"] == conn.get_unique_name(), q["details"])
            for q in bus.questions()[questions:]]),
          ("answered", [(READ, 0, True, {})]))
    bus.set_table({me: {CONFIGURE: "no"}})
    got = call("Apply", "sa(syy)b", ["8X", [], False])
    check("raw Apply refused by polkit: NotAuthorized", got[:2], ("error", NOT_AUTHORIZED))
    conn.close()


SERIAL_INFO = ("serinfo:1.0 driver revision:\n"
               "0: uart:16550A port:000003F8 irq:4 tx:0 rx:0\n"
               "1: uart:unknown port:000002F8 irq:3\n"
               "4: uart:16550A port:0000E800 irq:17 tx:1234 rx:5678 fe:3 RTS|CTS|DTR\n"
               "5: uart:16550A port:0000E808 irq:17 tx:0 rx:0\n")


def read_cases(bus, base, tree, slotscan, me, nobody):
    serial = os.path.join(base, "proc", "tty", "driver", "serial")
    os.makedirs(os.path.dirname(serial), exist_ok=True)
    with open(serial, "w") as f:
        f.write(SERIAL_INFO)
    os.chmod(serial, 0o400)  # root's, as the kernel has it
    conn = dbus.bus.BusConnection(bus.address)

    def read():
        try:
            return str(conn.call_blocking(privatebus.BUS_NAME, "/com/quorvex/OctaSetup1", "com.quorvex.OctaSetup1",
                                          "ReadSerialInfo", "", [], timeout=60))
        except dbus.exceptions.DBusException as e:
            return ("error", e.get_dbus_name())

    # (label, polkit table, the file there, the answer, polkit asked for the read)
    cases = [
        ("allowed: the tree's file byte for byte", {me: {READ: "yes", CONFIGURE: "no"}}, True, SERIAL_INFO, True),
        ("refused: NotAuthorized, no text", {me: {READ: "no", CONFIGURE: "yes"}}, True, ("error", NOT_AUTHORIZED),
         True),
        ("allowed, but the tree has no serial driver", {me: {READ: "yes"}}, False,
         ("error", "com.quorvex.OctaSetup1.Error.Failed"), True),
    ]
    for label, table, there, want, asked in cases:
        bus.set_table(table)
        if not there:
            os.rename(serial, serial + ".away")
        before, questions = snapshot(base), len(bus.questions())
        got = read()
        new = [(q["action"], q["flags"], q["name"] == conn.get_unique_name()) for q in bus.questions()[questions:]]
        check("raw ReadSerialInfo %s; polkit asked for reading only, the tree unchanged" % label,
              (got, new, snapshot(base) == before), (want, [(READ, 0, True)] if asked else [], True))
        if not there:
            os.rename(serial + ".away", serial)
    conn.close()

    # A user whom the kernel does not give its counters: slotscan --watch asks the service.
    if me == 0 and not shutil.which("setpriv"):
        print("skipped: slotscan --watch through the service as another user (needs setpriv)")
        return
    prefix = ["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups"] if me == 0 else []
    caller = nobody if me == 0 else me
    env = {k: v for k, v in bus.env(SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev).items()
           if k != "SETUP_PROC_ROOT"}
    for label, answer, want in (
            ("allowed", "yes", ("service", True, None, 5678, 1234, {"RTS": True, "CTS": True, "DTR": True, "DSR": False,
                                                             "CD": False, "RI": False})),
            ("refused", "no", (None, False, "not-authorized", None, None, None))):
        bus.set_table({caller: {READ: answer}})
        p = subprocess.Popen(prefix + [slotscan, "--watch", "--json", "--interval", "0.2"], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            first = p.stdout.readline().decode()
            second = p.stdout.readline().decode()
        finally:
            p.terminate()
            out, err = p.communicate(timeout=30)
        try:
            doc = json.loads(second)
            a = doc["ports"][0]
            got = (doc["source"], doc["counters"], doc["reason"], a["rx"], a["tx"], a["lines"])
        except (ValueError, KeyError, IndexError):
            got = "not the JSON: %r %r %r" % (first, second, err)
        check("slotscan --watch --json as a user without the kernel's counters, polkit %s" % label,
              (got, p.returncode), (want, 0))


def owner_pid(bus):
    conn = dbus.bus.BusConnection(bus.address)
    try:
        dbus_iface = dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                    "org.freedesktop.DBus")
        if not dbus_iface.NameHasOwner(privatebus.BUS_NAME):
            return None
        return int(dbus_iface.GetConnectionUnixProcessID(privatebus.BUS_NAME))
    finally:
        conn.close()


def idle_cases(bus, base, me, yes):
    bus.set_table(yes)
    conn = dbus.bus.BusConnection(bus.address)
    conn.call_blocking(privatebus.BUS_NAME, "/com/quorvex/OctaSetup1", "com.quorvex.OctaSetup1", "Revert", "b",
                       [True], timeout=60)
    conn.close()
    first = owner_pid(bus)
    deadline = time.monotonic() + IDLE + 10
    while owner_pid(bus) is not None and time.monotonic() < deadline:
        time.sleep(0.2)
    gone = owner_pid(bus) is None
    # Its process is gone too, not only the name.
    exited = False
    while first and time.monotonic() < deadline and not exited:
        exited = not os.path.exists("/proc/%d" % first)
        time.sleep(0.1)
    conn = dbus.bus.BusConnection(bus.address)
    changed, items = conn.call_blocking(privatebus.BUS_NAME, "/com/quorvex/OctaSetup1", "com.quorvex.OctaSetup1",
                                        "Revert", "b", [True], timeout=60)
    second = owner_pid(bus)
    conn.close()
    check("idle: the service ends itself within %d s of its last call, then is activated again" % IDLE,
          (first is not None, gone, exited, second is not None and second != first, "idle for %d s, exiting" % IDLE
           in bus.log()), (True, True, True, True, True))


def run_cases(bus, base, tree, slotscan, me, nobody, yes):
    slotscan_cases(bus, base, tree, slotscan, me, nobody, yes)
    terminal_case(bus, base, tree, slotscan, me, nobody)
    raw_cases(bus, base, me, yes)
    read_cases(bus, base, tree, slotscan, me, nobody)
    idle_cases(bus, base, me, yes)
    check("the service logs each call with the caller's uid and bus name",
          "octa-setupd: uid %d (:1." % me in bus.log(), True)


if __name__ == "__main__":
    sys.exit(main())
