#!/usr/bin/env python3
"""The Grafana dashboard against the real engines, for a plant of three fake machines:

  a  two cards: COM-C of the first clocked for 8X while its jumper is at 1X, COM-H of the
     second not registered; COM-C counts 3 frame errors a second, COM-B of the second card
     1 overrun a second, COM-A of the first receives 1200 and sends 960 bytes a second
  b  one card, every port ready; its COM-B receives 480 and sends 240 bytes a second
  c  a scan that cannot read the PCI bus

Each machine has its own Debian prometheus-node-exporter on 127.0.0.1 (a free port) whose
textfile collector reads what slotscan --prometheus --output writes; Debian's prometheus
scrapes the three every second into its own data folder. Every machine is scanned once a
second for about a minute, half-way between two of its scrapes, so that each scrape sees
exactly one more scan and the rates are the counters' own. Then every panel's query, read
from the dashboard and with its variables put in as Grafana does, goes to Prometheus's HTTP
API for several choices of machine and must answer the series the plant has.

The dashboard's model (ids, layout, targets, variables, units) is checked first, also when
an engine is missing; then the test skips (77) with the reason.

Usage: grafana_dashboard_test.py <slotscan> <source dir>
"""

import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import fakesys  # noqa: E402
from engines import Skip, free_port, need, poll  # noqa: E402

SKIP = 77
DASHBOARD = os.path.join("resources", "grafana", "octa-ports-dashboard.json")
SCRAPE = 1.0  # seconds, Prometheus's and so the Grafana data source's scrape interval
SCANS = 60  # per machine, one a second
CARD1, CARD2, CARD_B = "0000:03:00.0", "0000:05:00.0", "0000:02:00.0"
CLOCK_1X, CLOCK_8X = 1843200, 14745600
GRID_WIDTH = 24
failures = []


def check(label, ok, detail=""):
    if ok:
        print("ok: %s" % label)
    else:
        failures.append("%s%s" % (label, "\n  " + detail if detail else ""))


# ---------------------------------------------------------------------------------------
# The plant


class Machine:
    """A fake machine: its tree, its counters as they rise per scan, and what it must show."""

    def __init__(self, name, base):
        self.name = name
        self.base = os.path.join(base, name)
        self.textfiles = os.path.join(self.base, "textfile")
        os.makedirs(self.textfiles)
        self.lines = {}  # ttyS number -> {counter: (start, rise per scan)}
        self.sysfs = None
        self.env = dict(os.environ)
        self.scans = 0
        self.instance = None

    def tree(self):
        tree = fakesys.Tree(self.base)
        tree.add_function("0000:00:00.0", 0x8086, 0x1237)
        proc = os.path.join(self.base, "proc")
        os.makedirs(os.path.join(proc, "tty", "driver"))
        self.env.update(SETUP_SYSFS_ROOT=tree.root, SETUP_DEV_ROOT=tree.dev, SETUP_PROC_ROOT=proc)
        self.serial = os.path.join(proc, "tty", "driver", "serial")
        return tree

    def write_counters(self):
        # As the kernel writes it: counters that are 0 left out.
        lines = ["serinfo:1.0 driver revision:"]
        for n, counters in sorted(self.lines.items()):
            now = {k: start + rise * self.scans for k, (start, rise) in counters.items()}
            text = "%d: uart:16550A port:%08X irq:17 tx:%d rx:%d" % (n, 0xE800 + 8 * n, now["tx"], now["rx"])
            for key in ("fe", "pe", "brk", "oe", "bo"):
                if now.get(key, 0):
                    text += " %s:%d" % (key, now[key])
            lines.append(text + " RTS|DTR")
        temp = self.serial + ".new"
        with open(temp, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(temp, self.serial)

    def scan(self, slotscan):
        if self.sysfs is None:
            self.write_counters()
        args = [slotscan, "--prometheus", "--output", os.path.join(self.textfiles, "octa-ports.prom")]
        if self.sysfs:
            args += ["--sysfs-root", self.sysfs]
        p = subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.scans += 1
        return p.returncode


def plant(base):
    a = Machine("a", base)
    tree = a.tree()
    tree.add_function(CARD1, 0x5A17, 0x2A41, 0xE801, 11, 17, "serial")
    for k in range(8):
        tree.add_tty(4 + k, CARD1, "new", 4, 0xE800 + 8 * k, 17, CLOCK_8X if k == 2 else CLOCK_1X, k)
    tree.claimed_card(CARD2, 0xD001, 19, "new", 12, device=0x2A42, ports=7)
    a.lines = {n: {"tx": (n * 100, 0), "rx": (n * 1000, 0)} for n in range(4, 19)}
    a.lines[4].update(rx=(4000, 1200), tx=(400, 960))  # COM-A of the first card
    a.lines[6]["fe"] = (7, 3)  # COM-C of the first card
    a.lines[13]["oe"] = (0, 1)  # COM-B of the second card
    a.status = 4  # ports not ready

    b = Machine("b", base)
    tree = b.tree()
    tree.claimed_card(CARD_B, 0xE801, 17, "new", 4)
    b.lines = {n: {"tx": (0, 0), "rx": (0, 0)} for n in range(4, 12)}
    b.lines[5].update(rx=(0, 480), tx=(0, 240))  # COM-B
    b.status = 0

    c = Machine("c", base)
    c.tree()
    c.sysfs = os.path.join(base, "no-bus")
    c.status = 2  # the scan failed
    return [a, b, c]


def port(m, card, letter, node=None, **more):
    labels = {"instance": m.instance, "card": card, "letter": letter}
    if node:  # Prometheus keeps no empty label
        labels["node"] = node
    labels.update(more)
    return frozenset(labels.items())


def machine(m, **more):
    return frozenset(dict(instance=m.instance, **more).items())


NONE = frozenset()


def expected(plant, chosen, run):
    """Each panel's answer (by title) for the machines chosen: {labels: value or (low, high)}.
    `run` holds the time range's length in seconds."""
    a, b, c = plant
    has = {m.name: m in chosen for m in plant}
    near = lambda value, within: (value * (1 - within), value * (1 + within))  # noqa: E731
    per_scan = lambda n: n / SCRAPE  # noqa: E731
    # What the ports counted over the time range: a scan a second, give or take one at each end.
    over = lambda rise: (rise * (run / SCRAPE - 2), rise * (run / SCRAPE + 2))  # noqa: E731

    def ports(m, card, first, count, unregistered=()):
        return [(port(m, card, "COM-" + chr(65 + k), "/dev/ttyS%d" % (first + k)), first + k)
                for k in range(count) if k not in unregistered]

    traffic = {"Received, bytes per second, by port": "rx", "Sent, bytes per second, by port": "tx"}
    answers = {
        "Ports not ready (count)": {NONE: 2 * has["a"]},
        "Machines with ports not ready": {NONE: 1 * has["a"]},
        "Ports ready": {NONE: 14 * has["a"] + 8 * has["b"]},
        "OCTA cards found": {NONE: 2 * has["a"] + 1 * has["b"]},
        "Problems keeping ports from being ready, by kind (ports held back by each)":
            {frozenset({("problem", "clock-mismatch")}): 1, frozenset({("problem", "not-registered")}): 1}
            if has["a"] else {},
        "Ports not ready": {port(a, CARD1, "COM-C", "/dev/ttyS6"): 0, port(a, CARD2, "COM-H"): 0} if has["a"] else {},
        "Why: the problems of the ports not ready":
            {port(a, CARD1, "COM-C", "/dev/ttyS6", problem="clock-mismatch"): 1,
             port(a, CARD2, "COM-H", problem="not-registered"): 1} if has["a"] else {},
        "Line errors per second, by port and kind (only those rising)":
            {port(a, CARD1, "COM-C", "/dev/ttyS6", kind="frame"): near(per_scan(3), 0.35),
             port(a, CARD2, "COM-B", "/dev/ttyS13", kind="overrun"): near(per_scan(1), 0.35)} if has["a"] else {},
        "Line errors over the time range, by port and kind":
            {port(a, CARD1, "COM-C", "/dev/ttyS6", kind="frame"): over(3),
             port(a, CARD2, "COM-B", "/dev/ttyS13", kind="overrun"): over(1)} if has["a"] else {},
        "Last scan read the PCI bus, per machine": {machine(m): 1 if m.sysfs is None else 0 for m in chosen},
        "Age of the last scan, per machine (over 5 min: the scans stopped)": {machine(m): (0, 3) for m in chosen},
        "Scan duration, per machine": {machine(m): (1e-7, 5) for m in chosen},
        "Kernel counters readable, per machine": {machine(m): 1 for m in chosen if m.sysfs is None},
        "Cards": {**({frozenset(dict(instance=a.instance, card=CARD1, model="OCTA-422", base="0xE800",
                                     driver="serial").items()): 1,
                      frozenset(dict(instance=a.instance, card=CARD2, model="OCTA-485", base="0xD000",
                                     driver="serial").items()): 1} if has["a"] else {}),
                  **({frozenset(dict(instance=b.instance, card=CARD_B, model="OCTA-422", base="0xE800",
                                     driver="serial").items()): 1} if has["b"] else {})},
    }
    for title, counter in traffic.items():
        want = {}
        for m, listed in ((a, ports(a, CARD1, 4, 8) + ports(a, CARD2, 12, 8, unregistered=(7,))),
                          (b, ports(b, CARD_B, 4, 8))):
            if m in chosen:
                for labels, n in listed:
                    rise = m.lines[n][counter][1]
                    want[labels] = near(per_scan(rise), 0.35) if rise else 0
        answers[title] = want
    return answers


# ---------------------------------------------------------------------------------------
# The dashboard as Grafana reads it

SELECTOR = re.compile(r"\b(octa_\w+)(\{[^}]*\})?(\[[^\]]*\])?")


def panels_of(model):
    for p in model.get("panels", []):
        yield p
        yield from p.get("panels", [])  # a collapsed row keeps its panels inside


def check_model(model):
    """The dashboard is a model Grafana loads and a plant can use: what a faulty one breaks."""
    check("schemaVersion is a number Grafana 10 or later writes",
          isinstance(model.get("schemaVersion"), int) and model["schemaVersion"] >= 36,
          repr(model.get("schemaVersion")))
    check("title and uid",
          bool(model.get("title")) and re.fullmatch(r"[\w-]{1,40}", model.get("uid") or "") is not None)
    inputs = {i.get("name"): i for i in model.get("__inputs", [])}
    check("__inputs asks for a Prometheus data source as DS_PROMETHEUS at import",
          inputs.get("DS_PROMETHEUS", {}).get("type") == "datasource"
          and inputs["DS_PROMETHEUS"].get("pluginId") == "prometheus", repr(model.get("__inputs")))
    variables = {v.get("name"): v for v in model.get("templating", {}).get("list", [])}
    ds = variables.get("DS_PROMETHEUS", {})
    check("a data source variable DS_PROMETHEUS (the dashboard also works provisioned, without import)",
          ds.get("type") == "datasource" and ds.get("query") == "prometheus", repr(ds))
    inst = variables.get("instance", {})
    query = inst.get("query")
    query = query.get("query") if isinstance(query, dict) else query
    check("the instance variable: the machines with a scan, several at once or all",
          (inst.get("type"), query, inst.get("multi"), inst.get("includeAll"))
          == ("query", "label_values(octa_scan_timestamp_seconds, instance)", True, True), repr(inst))

    panels = list(panels_of(model))
    ids = [p.get("id") for p in panels]
    check("every panel has an id of its own", all(isinstance(i, int) for i in ids) and len(set(ids)) == len(ids),
          repr(ids))
    titles = [p.get("title") for p in panels if p.get("type") != "row"]
    check("every panel has a title of its own", all(titles) and len(set(titles)) == len(titles), repr(titles))
    boxes = []
    for p in panels:
        g = p.get("gridPos", {})
        ok = all(isinstance(g.get(k), int) for k in "xywh") and g["x"] >= 0 and g["y"] >= 0 \
            and g["w"] > 0 and g["h"] > 0 and g["x"] + g["w"] <= GRID_WIDTH
        check("panel %s has a place within the grid" % p.get("id"), ok, repr(g))
        if ok:
            boxes.append((p.get("title"), g["x"], g["y"], g["x"] + g["w"], g["y"] + g["h"]))
    overlaps = [(s[0], t[0]) for i, s in enumerate(boxes) for t in boxes[i + 1:]
                if s[1] < t[3] and t[1] < s[3] and s[2] < t[4] and t[2] < s[4]]
    check("no two panels overlap", not overlaps, repr(overlaps))

    for p in panels:
        if p.get("type") == "row":
            continue
        name = p.get("title")
        targets = p.get("targets", [])
        refs = [t.get("refId") for t in targets]
        check("%s: targets, each with expr and a refId of its own" % name,
              targets and all(t.get("expr") for t in targets) and all(refs) and len(set(refs)) == len(refs),
              repr(targets))
        sources = [p.get("datasource")] + [t.get("datasource") for t in targets]
        check("%s: on the chosen Prometheus" % name,
              all(s == {"type": "prometheus", "uid": "${DS_PROMETHEUS}"} for s in sources), repr(sources))
        defaults = p.get("fieldConfig", {}).get("defaults", {})
        for t in targets:
            expr = t.get("expr", "")
            series = SELECTOR.findall(expr)
            check("%s: every series is of the chosen machines: %s" % (name, expr),
                  series and all(re.search(r'\binstance=~"\$instance"', labels) for _, labels, _ in series))
            ranges = re.findall(r"\[([^\]]*)\]", expr)
            check("%s: ranges follow the scrape interval and the time range (%s)" % (name, ranges),
                  all(r in ("$__rate_interval", "$__range") for r in ranges)
                  and ("rate(" not in expr or "[$__rate_interval]" in expr))
            unit = defaults.get("unit")
            if re.search(r"rate\(octa_\w+_bytes_total", expr):
                check("%s: bytes a second (Bps)" % name, unit == "Bps", repr(unit))
            elif "_seconds" in expr:
                check("%s: in seconds (s)" % name, unit == "s", repr(unit))
            elif "rate(" in expr:
                check("%s: a rate a second" % name, unit in ("cps", "ops"), repr(unit))
            else:
                check("%s: a unit set" % name, bool(unit) or p.get("type") == "table", repr(unit))
            if re.search(r"\b(octa_scan_success|octa_port_counters_available)\b", expr):
                # Red and green alone do not say it: each state has its words.
                texts = {}
                for mapping in defaults.get("mappings", []):
                    for value, result in mapping.get("options", {}).items():
                        texts[value] = result.get("text")
                check("%s: 0 and 1 say what they mean in words" % name,
                      bool(texts.get("0")) and bool(texts.get("1")) and texts["0"] != texts["1"], repr(texts))
    return panels


# Grafana's Prometheus data source puts a multi-value variable in a regular expression with
# the characters that mean something there escaped (twice: the text goes inside a PromQL
# string), the values joined as (a|b); "All" becomes the variable's allValue.
def regex_value(text):
    text = text.replace("\\", "\\\\\\\\")
    return re.sub(r"[$^*{}\[\]'+?.()|]", lambda m: "\\\\" + m.group(0), text)


def instance_value(variable, chosen, everything):
    if everything:
        return variable["allValue"]
    values = [regex_value(v) for v in chosen]
    return values[0] if len(values) == 1 else "(" + "|".join(values) + ")"


def rate_interval(range_seconds, max_points=1000):
    # $__interval: the range over the panel's points, never below the scrape interval;
    # $__rate_interval: at least four scrapes, and one more than $__interval.
    interval = max(SCRAPE, range_seconds / max_points)
    return max(interval + SCRAPE, 4 * SCRAPE), interval


def seconds(value):
    return "%ds" % round(value) if abs(value - round(value)) < 1e-9 else "%dms" % round(value * 1000)


def interpolate(expr, values):
    for name in sorted(values, key=len, reverse=True):
        expr = expr.replace("${%s}" % name, values[name]).replace("$" + name, values[name])
    if "$" in expr:
        raise AssertionError("a variable Grafana would not know: %s" % expr)
    return expr


# ---------------------------------------------------------------------------------------
# The engines


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


class Server:
    """A program listening on a free port of 127.0.0.1, started again on another port when
    some other program took it between the look-up and the bind."""

    def __init__(self, name, tmp, command, probe):
        for attempt in range(5):
            self.address = "127.0.0.1:%d" % free_port()
            self.log = open(os.path.join(tmp, name + ".log"), "w+")
            self.proc = subprocess.Popen(command(self.address), stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=subprocess.STDOUT)

            def answer():
                if self.proc.poll() is not None:
                    return "exited"
                try:
                    return get("http://%s%s" % (self.address, probe)) or None
                except OSError:
                    return None
            if poll("%s's answer on %s" % (name, self.address), answer, 60) != "exited":
                return
            self.log.seek(0)
            said = self.log.read()
            self.log.close()
            if "address already in use" not in said or attempt == 4:
                raise AssertionError("%s exited with %s:\n%s" % (name, self.proc.returncode, said))

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


class Prometheus:
    def __init__(self, address):
        self.url = "http://%s/api/v1/" % address

    def api(self, path, **params):
        answer = json.loads(get(self.url + path + "?" + urllib.parse.urlencode(params, doseq=True), 15))
        if answer.get("status") != "success":
            raise AssertionError("%s %r: %r" % (path, params, answer))
        return answer["data"]

    def query(self, expr, at):
        data = self.api("query", query=expr, time="%.3f" % at)
        if data["resultType"] == "scalar":
            return {NONE: float(data["result"][1])}
        return {answer_labels(s["metric"]): float(s["value"][1]) for s in data["result"]}

    def query_range(self, expr, start, end, step):
        data = self.api("query_range", query=expr, start="%.3f" % start, end="%.3f" % end, step=step)
        return {answer_labels(s["metric"]): [float(v) for _, v in s["values"]] for s in data["result"]}


def answer_labels(metric):
    return frozenset((k, v) for k, v in metric.items() if k not in ("__name__", "job"))


def epoch(rfc3339):
    # Prometheus gives nanoseconds; datetime takes microseconds.
    text = re.sub(r"(\.\d{6})\d*", r"\1", rfc3339)
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def matches(got, want):
    if set(got) != set(want):
        return False
    for key, value in want.items():
        if isinstance(value, tuple):
            if not value[0] <= got[key] <= value[1]:
                return False
        elif got[key] != value:
            return False
    return True


def show(answer):
    lines = sorted((sorted(k), v) for k, v in answer.items())
    return "\n    ".join("%s = %s" % (dict(k), v) for k, v in lines) or "(no series)"


def run_plant(slotscan, model, panels, tmp):
    exporter = need("prometheus-node-exporter")
    prometheus_program = need("prometheus")
    machines = plant(tmp)
    servers = []
    try:
        for m in machines:
            status = m.scan(slotscan)
            check("machine %s: the first scan's exit status" % m.name, status == m.status, "got %s" % status)
            server = Server("exporter-" + m.name, tmp, lambda address, m=m: [
                exporter, "--web.listen-address=" + address, "--collector.disable-defaults",
                "--collector.textfile", "--collector.textfile.directory=" + m.textfiles], "/metrics")
            servers.append(server)
            m.instance = server.address

        config = os.path.join(tmp, "prometheus.yml")
        with open(config, "w") as f:
            json.dump({"global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
                       "scrape_configs": [{"job_name": "node",
                                           "static_configs": [{"targets": [m.instance for m in machines]}]}]}, f)
        server = Server("prometheus", tmp, lambda address: [
            prometheus_program, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(tmp, "data"),
            "--web.listen-address=" + address, "--log.level=warn"], "/-/ready")
        servers.append(server)
        prom = Prometheus(server.address)

        def scraped():
            targets = prom.api("targets")["activeTargets"]
            up = {t["labels"]["instance"]: t["lastScrape"] for t in targets if t["health"] == "up"}
            return up if len(up) == len(machines) else None
        last = poll("three node exporters scraped", scraped, 30)
        print("Prometheus on %s scrapes %s" % (server.address, ", ".join(m.instance for m in machines)))

        # Each machine scanned half-way between two of its scrapes: every scrape sees one scan more.
        start = time.time() + 1
        events = []
        for m in machines:
            first = epoch(last[m.instance]) + SCRAPE / 2
            first += SCRAPE * max(0, -(-(start - first) // SCRAPE))
            events += [(first + k * SCRAPE, m) for k in range(SCANS)]
        events.sort(key=lambda e: e[0])
        statuses = {m.name: set() for m in machines}
        late = 0
        for at, m in events:
            wait = at - time.time()
            if wait > 0:
                time.sleep(wait)
            elif wait < -SCRAPE / 4:
                late += 1
            statuses[m.name].add(m.scan(slotscan))
        check("every scan's exit status (a: ports not ready, b: all ready, c: no bus)",
              statuses == {m.name: {m.status} for m in machines}, repr(statuses))
        print("%d scans a machine; %d scan(s) later than a quarter of a scrape" % (SCANS, late))

        # The last scans scraped: the counters as the last scan wrote them.
        a = machines[0]
        frame = a.lines[6]["fe"][0] + a.lines[6]["fe"][1] * (a.scans - 1)
        poll("the last scan of machine a scraped", lambda: frame in prom.query(
            'octa_port_errors_total{kind="frame",letter="COM-C"}', time.time()).values(), 10)
        end = time.time()
        run = end - events[0][0]
        # The range a person looks at: from the first scan to now.
        rate, interval = rate_interval(run)
        print("time range %.1f s: $__interval %s, $__rate_interval %s" % (run, seconds(interval), seconds(rate)))

        choices = [("All", machines, True), ("a", [machines[0]], False), ("b and c", machines[1:], False)]
        # The variable's query as Grafana sends it: a machine whose scans fail is listed too.
        variable = model_variable(model, "instance")
        query = variable["query"]["query"] if isinstance(variable["query"], dict) else variable["query"]
        found = re.fullmatch(r"label_values\((\w+), *(\w+)\)", query)
        values = prom.api("label/%s/values" % found.group(2), **{"match[]": found.group(1)}) if found else []
        check("the instance variable's query lists the three machines",
              sorted(values) == sorted(m.instance for m in machines), "%s: %r" % (query, values))
        report = []
        for label, chosen, everything in choices:
            variables = {"instance": instance_value(model_variable(model, "instance"), [m.instance for m in chosen],
                                                     everything),
                         "__rate_interval": seconds(rate), "__interval": seconds(interval),
                         "__range": "%ds" % round(run)}
            want = expected(machines, chosen, round(run))
            for p in panels:
                if p.get("type") == "row":
                    continue
                title = p["title"]
                check("a panel the test knows: %s" % title, title in want)
                for t in p["targets"]:
                    expr = interpolate(t["expr"], variables)
                    got = prom.query(expr, end)
                    report.append("[%s] %s\n  %s\n    %s" % (label, title, expr, show(got)))
                    check("[%s] %s" % (label, title), matches(got, want.get(title, {})),
                          "%s\n  got  %s\n  want %s" % (expr, show(got), show(want.get(title, {}))))
        print("\nEvery panel's query and Prometheus's answer:\n" + "\n".join(report) + "\n")

        # The error and traffic panels over the run, step by step as a time series panel draws
        # them: the counters' rise a second, from the first full window of scans on.
        variables = {"instance": instance_value(model_variable(model, "instance"), [], True),
                     "__rate_interval": seconds(rate), "__interval": seconds(interval), "__range": "%ds" % round(run)}
        b = machines[1]
        rising = {"Line errors per second, by port and kind (only those rising)":
                  {(a.instance, CARD1, "COM-C", "frame"): 3.0, (a.instance, CARD2, "COM-B", "overrun"): 1.0},
                  "Received, bytes per second, by port":
                  {(a.instance, CARD1, "COM-A", None): 1200.0, (b.instance, CARD_B, "COM-B", None): 480.0},
                  "Sent, bytes per second, by port":
                  {(a.instance, CARD1, "COM-A", None): 960.0, (b.instance, CARD_B, "COM-B", None): 240.0}}
        for p in panels:
            if p.get("title") not in rising:
                continue
            expr = interpolate(p["targets"][0]["expr"], variables)
            got = prom.query_range(expr, events[0][0] + rate + 2 * SCRAPE, end, seconds(interval))
            drawn = {}
            for labels, points in got.items():
                d = dict(labels)
                if any(points):
                    drawn[(d["instance"], d["card"], d["letter"], d.get("kind"))] = points
            summary = {k[2:]: (len(v), round(statistics.mean(v), 3), round(min(v), 3), round(max(v), 3))
                       for k, v in drawn.items()}
            print("%s over the run (points, mean, least, most):\n  %s" % (p["title"], summary))
            check("%s: the rising series drawn, nothing else rising" % p["title"],
                  set(drawn) == set(rising[p["title"]]), repr(sorted(drawn)))
            for key, points in drawn.items():
                want = rising[p["title"]].get(key, 0) / SCRAPE
                check("%s %s: the rise a second, on average over the run" % (p["title"], key[2:]),
                      abs(statistics.mean(points) - want) <= 0.05 * want, "mean %.3f, want %.3f" % (
                          statistics.mean(points), want))
                check("%s %s: every point near it (a late scan shifts one window by a scan)" % (p["title"], key[2:]),
                      all(abs(v - want) <= 0.5 * want for v in points), repr(points))
    finally:
        for s in servers:
            s.stop()


def model_variable(model, name):
    return next(v for v in model["templating"]["list"] if v["name"] == name)


def main():
    slotscan, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(os.path.join(source, DASHBOARD)) as f:
        model = json.load(f)
    panels = check_model(model)
    tmp = tempfile.mkdtemp(prefix="fleet-grafana-")
    try:
        try:
            run_plant(slotscan, model, panels, tmp)
        except Skip as e:
            print("SKIP: %s" % e)
            if not failures:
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
