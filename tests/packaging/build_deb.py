#!/usr/bin/env python3
"""Builds the Debian package the way Debian does (dpkg-buildpackage -us -uc -b from debian/)
in a copy of the source tree, and checks what comes out:

  - lintian: no error and no warning that debian/ does not override with a reason;
  - debian/changelog names the version that CMake builds;
  - the package: the programs, the compressed manual pages, the DEP-5 copyright and the
    changelog where Debian keeps them (no second licence file), md5sums, the boot-time unit,
    /var/lib/setup owned by the package, the icons up to 256x256 and the SVG, the fonts
    among the run dependencies;
  - the settings service's unit, bus and polkit files and the udev rule; polkitd and the
    system bus among the dependencies; the postinst never enables or starts the service;
  - Debian's hardening in the programs: PIE, full RELRO with bind-now, fortified calls.

The package files stay in <output dir> for the test that installs them on a fresh Debian.

Usage: build_deb.py <source dir> <output dir> <project version>
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

PACKAGE = "octa-setup"
APP_ID = "com.quorvex.OctaSetup"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
    return ok


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def git_listing(source):
    """The files of the work tree whose top is `source`, as git sees them (tracked and new,
    not what .gitignore leaves out); None when `source` is no such tree or there is no git."""
    if shutil.which("git") is None:
        return None
    top = run(["git", "-C", source, "rev-parse", "--show-toplevel"])
    # A tree unpacked inside somebody else's checkout is not that checkout.
    if top.returncode != 0 or os.path.realpath(top.stdout.decode().strip()) != os.path.realpath(source):
        return None
    listed = run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                  "--exclude-standard"])
    if listed.returncode != 0:
        return None
    return [rel for rel in listed.stdout.decode().split("\0") if rel]


def ignore_rules(source):
    """The tree's .gitignore as (pattern, anchored, directories only) triples: what a build
    leaves in the tree stays out of the copy when git is not there to say so."""
    rules = [(re.compile(r"\.git\Z"), True, False)]
    try:
        with open(os.path.join(source, ".gitignore"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return rules
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("!"):
            raise SystemExit(".gitignore: negated patterns are not understood here: %s" % line)
        dir_only = line.endswith("/")
        line = line.rstrip("/")
        anchored = "/" in line
        # As in git, a wildcard stays within one name of the path.
        pattern = "".join("[^/]*" if c == "*" else "[^/]" if c == "?" else re.escape(c)
                          for c in line.lstrip("/"))
        rules.append((re.compile(pattern + r"\Z"), anchored, dir_only))
    return rules


def ignored(rules, rel, is_dir):
    name = os.path.basename(rel)
    return any((not dir_only or is_dir) and pattern.match(rel if anchored else name)
               for pattern, anchored, dir_only in rules)


def copy_source(source, dest):
    """The tree as git sees it, or, when it is no git work tree (an unpacked tarball) or
    there is no git, every file that the tree's .gitignore does not leave out."""
    listing = git_listing(source)
    if listing is None:
        rules = ignore_rules(source)
        listing = []
        for root, dirs, files in os.walk(source):
            here = os.path.relpath(root, source)
            rel = lambda n: n if here == "." else os.path.join(here, n)
            dirs[:] = [d for d in dirs if not ignored(rules, rel(d), True)]
            listing += [rel(n) for n in files if not ignored(rules, rel(n), False)]
    for rel in listing:
        src = os.path.join(source, rel)
        if os.path.isfile(src):  # a file deleted but not yet committed is skipped
            os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(dest, rel))


def build(source, out, version):
    if os.path.isdir(out):
        shutil.rmtree(out)
    tree = os.path.join(out, "%s-%s" % (PACKAGE, version))
    os.makedirs(tree)
    copy_source(source, tree)
    env = dict(os.environ, DEB_BUILD_OPTIONS="parallel=%d" % (os.cpu_count() or 1))
    env.pop("DESTDIR", None)
    log = os.path.join(out, "build.log")
    with open(log, "wb") as f:
        code = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=tree, env=env,
                              stdout=f, stderr=subprocess.STDOUT).returncode
    if code != 0:
        with open(log, "rb") as f:
            tail = f.read().decode(errors="replace")[-6000:]
        raise SystemExit("dpkg-buildpackage -us -uc -b failed (%d); the end of %s:\n%s"
                         % (code, log, tail))
    return tree


def deb_fields(deb):
    out = run(["dpkg-deb", "-f", deb]).stdout.decode()
    fields, key = {}, None
    for line in out.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        elif ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def check_contents(deb):
    listing = run(["dpkg-deb", "-c", deb]).stdout.decode()
    paths = {re.sub(r"^\./", "/", line.split()[-1]).rstrip("/") for line in listing.splitlines()}
    want = ["/usr/bin/octa-setup", "/usr/bin/slotscan", "/usr/bin/octa-porttest",
            "/usr/share/man/man1/octa-setup.1.gz", "/usr/share/man/man1/slotscan.1.gz",
            "/usr/share/man/man1/octa-porttest.1.gz",
            "/usr/share/doc/%s/copyright" % PACKAGE, "/usr/share/doc/%s/changelog.gz" % PACKAGE,
            "/usr/share/applications/%s.desktop" % APP_ID,
            "/usr/share/metainfo/%s.metainfo.xml" % APP_ID,
            "/usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
            "/lib/systemd/system/slotscan.service", "/var/lib/setup",
            "/lib/systemd/system/slotscan-metrics.service", "/lib/systemd/system/slotscan-metrics.timer",
            "/lib/systemd/system/slotscan-metrics.path",
            "/usr/share/%s/octa_ports.fact" % PACKAGE, "/usr/share/%s/octa_ports.facter" % PACKAGE,
            # uncompressed, for Prometheus to load where it lies
            "/usr/share/doc/%s/octa-ports.rules.yml" % PACKAGE,
            "/usr/share/doc/%s/octa-ports-dashboard.json" % PACKAGE,
            # the settings service, which D-Bus starts, and udev's rule for every port added
            "/lib/systemd/system/octa-setupd.service", "/lib/udev/rules.d/61-octa-setup-port.rules",
            "/usr/share/dbus-1/system-services/com.quorvex.OctaSetup1.service",
            "/usr/share/dbus-1/system.d/com.quorvex.OctaSetup1.conf",
            "/usr/share/polkit-1/actions/com.quorvex.OctaSetup.policy"]
    want += ["/usr/share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, APP_ID) for s in ICON_SIZES]
    for path in want:
        check(path in paths, "the package lacks %s" % path)
    extra = sorted(p for p in paths if re.search(r"/(LICENSE|COPYING)[^/]*$", p)
                   or re.search(r"/man/.*\.\d$", p))
    check(not extra, "the package carries %s (licence in copyright, manual pages compressed)"
          % extra)

    control = run(["dpkg-deb", "-I", deb]).stdout.decode()
    check(re.search(r"^\s+\d+ bytes,\s+\d+ lines\s+md5sums\s*$", control, re.M),
          "the package has no md5sums")
    fields = deb_fields(deb)
    depends = {d.strip().split()[0] for d in fields.get("Depends", "").split(",") if d.strip()}
    for font in ("fonts-liberation", "fonts-dejavu-core"):
        check(font in depends, "Depends lacks %s: %s" % (font, fields.get("Depends")))
    check(any(d.startswith("libqt6widgets6") for d in depends),
          "Depends lacks the shared libraries: %s" % fields.get("Depends"))
    # The service asks polkit and lives on the system bus.
    alternatives = [d.strip() for d in fields.get("Depends", "").split(",")]
    for want in ("polkitd", "default-dbus-system-bus | dbus-system-bus"):
        check(want in alternatives, "Depends lacks %s: %s" % (want, fields.get("Depends")))

    # D-Bus starts the settings service for a caller; installing or upgrading the package
    # never enables or starts it.
    tmp = tempfile.mkdtemp(prefix="setup-deb-")
    try:
        run(["dpkg-deb", "-e", deb, tmp], check=True)
        with open(os.path.join(tmp, "postinst"), encoding="utf-8") as f:
            postinst = f.read()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for line in postinst.splitlines():
        check(not ("octa-setupd" in line and re.search(r"(?<![\w-])(enable|start|restart)\b", line)),
              "the postinst enables or starts octa-setupd.service: %s" % line.strip())


def check_hardening(deb):
    tmp = tempfile.mkdtemp(prefix="setup-deb-")
    try:
        run(["dpkg-deb", "-x", deb, tmp], check=True)
        for program in ("octa-setup", "slotscan", "octa-porttest"):
            path = os.path.join(tmp, "usr/bin", program)
            header = run(["readelf", "-h", "-W", path]).stdout.decode()
            dynamic = run(["readelf", "-d", "-W", path]).stdout.decode()
            headers = run(["readelf", "-l", "-W", path]).stdout.decode()
            check(re.search(r"Type:\s+DYN", header), "%s is not position-independent" % program)
            check("GNU_RELRO" in headers, "%s lacks RELRO" % program)
            check("BIND_NOW" in dynamic or re.search(r"FLAGS_1.*\bNOW\b", dynamic),
                  "%s is not linked with -z now (bindnow)" % program)
        # The GUI calls functions that fortify checks; finding their checked variants shows
        # that _FORTIFY_SOURCE was on.
        symbols = run(["readelf", "--dyn-syms", "-W", os.path.join(tmp, "usr/bin/octa-setup")]
                      ).stdout.decode()
        check(re.search(r"__\w+_chk@", symbols.replace("__stack_chk_fail", "")),
              "octa-setup calls no fortified function: built without _FORTIFY_SOURCE?")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def check_homepage(deb):
    """The package's Homepage and the metainfo's homepage link are the same page."""
    tmp = tempfile.mkdtemp(prefix="setup-deb-")
    try:
        run(["dpkg-deb", "-x", deb, tmp], check=True)
        with open(os.path.join(tmp, "usr/share/metainfo/%s.metainfo.xml" % APP_ID),
                  encoding="utf-8") as f:
            m = re.search(r'<url type="homepage">([^<]*)</url>', f.read())
        homepage = deb_fields(deb).get("Homepage")
        check(m and m.group(1) == homepage, "Homepage %s, the metainfo's homepage %s"
              % (homepage, m and m.group(1)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv):
    if len(argv) != 3:
        raise SystemExit("usage: build_deb.py <source dir> <output dir> <project version>")
    source, out, version = os.path.abspath(argv[0]), os.path.abspath(argv[1]), argv[2]
    changelog = run(["dpkg-parsechangelog", "-l", os.path.join(source, "debian/changelog"),
                     "-S", "Version"]).stdout.decode().strip()
    check(changelog == version, "debian/changelog is at %s, CMake builds %s"
          % (changelog, version))

    build(source, out, version)
    debs = glob.glob(os.path.join(out, "%s_%s_*.deb" % (PACKAGE, version)))
    changes = glob.glob(os.path.join(out, "%s_%s_*.changes" % (PACKAGE, version)))
    if len(debs) != 1 or len(changes) != 1:
        raise SystemExit("dpkg-buildpackage left %s in %s" % (os.listdir(out), out))
    deb = debs[0]
    print("built %s" % deb, flush=True)

    out_l = run(["lintian", "--fail-on", "error,warning", "-I", "--pedantic", "--show-overrides",
                 changes[0]])
    said = out_l.stdout.decode(errors="replace")
    print("lintian:\n" + (said.strip() or "(nothing)"), flush=True)
    tags = [l for l in said.splitlines() if re.match(r"^[EW]: ", l)]
    check(out_l.returncode == 0 and not tags, "lintian: exit %d, %s"
          % (out_l.returncode, tags))

    check_contents(deb)
    check_hardening(deb)
    check_homepage(deb)

    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("passed: %s built, lintian clean, contents and hardening as Debian wants them"
          % os.path.basename(deb))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
