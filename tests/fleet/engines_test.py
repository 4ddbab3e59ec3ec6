#!/usr/bin/env python3
"""The ports in the engines a plant runs, on a fake machine: two cards, COM-C of the first
clocked for 8X while its jumper is at 1X, COM-H of the second not registered, and the kernel's
counters in a fake /proc/tty/driver/serial (frame errors on one port).

  node_exporter  Debian's prometheus-node-exporter on 127.0.0.1 (a free port), its textfile
                 collector reading the folder slotscan --prometheus --output writes; /metrics
                 read over HTTP: our series as the scan left them, then a scan that cannot
                 read the bus (octa_scan_success 0, with the time)
  promtool       promtool check metrics on both files (the format and its naming rules);
                 promtool check rules and test rules on the alert rules
  ansible        ansible-core's setup module on localhost with the local fact; the ports read
                 back from ansible_local; the README's playbook lists the machine

A missing engine skips (77) with the reason.

Usage: engines_test.py node_exporter|promtool|ansible <slotscan> <source dir>
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import fakesys  # noqa: E402
from engines import Skip, free_port, need, poll  # noqa: E402

SKIP = 77
CARD1, CARD2 = "0000:03:00.0", "0000:05:00.0"
CLOCK_1X, CLOCK_8X = 1843200, 14745600
FRAME_ERRORS = {6: 7}  # ttyS6 (COM-C of the first card): frame errors
failures = []


def check(label, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (label, got, want))
    else:
        print("ok: %s" % label)


def fake_machine(base):
    tree = fakesys.Tree(base)
    tree.add_function("0000:00:00.0", 0x8086, 0x1237)
    tree.add_function(CARD1, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial")
    for k in range(8):
        tree.add_tty(4 + k, CARD1, "new", 4, 0xE800 + 8 * k, 17, CLOCK_8X if k == 2 else CLOCK_1X, k)
    tree.claimed_card(CARD2, 0xD001, 19, "new", 12, device=0x2A42, ports=7)
    tree.add_tty(19, "", "new", 0, child=19)  # a free slot
    proc = os.path.join(base, "proc")
    os.makedirs(os.path.join(proc, "tty", "driver"))
    lines = ["serinfo:1.0 driver revision:"]
    for n in range(4, 19):
        fe = " fe:%d" % FRAME_ERRORS[n] if n in FRAME_ERRORS else ""
        lines.append("%d: uart:16550A port:%08X irq:17 tx:%d rx:%d%s RTS|DTR" % (n, 0xE800, n * 100, n * 1000, fe))
    lines.append("19: uart:unknown port:00000000 irq:0")
    with open(os.path.join(proc, "tty", "driver", "serial"), "w") as f:
        f.write("\n".join(lines) + "\n")
    env = dict(os.environ, SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev, SETUP_PROC_ROOT=proc)
    return env


def scan(slotscan, env, out, sysfs=None):
    args = [slotscan, "--prometheus", "--output", out]
    if sysfs:
        args += ["--sysfs-root", sysfs]
    return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30).returncode


def samples(text):
    """{(name, frozenset of labels): value} of the octa_ series in an exposition."""
    found = {}
    for line in text.splitlines():
        m = re.match(r'^(octa_\w+)(?:\{(.*)\})? (\S+)$', line)
        if m:
            labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
            found[(m.group(1), labels)] = float(m.group(3))
    return found


def port(card, letter, node=None, **more):
    labels = {"card": card, "letter": letter}
    if node:
        labels["node"] = node
    labels.update(more)
    return frozenset(labels.items())


def check_series(label, text):
    """Our series as the fake machine has them, whoever serves them."""
    got = samples(text)
    check(label + ": scan succeeded, two cards",
          (got.get(("octa_scan_success", frozenset())), got.get(("octa_cards", frozenset()))), (1.0, 2.0))
    infos = sorted(dict(k[1]).get("card") + " " + dict(k[1]).get("model") + " " + dict(k[1]).get("base")
                   + " " + dict(k[1]).get("driver") for k in got if k[0] == "octa_card_info")
    check(label + ": card info", infos, ["0000:03:00.0 OCTA-422 0xE800 serial", "0000:05:00.0 OCTA-485 0xD000 serial"])
    not_ready = sorted((dict(k[1])["card"], dict(k[1])["letter"]) for k, v in got.items()
                       if k[0] == "octa_port_ready" and v == 0)
    ready = sum(1 for k, v in got.items() if k[0] == "octa_port_ready" and v == 1)
    check(label + ": ports not ready, ready", (not_ready, ready), ([(CARD1, "COM-C"), (CARD2, "COM-H")], 14))
    problems = sorted((dict(k[1])["card"], dict(k[1])["letter"], dict(k[1])["problem"]) for k in got
                      if k[0] == "octa_port_problem")
    check(label + ": problems", problems, [(CARD1, "COM-C", "clock-mismatch"), (CARD2, "COM-H", "not-registered")])
    com_c = port(CARD1, "COM-C", "/dev/ttyS6")
    check(label + ": COM-C's baud base, errors and bytes",
          (got.get(("octa_port_baud_base", com_c)),
           got.get(("octa_port_errors_total", com_c | {("kind", "frame")})),
           got.get(("octa_port_errors_total", com_c | {("kind", "overrun")})),
           got.get(("octa_port_received_bytes_total", com_c)),
           got.get(("octa_port_transmitted_bytes_total", com_c))),
          (921600.0, 7.0, 0.0, 6000.0, 600.0))
    check(label + ": counters available; none for the unregistered port",
          (got.get(("octa_port_counters_available", frozenset())),
           [k for k in got if k[0] == "octa_port_received_bytes_total" and ("letter", "COM-H") in k[1]
            and ("card", CARD2) in k[1]]),
          (1.0, []))
    return got


def node_exporter(slotscan, source, tmp):
    exporter = need("prometheus-node-exporter")
    env = fake_machine(tmp)
    textfiles = os.path.join(tmp, "textfile")
    os.makedirs(textfiles)
    out = os.path.join(textfiles, "octa-ports.prom")
    check("scan into the textfile folder: exit 4 (ports not ready)", scan(slotscan, env, out), 4)
    check("  nothing else left in the folder", os.listdir(textfiles), ["octa-ports.prom"])

    for attempt in range(5):  # another program may take the free port between look-up and bind
        address = "127.0.0.1:%d" % free_port()
        log = open(os.path.join(tmp, "exporter.log"), "w+")
        proc = subprocess.Popen([exporter, "--web.listen-address=" + address, "--collector.disable-defaults",
                                 "--collector.textfile", "--collector.textfile.directory=" + textfiles],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            def metrics():
                if proc.poll() is not None:
                    return "exited"
                try:
                    with urllib.request.urlopen("http://%s/metrics" % address, timeout=5) as r:
                        return r.read().decode()
                except OSError:
                    return None
            text = poll("the node exporter's answer on %s" % address, metrics, 30)
            if text == "exited":
                log.seek(0)
                said = log.read()
                if "address already in use" in said and attempt < 4:
                    continue
                raise AssertionError("the node exporter exited with %s:\n%s" % (proc.returncode, said))
            print("the node exporter's /metrics, our series:")
            print("\n".join(l for l in text.splitlines() if "octa_" in l and not l.startswith("#")))
            check("node exporter: the file read without error",
                  re.search(r"^node_textfile_scrape_error 0$", text, re.M) is not None, True)
            check_series("node exporter", text)

            # A scan that cannot read the bus still replaces the file, and says so.
            before = time.time()
            check("a scan of a missing bus: exit 2", scan(slotscan, env, out, os.path.join(tmp, "nothing")), 2)
            text = poll("the failed scan in /metrics",
                        lambda: (lambda t: t if "octa_scan_success 0" in t else None)(metrics()), 30)
            got = samples(text)
            print("after a scan that failed:")
            print("\n".join(l for l in text.splitlines() if l.startswith("octa_")))
            check("failed scan: success 0, its time, no port series",
                  (got.get(("octa_scan_success", frozenset())),
                   before - 1 <= got.get(("octa_scan_timestamp_seconds", frozenset()), 0) <= time.time() + 1,
                   [k[0] for k in got if k[0].startswith("octa_port")]),
                  (0.0, True, []))
            return
        finally:
            proc.kill()
            proc.wait()
            log.close()


def promtool(slotscan, source, tmp):
    tool = need("promtool")
    env = fake_machine(tmp)
    for label, sysfs, status in (("scan of the fake machine", None, 4),
                                 ("scan of a missing bus", os.path.join(tmp, "nothing"), 2)):
        out = os.path.join(tmp, "octa-ports.prom")
        check(label + ": exit", scan(slotscan, env, out, sysfs), status)
        with open(out, "rb") as f:
            p = subprocess.run([tool, "check", "metrics"], stdin=f, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60)
        said = p.stdout.decode()
        print("promtool check metrics (%s): exit %d %s" % (label, p.returncode, said.strip() or "(nothing said)"))
        check("promtool check metrics, " + label, (p.returncode, said), (0, ""))
    rules = os.path.join(source, "resources", "octa-ports.rules.yml")
    for args in (["check", "rules", rules], ["test", "rules", os.path.join(HERE, "octa-ports.test.yml")]):
        p = subprocess.run([tool] + args, cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        print("promtool %s:\n%s" % (" ".join(args[:2]), p.stdout.decode().rstrip()))
        check("promtool %s" % " ".join(args[:2]), (p.returncode, "SUCCESS" in p.stdout.decode()), (0, True))


def install_fact(source, slotscan, folder, name):
    """A fact from its template, running this build's slotscan (quoted as the install does)."""
    with open(os.path.join(source, "resources", name + ".in")) as f:
        text = f.read().replace("@SLOTSCAN@", "'%s'" % slotscan.replace("'", "'\\''"))
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def readme_playbook(source):
    with open(os.path.join(source, "README.md")) as f:
        m = re.search(r"```yaml\n(# not-ready\.yml.*?)```", f.read(), re.S)
    if not m:
        raise AssertionError("README.md shows no playbook starting '# not-ready.yml'")
    return m.group(1)


def ansible(slotscan, source, tmp):
    program = need("ansible")
    playbook = need("ansible-playbook")
    env = fake_machine(tmp)
    facts = os.path.join(tmp, "facts.d")
    install_fact(source, slotscan, facts, "octa_ports.fact")
    env.update(HOME=tmp, ANSIBLE_LOCAL_TEMP=os.path.join(tmp, "ansible-tmp"), ANSIBLE_NOCOLOR="1",
               ANSIBLE_LOCALHOST_WARNING="False", ANSIBLE_INVENTORY_UNPARSED_WARNING="False",
               ANSIBLE_DEPRECATION_WARNINGS="False", ANSIBLE_PYTHON_INTERPRETER=sys.executable)
    p = subprocess.run([program, "localhost", "-c", "local", "-i", "localhost,", "-m", "setup",
                        "-a", "filter=ansible_local fact_path=" + facts], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    said = p.stdout.decode()
    check("ansible -m setup: exit", (p.returncode, p.stderr.decode()), (0, ""))
    answer = json.loads(said[said.index("{"):])
    local = answer.get("ansible_facts", {}).get("ansible_local", {})
    print("ansible_local:\n" + json.dumps(local, indent=1))
    doc = local.get("octa_ports", {})
    check("ansible_local.octa_ports: schema, scan, cards",
          (doc.get("schema"), doc.get("scan"), [c["pci"] for c in doc.get("cards", [])]), (1, "ok", [CARD1, CARD2]))
    check("  the ports that are not ready, with their problems",
          [(q["card"], q["letter"], q["node"], q["problems"]) for q in doc.get("ports", []) if q["state"] != "ready"],
          [(CARD1, "COM-C", "/dev/ttyS6", ["clock-mismatch"]), (CARD2, "COM-H", None, ["not-registered"])])
    check("  sixteen ports", len(doc.get("ports", [])), 16)

    # The README's playbook names this machine and its two ports.
    book = os.path.join(tmp, "not-ready.yml")
    with open(book, "w") as f:
        f.write(readme_playbook(source))
    p = subprocess.run([playbook, "-c", "local", "-i", "localhost,", book], env=dict(env, ANSIBLE_FACT_PATH=facts),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    said = p.stdout.decode()
    print("the README's playbook:\n" + said.strip())
    check("the README's playbook: exit, the ports named",
          (p.returncode, "0000:03:00.0 COM-C" in said, "0000:05:00.0 COM-H" in said, "0000:05:00.0 COM-A" in said),
          (0, True, True, False))

    # facter's external fact: the same JSON under one fact.
    facter = install_fact(source, slotscan, os.path.join(tmp, "facter"), "octa_ports.facter")
    p = subprocess.run([facter], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    check("the facter fact: exit, the same JSON under octa_ports",
          (p.returncode, json.loads(p.stdout.decode()).get("octa_ports") == doc), (0, True))


def main():
    which, slotscan, source = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    test = {"node_exporter": node_exporter, "promtool": promtool, "ansible": ansible}[which]
    tmp = tempfile.mkdtemp(prefix="fleet-%s-" % which)
    try:
        test(slotscan, source, tmp)
    except Skip as e:
        print("SKIP: %s" % e)
        return SKIP
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
