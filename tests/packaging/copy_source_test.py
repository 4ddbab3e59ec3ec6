#!/usr/bin/env python3
"""The package is built in a copy of the source tree (build_deb.copy_source). That copy must
hold the same files whether the tree is a git checkout, an unpacked tarball on a machine with
git, one unpacked inside somebody else's checkout, or one on a machine without git: the
sources, and nothing a build or a package build left in the tree (.gitignore says which).

Usage: copy_source_test.py <source dir>   (the project's .gitignore is taken from there)
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_deb  # noqa: E402

SOURCES = ["CMakeLists.txt", "app/main.cpp", "debian/control", "debian/rules",
           "tests/e2e/harness.py", "resources/boardgen/build/render.py", "docs/tmp/notes.md"]
# What builds leave behind; the project's .gitignore leaves each of these out.
LEFTOVERS = ["build/bin/setup", "build-asan/CMakeCache.txt", "Testing/Temporary/LastTest.log",
             "obj-x86_64-linux-gnu/Makefile", "debian/.debhelper/generated/x", "debian/files",
             "debian/octa-setup/usr/bin/octa-setup", "debian/octa-setup.substvars",
             "debian/debhelper-build-stamp", "tests/e2e/__pycache__/harness.cpython-311.pyc",
             "app/.main.cpp.swp", "tests/e2e/harness.pyc"]


def write_tree(top, gitignore):
    for rel in SOURCES + LEFTOVERS:
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(rel)
    shutil.copy(gitignore, os.path.join(top, ".gitignore"))


def listing(top):
    return sorted(os.path.relpath(os.path.join(root, n), top)
                  for root, _, names in os.walk(top) for n in names)


def git(*args):
    subprocess.run(["git"] + list(args), check=True, stdout=subprocess.DEVNULL)


def main(argv):
    gitignore = os.path.join(argv[0], ".gitignore")
    want = sorted(SOURCES + [".gitignore"])
    have_git = shutil.which("git") is not None
    failures = []
    # (case, where the tree lies under the scratch folder, make it a checkout, PATH without git)
    cases = [("unpacked tarball, no git on the machine", "tree", False, True),
             ("unpacked tarball, git on the machine", "tree", False, False),
             ("unpacked inside another checkout", "outer/tree", False, False),
             ("git checkout with the leftovers untracked", "tree", True, False)]
    for name, where, checkout, hide_git in cases:
        if not have_git and not hide_git:
            print("skipped (no git here): %s" % name)
            continue
        scratch = tempfile.mkdtemp(prefix="setup-copy-")
        saved_path = os.environ.get("PATH", "")
        try:
            tree = os.path.join(scratch, where)
            write_tree(tree, gitignore)
            if where.startswith("outer/"):
                git("init", "-q", os.path.join(scratch, "outer"))
            if checkout:
                git("init", "-q", tree)
            if hide_git:
                os.environ["PATH"] = ""
            dest = os.path.join(scratch, "copy")
            build_deb.copy_source(tree, dest)
            os.environ["PATH"] = saved_path
            got = listing(dest)
            if got != want:
                failures.append("%s: copied %s, want %s" % (name, got, want))
        finally:
            os.environ["PATH"] = saved_path
            shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
