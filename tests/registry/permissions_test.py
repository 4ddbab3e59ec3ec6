#!/usr/bin/env python3
"""Registry files slotscan may not change, and where a user without root keeps theirs.

    permissions_test.py SLOTSCAN

Each case prepares a folder, runs slotscan as root or as an unprivileged user (uid/gid 65534,
through setpriv), and checks its exit status and message, the file's bytes, owner, group and
mode, and that no temporary file is left. Run as root (CI is): the cases that need another
user are skipped, and said so, when we are not.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile

NOBODY = 65534
ORIGINAL = (b"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"Keep\"=\"me\"\r\n")
DUMP = "00:00.0 Host bridge: X\n" + "".join(
    "%02x: %s\n" % (o, " ".join("%02x" % ((o + j) & 0xFF) for j in range(16))) for o in range(0, 64, 16))


class Case:
    def __init__(self, what, prepare, user, status, says="", changed=False, owner=None, mode=None,
                 registry="registry.reg", check=None):
        self.what, self.prepare, self.user, self.status, self.says = what, prepare, user, status, says
        self.changed, self.owner, self.mode, self.registry, self.check = changed, owner, mode, registry, check


def put(path, data=ORIGINAL, mode=0o644, owner=(0, 0)):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.chown(path, *owner)


def folder(path, mode=0o755, owner=(0, 0)):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    os.chown(path, *owner)


def run(slotscan, args, user, env):
    cmd = [slotscan] + args
    if user == "nobody":
        cmd = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + cmd
    return subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)


def main():
    slotscan = os.path.abspath(sys.argv[1])
    root = os.geteuid() == 0
    base = tempfile.mkdtemp(prefix="slotscan-perm-")
    os.chmod(base, 0o755)
    failures, skipped = [], []
    dump = os.path.join(base, "lspci.txt")
    with open(dump, "w") as f:
        f.write(DUMP)
    os.chmod(dump, 0o644)

    def shared(d):  # a folder the unprivileged user may write
        folder(d, 0o777)

    cases = [
        Case("read-only file (0444) of the user: left alone", lambda d: (folder(d, 0o755, (NOBODY, NOBODY)),
             put(d + "/registry.reg", mode=0o444, owner=(NOBODY, NOBODY))), "nobody", 3, "Permission denied"),
        Case("root's file (0644) in a folder the user may write: left alone", lambda d: (shared(d),
             put(d + "/registry.reg")), "nobody", 3, "Permission denied", owner=(0, 0)),
        Case("root's file everyone may write (0666): a rewrite could not keep its owner, left alone",
             lambda d: (shared(d), put(d + "/registry.reg", mode=0o666)), "nobody", 3,
             "owned by uid 0, gid 0, which a rewrite by us could not keep", owner=(0, 0), mode=0o666),
        Case("the user's file in root's folder: no temporary file can be made, left alone",
             lambda d: (folder(d), put(d + "/registry.reg", mode=0o666, owner=(NOBODY, NOBODY))), "nobody", 3,
             "cannot create a file in"),
        Case("root writes another user's file: owner, group and mode kept",
             lambda d: (folder(d), put(d + "/registry.reg", mode=0o640, owner=(NOBODY, NOBODY))), "root", 0,
             changed=True, owner=(NOBODY, NOBODY), mode=0o640),
        Case("a symbolic link: the file it points to is updated, the link stays",
             lambda d: (folder(d), folder(d + "/real"), put(d + "/real/target.reg"),
                        os.symlink("real/target.reg", d + "/registry.reg")), "root", 0,
             check=lambda d: os.path.islink(d + "/registry.reg")
             and open(d + "/real/target.reg", "rb").read().startswith(ORIGINAL)
             and open(d + "/real/target.reg", "rb").read() != ORIGINAL
             and sorted(os.listdir(d + "/real")) == ["target.reg"]),
        Case("a dangling symbolic link: an error, no file made", lambda d: (folder(d),
             os.symlink("nowhere.reg", d + "/registry.reg")), "root", 3, "does not exist",
             check=lambda d: os.path.islink(d + "/registry.reg") and not os.path.exists(d + "/nowhere.reg")),
        Case("a loop of symbolic links: an error", lambda d: (folder(d), os.symlink("registry.reg", d + "/registry.reg")),
             "root", 3, "loop of symbolic links", check=lambda d: os.path.islink(d + "/registry.reg")),
        Case("a user without root and no --registry: their own state folder, made for them",
             lambda d: (folder(d, 0o755, (NOBODY, NOBODY))), "nobody", 0, registry=None,
             check=lambda d: os.path.isfile(d + "/state/octa-setup/registry.reg")
             and open(d + "/state/octa-setup/registry.reg", "rb").read().startswith(b"REGEDIT4")),
    ]
    for i, c in enumerate(cases):
        if c.user == "nobody" and not root:
            skipped.append(c.what)
            continue
        d = os.path.join(base, "case%d" % i)
        c.prepare(d)
        env = dict(os.environ, HOME=d, XDG_STATE_HOME=d + "/state")
        env.pop("SETUP_REGISTRY", None)
        args = ["--lspci", dump] + (["--registry", os.path.join(d, c.registry)] if c.registry else [])
        target = os.path.join(d, c.registry) if c.registry else None
        before = None
        if target and os.path.isfile(target) and not os.path.islink(target):
            before = open(target, "rb").read()
        r = run(slotscan, args, c.user, env)
        problems = []
        if r.returncode != c.status:
            problems.append("exit %d, expected %d" % (r.returncode, c.status))
        if c.says and c.says not in r.stderr:
            problems.append("message lacks %r" % c.says)
        if c.status != 0 and r.stdout:
            problems.append("stdout not empty")
        if before is not None:
            after = open(target, "rb").read()
            if c.changed and (after == before or not after.startswith(before)):
                problems.append("not updated, or the rest of the file changed")
            if not c.changed and after != before:
                problems.append("the file was changed")
            st = os.stat(target)
            if c.owner and (st.st_uid, st.st_gid) != c.owner:
                problems.append("owner %d:%d, expected %d:%d" % (st.st_uid, st.st_gid, *c.owner))
            if c.mode is not None and stat.S_IMODE(st.st_mode) != c.mode:
                problems.append("mode %o, expected %o" % (stat.S_IMODE(st.st_mode), c.mode))
        for dirpath, _, names in os.walk(d):
            problems += ["left %s" % os.path.join(dirpath, n) for n in names if n.endswith(".tmp")]
        if c.check and not c.check(d):
            problems.append("the files are not as expected")
        print("%s: %s" % ("ok  " if not problems else "FAIL", c.what))
        if problems:
            print("      " + "; ".join(problems) + "\n      stderr: " + r.stderr.strip().replace("\n", "\n      "))
            failures.append(c.what)
    shutil.rmtree(base, ignore_errors=True)
    for what in skipped:
        print("skipped (needs root to act as another user): %s" % what)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
