#!/usr/bin/env python3
"""The playbook resources/octa-ports-apply.yml with ansible-core against this machine
(-c local), slotscan talking to the tree service on a private bus with a fake polkit:

  --check first     the machine reported changed, the tree byte-identical
  applied           changed, the settings file written
  applied again     not changed, the tree byte-identical
  polkit says no    the machine failed, the tree byte-identical

A missing ansible-playbook, dbus-daemon or python3-dbus skips (77) with the reason.

Usage: ansible_apply_test.py <slotscan> <octa-setupd-tree> <source dir>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "setupd"))
sys.path.insert(0, os.path.join(HERE, ".."))
import privatebus  # noqa: E402

privatebus.reexec_with_dbus()
import bus_test  # noqa: E402
import fakesys  # noqa: E402

CONFIGURE, READ = "com.quorvex.OctaSetup.configure", "com.quorvex.OctaSetup.read"
failures = []


def check(label, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (label, got, want))
    else:
        print("ok: %s" % label)


def main():
    slotscan, service, source = (os.path.abspath(a) for a in sys.argv[1:4])
    playbook = shutil.which("ansible-playbook")
    if playbook is None:
        print("skipped: ansible-playbook is not installed (ansible-core; scripts/deps.sh --test installs it)")
        return privatebus.SKIP
    me = os.geteuid()
    with tempfile.TemporaryDirectory(prefix="fleet-apply-") as tmp:
        base = os.path.join(tmp, "machine")
        tree = fakesys.Tree(base)
        tree.claimed_card("0000:03:00.0", 0xE801, 17, "new", 4)
        yes = {me: {CONFIGURE: "yes", READ: "yes"}}
        with privatebus.PrivateBus(os.path.join(tmp, "bus"), [service, base, "--idle-seconds", "5"], yes) as bus:
            home = os.path.join(tmp, "home")
            os.makedirs(home)
            env = bus.env(SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev, HOME=home,
                          ANSIBLE_LOCAL_TEMP=os.path.join(tmp, "ansible-local"),
                          ANSIBLE_REMOTE_TEMP=os.path.join(tmp, "ansible-remote"), ANSIBLE_NOCOLOR="1",
                          ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3")
            # (label, polkit table, extra arguments, machine changed, machine failed, the tree after)
            cases = [
                ("--check first", yes, ["--check"], 1, 0, "same"),
                ("applied", yes, [], 1, 0, "written"),
                ("applied again", yes, [], 0, 0, "same"),
                ("--check after", yes, ["--check"], 0, 0, "same"),
                ("polkit says no", {me: {CONFIGURE: "no", READ: "no"}}, ["-e", "octa_clock=1X"], 0, 1, "same"),
            ]
            for label, table, extra, changed, failed, after in cases:
                bus.set_table(table)
                before = bus_test.snapshot(base)
                p = subprocess.run([playbook, "-i", "localhost,", "-c", "local",
                                    "-e", "octa_clock=8X", "-e", "octa_slotscan=" + slotscan] + extra
                                   + [os.path.join(source, "resources", "octa-ports-apply.yml")],
                                   env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
                # The play recap: "localhost : ok=2 changed=1 unreachable=0 failed=0 ..."
                recap = re.search(r"^localhost\s*:.*\bchanged=(\d+).*\bfailed=(\d+)", p.stdout.decode(), re.M)
                got = (int(recap.group(1)), int(recap.group(2))) if recap else (
                    "no recap", p.stdout.decode()[-2000:], p.stderr.decode()[-2000:])
                state = bus_test.snapshot(base)
                tree_after = ("same" if state == before else
                              "written" if "etc/octa-setup/ports.conf" in bus_test.settings_files(base) else "changed")
                check("ansible-playbook %s: changed, failed, the tree" % label, (got, tree_after),
                      ((changed, failed), after))
                if got != (changed, failed):
                    print(p.stdout.decode()[-3000:] + p.stderr.decode()[-2000:])
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
