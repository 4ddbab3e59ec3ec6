#!/usr/bin/env python3
"""Installs the build into fresh folders the way users and distribution packagers do, and
checks what lands there:

  - cmake --install --prefix "<tmp>/opt/octa setup" (a prefix off the PATH, with a space):
    the files, the desktop entry (desktop-file-validate without a word, an Exec that starts
    the installed program), the AppStream metainfo (appstreamcli validate --no-net), the
    manual pages (man --warnings), the icons (a real vector drawing, and PNG sizes up to
    256 that show the same picture) and the licence; then removal through install_manifest.txt as the README shows it;
  - the settings service's files: the D-Bus activation file, the unit and the udev rule run
    the programs where they are installed; only root may own the bus name and callers reach
    nothing but the three methods and the standard interfaces; polkit's three actions with
    their defaults; the unit is started by D-Bus only;
  - DESTDIR=<tmp>/dest cmake --install --prefix /usr --strip: a packager's staging folder,
    with stripped programs and an Exec for /usr.

Usage: check_install.py <build dir> <source dir> <project version>
"""

import configparser
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

APP_ID = "com.quorvex.OctaSetup"
PROGRAM = "octa-setup"
EXPECTED = [
    "bin/octa-setup",
    "bin/slotscan",
    "bin/octa-porttest",
    "share/applications/%s.desktop" % APP_ID,
    "share/metainfo/%s.metainfo.xml" % APP_ID,
    "share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
    "share/man/man1/octa-setup.1",
    "share/man/man1/slotscan.1",
    "share/man/man1/octa-porttest.1",
    "share/doc/octa-setup/LICENSE",
    "share/doc/octa-setup/octa-ports.rules.yml",
    "share/doc/octa-setup/octa-ports-dashboard.json",
    "share/octa-setup/octa_ports.fact",
    "share/octa-setup/octa_ports.facter",
    # The settings service and udev's helper: D-Bus activation and policy, polkit's actions,
    # the service's unit and the udev rule (systemd's and udev's folders under the prefix).
    "share/dbus-1/system-services/com.quorvex.OctaSetup1.service",
    "share/dbus-1/system.d/com.quorvex.OctaSetup1.conf",
    "share/polkit-1/actions/com.quorvex.OctaSetup.policy",
    "lib/systemd/system/octa-setupd.service",
    "lib/udev/rules.d/61-octa-setup-port.rules",
]
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
EXPECTED += ["share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, APP_ID) for n in ICON_SIZES]
# What a software centre needs to suggest the program for the card and to link to its makers.
MODALIASES = ["pci:v00005A17d00002A41sv*sd*bc*sc*i*", "pci:v00005A17d00002A42sv*sd*bc*sc*i*"]
URL_KINDS = ("homepage", "bugtracker")
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "ENVIRONMENT",
                "EXIT STATUS"]

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
    return ok


def run(args, env=None, **kw):
    return subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120, **kw)


def install(build, prefix, destdir=None, strip=False):
    """cmake --install; returns the manifest it wrote, leaving the build folder's own
    install_manifest.txt (a real installation's record) as it was."""
    manifest = os.path.join(build, "install_manifest.txt")
    saved = None
    if os.path.exists(manifest):
        with open(manifest, "rb") as f:
            saved = f.read()
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    try:
        args = ["cmake", "--install", build, "--prefix", prefix] + (["--strip"] if strip else [])
        out = run(args, env=env)
        if out.returncode != 0:
            raise SystemExit("%s failed:\n%s%s" % (" ".join(args), out.stdout.decode(),
                                                   out.stderr.decode()))
        with open(manifest, "rb") as f:
            return f.read()
    finally:
        if saved is None:
            os.remove(manifest)
        else:
            with open(manifest, "wb") as f:
                f.write(saved)


def desktop_entry(path):
    keys = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith(("#", "[")):
                k, v = line.rstrip("\n").split("=", 1)
                keys[k] = v
    return keys


def exec_argv(value):
    """An Exec value as the desktop entry format reads it: string escapes first, then
    double-quoted arguments with \\" \\` \\$ \\\\ inside, %% for a percent sign."""
    s = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)),
               value)
    argv, cur, i, quoted, have = [], "", 0, False, False
    while i < len(s):
        c = s[i]
        if quoted:
            if c == "\\" and i + 1 < len(s) and s[i + 1] in '"`$\\':
                cur += s[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                cur += c
        elif c == '"':
            quoted, have = True, True
        elif c == " ":
            if have or cur:
                argv.append(cur)
            cur, have = "", False
        else:
            cur += c
        i += 1
    if have or cur:
        argv.append(cur)
    return [a.replace("%%", "%") for a in argv]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def rgba(path, size=None):
    """Pixels as RGBA bytes (ImageMagick), an SVG rendered by librsvg at size x size."""
    if path.endswith(".svg"):
        png = run(["rsvg-convert", "-w", str(size), "-h", str(size), path]).stdout
        return run(["convert", "png:-", "rgba:-"], input=png).stdout
    return run(["convert", path, "rgba:-"]).stdout


def check_smooth(svg):
    """A real vector icon, not a small picture traced into squares: drawn at 256x256, a traced
    32x32 picture is made of uniform 8x8 blocks with hard edges; a drawing is not."""
    size, block = 256, 8
    data = rgba(svg, size)
    if not check(len(data) == size * size * 4, "rsvg-convert could not draw %s" % svg):
        return
    uniform = 0
    for by in range(0, size, block):
        for bx in range(0, size, block):
            first = data[(by * size + bx) * 4:(by * size + bx) * 4 + 4]
            uniform += all(data[((by + y) * size + bx) * 4:((by + y) * size + bx + block) * 4]
                           == first * block for y in range(block))
    blocks = (size // block) ** 2
    partial = sum(1 for i in range(3, len(data), 4) if 0 < data[i] < 255)
    check(uniform < blocks * 0.6 and partial > size,
          "the SVG icon drawn at %d px looks traced: %d of %d 8x8 blocks are one colour, %d "
          "edge pixels are partly transparent" % (size, uniform, blocks, partial))


def elf_sections(path):
    out = run(["readelf", "-S", "-W", path]).stdout.decode()
    return set(re.findall(r"\]\s+(\.\S+)", out))


BUS_NAME = "com.quorvex.OctaSetup1"
# (interface, member) that anyone may send to the service, and nothing else.
BUS_CALLS = {(BUS_NAME, "Apply"), (BUS_NAME, "Revert"), (BUS_NAME, "JoinGroup"),
             ("org.freedesktop.DBus.Introspectable", "Introspect"),
             ("org.freedesktop.DBus.Peer", "Ping"), ("org.freedesktop.DBus.Peer", "GetMachineId"),
             ("org.freedesktop.DBus.Properties", "Get"),
             ("org.freedesktop.DBus.Properties", "GetAll")}
# polkit's actions: (any, inactive, active).
POLKIT_ACTIONS = {
    "com.quorvex.OctaSetup.configure": ("auth_admin_keep", "auth_admin_keep", "auth_admin_keep"),
    "com.quorvex.OctaSetup.join-group": ("auth_admin", "auth_admin", "auth_admin"),
    "com.quorvex.OctaSetup.read": ("auth_admin_keep", "auth_admin_keep", "yes"),
}


def ini(path):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser


def check_system_files(root, prefix, build):
    """The settings service's files, installed under root for programs installed in prefix."""
    libexec = os.path.join(prefix, "libexec/octa-setup")
    service = ini(os.path.join(root, "share/dbus-1/system-services/%s.service" % BUS_NAME))
    activation = dict(service["D-BUS Service"]) if service.has_section("D-BUS Service") else {}
    check(activation.get("Name") == BUS_NAME and activation.get("User") == "root"
          and activation.get("SystemdService") == "octa-setupd.service",
          "D-Bus activation file: %s" % activation)
    unit = ini(os.path.join(root, "lib/systemd/system/octa-setupd.service"))
    svc = dict(unit["Service"]) if unit.has_section("Service") else {}
    check(svc.get("Type") == "dbus" and svc.get("BusName") == BUS_NAME,
          "octa-setupd.service: Type=%s BusName=%s" % (svc.get("Type"), svc.get("BusName")))
    check(not unit.has_section("Install"), "octa-setupd.service has an [Install] section: only "
          "D-Bus may start it")
    for key in ("ProtectSystem", "ProtectHome", "PrivateNetwork", "NoNewPrivileges"):
        check(key in svc, "octa-setupd.service is not sandboxed with %s" % key)
    with open(os.path.join(root, "lib/udev/rules.d/61-octa-setup-port.rules"), encoding="utf-8") as f:
        rules = [l for l in f.read().splitlines() if l.strip() and not l.startswith("#")]
    run = re.search(r'RUN\+="([^"]*)"', rules[0]) if len(rules) == 1 else None
    check(run and all(m in rules[0] for m in ('ACTION=="add"', 'SUBSYSTEM=="tty"',
                                               'KERNEL=="ttyS[0-9]*"')),
          "the udev rule is not one rule for every ttyS port added: %s" % rules)
    # Each names the installed program by its full path, quoted where the prefix has a space.
    commands = [("the D-Bus activation's Exec", activation.get("Exec", ""), "octa-setupd", []),
                ("octa-setupd.service's ExecStart", svc.get("ExecStart", ""), "octa-setupd", []),
                ("the udev rule's RUN", run.group(1) if run else "", "octa-setup-port", ["%k"])]
    for what, line, program, args in commands:
        argv = shlex.split(line)
        check(argv == [os.path.join(libexec, program)] + args, "%s runs %s, want %s"
              % (what, argv, [os.path.join(libexec, program)] + args))
        # Once the program is built, it is installed where these files say.
        if os.path.exists(os.path.join(build, "bin", program)):
            check(os.access(os.path.join(root, "libexec/octa-setup", program), os.X_OK),
                  "%s is built but not installed as libexec/octa-setup/%s" % (program, program))

    bus = ET.parse(os.path.join(root, "share/dbus-1/system.d/%s.conf" % BUS_NAME)).getroot()
    owners, calls, other = [], set(), []
    for policy in bus.iter("policy"):
        for rule in policy:
            if rule.tag == "allow" and "own" in rule.attrib:
                owners.append((dict(policy.attrib), rule.get("own")))
            elif (rule.tag == "allow" and policy.attrib == {"context": "default"}
                  and rule.get("send_destination") == BUS_NAME
                  and rule.get("send_type") == "method_call"
                  and set(rule.attrib) == {"send_destination", "send_type", "send_interface",
                                           "send_member"}):
                calls.add((rule.get("send_interface"), rule.get("send_member")))
            else:
                other.append((dict(policy.attrib), rule.tag, dict(rule.attrib)))
    check(owners == [({"user": "root"}, BUS_NAME)], "the bus name's owners: %s" % owners)
    check(calls == BUS_CALLS, "callers may send %s, want %s" % (sorted(calls), sorted(BUS_CALLS)))
    check(not other, "the bus policy says more: %s" % other)

    policy = ET.parse(os.path.join(root, "share/polkit-1/actions/com.quorvex.OctaSetup.policy"))
    actions = {}
    for action in policy.getroot().iter("action"):
        d = action.find("defaults")
        actions[action.get("id")] = tuple(d.findtext(k) for k in ("allow_any", "allow_inactive",
                                                                   "allow_active"))
        check(action.findtext("description") and len(action.findtext("message") or "") > 30,
              "polkit action %s lacks a description or a message" % action.get("id"))
    check(actions == POLKIT_ACTIONS, "polkit actions %s, want %s" % (actions, POLKIT_ACTIONS))


def check_prefix(root, prefix, source, version):
    """The installation at root (prefix as the programs see it)."""
    for rel in EXPECTED:
        check(os.path.isfile(os.path.join(root, rel)), "%s is not installed" % rel)
    check(not os.path.exists(os.path.join(root, "bin/setup")),
          "bin/setup is installed: other systems have a setup of their own")

    desktop = os.path.join(root, "share/applications/%s.desktop" % APP_ID)
    out = run(["desktop-file-validate", desktop])
    said = (out.stdout + out.stderr).decode().strip()
    check(out.returncode == 0 and not said, "desktop-file-validate: exit %d, said %r"
          % (out.returncode, said))
    keys = desktop_entry(desktop)
    argv = exec_argv(keys.get("Exec", ""))
    want = os.path.join(prefix, "bin", PROGRAM)
    check(argv == [want], "Exec=%s runs %s, want %s" % (keys.get("Exec"), argv, [want]))
    check(keys.get("Icon") == APP_ID, "Icon=%s" % keys.get("Icon"))
    check(keys.get("StartupWMClass") == PROGRAM, "StartupWMClass=%s, the windows' class is %s"
          % (keys.get("StartupWMClass"), PROGRAM))

    meta = os.path.join(root, "share/metainfo/%s.metainfo.xml" % APP_ID)
    out = run(["appstreamcli", "validate", "--no-net", meta])
    check(out.returncode == 0, "appstreamcli validate --no-net: exit %d\n%s"
          % (out.returncode, (out.stdout + out.stderr).decode()))
    tree = ET.parse(meta).getroot()
    check(tree.findtext("id") == APP_ID, "metainfo id %r" % tree.findtext("id"))
    check(tree.findtext("launchable") == APP_ID + ".desktop",
          "metainfo launchable %r" % tree.findtext("launchable"))
    check(tree.findtext("project_license") == "MIT", "project_license %r"
          % tree.findtext("project_license"))
    releases = {r.get("version"): r for r in tree.iter("release")}
    check(version in releases, "metainfo releases %s lack version %s" % (list(releases), version))
    if version in releases:
        said = "".join(releases[version].find("description").itertext()).strip() \
            if releases[version].find("description") is not None else ""
        check(said, "the metainfo's release %s has no description" % version)
    check(sorted(m.text for m in tree.iter("modalias")) == MODALIASES,
          "metainfo modaliases %s, want %s" % ([m.text for m in tree.iter("modalias")], MODALIASES))
    urls = {u.get("type"): u.text for u in tree.iter("url")}
    for kind in URL_KINDS:
        check(re.match(r"^https?://", urls.get(kind) or ""), "metainfo url %s is %r"
              % (kind, urls.get(kind)))
    check(len(list(tree.iter("screenshot"))) == 3, "want the 3 screenshots of docs/")

    for page in ("octa-setup.1", "slotscan.1", "octa-porttest.1"):
        path = os.path.join(root, "share/man/man1", page)
        out = run(["man", "--warnings", "-l", path],
                  env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8"))
        check(out.returncode == 0 and not out.stderr.strip(), "man --warnings -l %s: exit %d, %r"
              % (page, out.returncode, out.stderr.decode()))
        text = out.stdout.decode()
        for section in MAN_SECTIONS:
            check(re.search(r"^%s$" % section, text, re.M), "%s has no %s section" % (page, section))

    icons = os.path.join(root, "share/icons/hicolor")
    svg = os.path.join(icons, "scalable/apps/%s.svg" % APP_ID)
    for size in ICON_SIZES:
        path = os.path.join(icons, "%dx%d/apps/%s.png" % (size, size, APP_ID))
        check(png_size(path) == (size, size), "%s is %s" % (path, png_size(path)))
    # Every size shows the same picture: the PNG is the SVG drawn at its size.
    for size in (16, 256):
        path = os.path.join(icons, "%dx%d/apps/%s.png" % (size, size, APP_ID))
        drawn, want = rgba(svg, size), rgba(path)
        check(len(want) == size * size * 4 and drawn == want,
              "the SVG icon drawn at %dx%d differs from the PNG (%d of %d bytes)"
              % (size, size, sum(a != b for a, b in zip(drawn, want)), len(want)))
    check_smooth(svg)

    with open(os.path.join(source, "LICENSE"), "rb") as a, \
            open(os.path.join(root, "share/doc/octa-setup/LICENSE"), "rb") as b:
        check(a.read() == b.read(), "the installed LICENSE differs from the source's")


def main(argv):
    if len(argv) != 3:
        raise SystemExit("usage: check_install.py <build dir> <source dir> <project version>")
    build, source, version = (os.path.abspath(argv[0]), os.path.abspath(argv[1]), argv[2])
    tmp = tempfile.mkdtemp(prefix="setup-install-")
    try:
        # A user's own prefix, off the PATH and with a space in it.
        prefix = os.path.join(tmp, "opt", "octa setup")
        manifest = install(build, prefix)
        check_prefix(prefix, prefix, source, version)
        check_system_files(prefix, prefix, build)
        desktop = desktop_entry(os.path.join(prefix, "share/applications/%s.desktop" % APP_ID))
        out = run(exec_argv(desktop["Exec"]) + ["--version"], env={"PATH": "/usr/bin:/bin"})
        check(out.returncode == 0 and out.stdout.decode().startswith("%s %s\n" % (PROGRAM, version)),
              "the desktop entry's command with --version: exit %d, %r"
              % (out.returncode, out.stdout.decode()))
        # The facts run the slotscan of this prefix, space and all.
        for fact, key in (("octa_ports.fact", "schema"), ("octa_ports.facter", "octa_ports")):
            out = run([os.path.join(prefix, "share/octa-setup", fact)], env={"PATH": "/usr/bin:/bin"})
            try:
                said = json.loads(out.stdout.decode())
            except ValueError:
                said = {}
            check(out.returncode == 0 and key in said, "%s: exit %d, %r" % (fact, out.returncode, out.stdout))
        # Removal as the README shows it: every file the manifest lists, nothing else left.
        kept = os.path.join(tmp, "install_manifest.txt")
        with open(kept, "wb") as f:
            f.write(manifest)
        with open(kept, "rb") as f:
            out = subprocess.run(["xargs", "-d", "\\n", "rm", "-f", "--"], stdin=f,
                                 stderr=subprocess.PIPE, timeout=60)
        left = [os.path.relpath(os.path.join(d, n), prefix)
                for d, _, names in os.walk(prefix) for n in names]
        check(out.returncode == 0 and not left, "removal by the manifest: exit %d, left %s"
              % (out.returncode, left))

        # A packager's staging folder: DESTDIR, prefix /usr, stripped.
        dest = os.path.join(tmp, "dest")
        install(build, "/usr", destdir=dest, strip=True)
        check_prefix(os.path.join(dest, "usr"), "/usr", source, version)
        check_system_files(os.path.join(dest, "usr"), "/usr", build)
        for program in ("octa-setup", "slotscan"):
            sections = elf_sections(os.path.join(dest, "usr/bin", program))
            check(sections and not sections & {".symtab", ".debug_info"},
                  "%s installed with --strip keeps %s" % (program, sorted(sections & {".symtab", ".debug_info"})))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("passed: installed into a prefix with a space and into DESTDIR (stripped); validated")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
