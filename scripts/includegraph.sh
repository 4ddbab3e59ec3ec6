#!/usr/bin/env bash
# Prints how the parts of the program depend on each other, and fails where they break the
# rules of docs/layers.md:
#   - the class library's units: a circle among them, a unit that uses one on a higher floor,
#     a unit that has no floor;
#   - the program's controls (setupctrls/): a circle among its files, but for the pairs that
#     docs/layers.md lets know each other (they count as one);
#   - a Qt header included by the program's code outside classlib/ (setupctrls/, app/,
#     cardlib/, tools/, resources/boardgen/);
#   - cardlib/ or tools/ using setupctrls/ (an include, or with --calls a symbol).
#
#   scripts/includegraph.sh [--floors FILE] [--root TREE | DIR]
#         from the sources. TREE is the project (by default this script's): all of the above.
#         DIR alone is a class library folder: its units only.
#   scripts/includegraph.sh [--floors FILE] --calls [[AREA:] OBJDIR | OBJECT ...]
#         from the object files: which unit calls into which. AREA: (classlib:, setupctrls:,
#         cardlib: or tools:) says whose the objects and folders after it are; classlib: until
#         the first. A folder is searched for the objects of today's sources of its area.
#         Without arguments: build/'s objects of all four.
#
# A unit is a header and its sources: graphics.h, graphics.cpp and graphics_qt.{h,cpp} are all
# the unit "graphics" (the name up to the first '_' or '.'). --calls reads the symbols each
# object file defines and the ones it leaves to others (nm), so it also sees calls and casts
# that no include shows.
# FILE, by default docs/layers.md, holds the rules: the floors in the rows "| floor | unit,
# unit ... |" of its section "The floors as the check reads them", and the controls that may
# know each other in the rows "| folder | unit, unit |" of its section "The pairs as the check
# reads them". A unit may use units on its own floor and below; "unit a (floor 3) uses unit b
# (floor 5)" is printed for each use of a higher floor, and a unit that the table does not name
# is an error too, so that a new unit gets its floor.
# Each graph line is "unit -> units it uses" (the controls' prefixed "setupctrls: "); a circle
# is printed as "cycle: a -> b -> a" with the units in it, and for the controls also with the
# files (or objects and symbols) that make each step. The exit status is 1 when a rule is
# broken, 2 on a usage error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode=includes
floors="$root/docs/layers.md"
if [ "${1:-}" = "--floors" ]; then
    [ $# -ge 2 ] || { echo "scripts/includegraph.sh: --floors needs a file" >&2; exit 2; }
    floors="$2"
    shift 2
fi
[ -f "$floors" ] || { echo "scripts/includegraph.sh: no floor table $floors" >&2; exit 2; }
if [ "${1:-}" = "--calls" ]; then
    mode=calls
    shift
fi
# What the Python part reads: "tree<TAB>ROOT" or "classlib<TAB>DIR" in the includes mode,
# "AREA<TAB>OBJECT" in the calls mode.
inputs=()
if [ "$mode" = includes ]; then
    if [ "${1:-}" = "--root" ]; then
        [ $# -ge 2 ] || { echo "scripts/includegraph.sh: --root needs a folder" >&2; exit 2; }
        [ -d "$2" ] || { echo "scripts/includegraph.sh: no directory $2" >&2; exit 2; }
        inputs+=("tree"$'\t'"$2")
    elif [ $# -gt 0 ]; then
        [ -d "$1" ] || { echo "scripts/includegraph.sh: no directory $1" >&2; exit 2; }
        inputs+=("classlib"$'\t'"$1")
    else
        inputs+=("tree"$'\t'"$root")
    fi
else
    if [ $# -eq 0 ]; then
        # The ground floor without Qt is a target of its own (classlib_base): its objects too.
        set -- classlib: "$root/build/classlib/CMakeFiles/classlib.dir" \
            "$root/build/classlib/CMakeFiles/classlib_base.dir" \
            setupctrls: "$root/build/setupctrls" cardlib: "$root/build/cardlib" tools: "$root/build/tools"
    fi
    area=classlib
    for arg in "$@"; do
        case "$arg" in
        classlib: | setupctrls: | cardlib: | tools:)
            area="${arg%:}"
            continue
            ;;
        *:)
            echo "scripts/includegraph.sh: no area ${arg%:} (classlib, setupctrls, cardlib, tools)" >&2
            exit 2
            ;;
        esac
        if [ -d "$arg" ]; then
            # Only the objects of today's sources: a renamed file's old object may linger.
            found=0
            while IFS= read -r -d '' o; do
                name="$(basename "$o" .o)"
                if [ -n "$(find "$root/$area" -name "$name" -print -quit)" ]; then
                    inputs+=("$area"$'\t'"$o")
                    found=1
                fi
            done < <(find "$arg" -name '*.o' -print0 | sort -z)
            [ $found = 1 ] || { echo "scripts/includegraph.sh: no object files of $area in $arg (build first)" >&2; exit 2; }
        elif [ -e "$arg" ]; then
            inputs+=("$area"$'\t'"$arg")
        else
            echo "scripts/includegraph.sh: no object file or directory $arg" >&2
            exit 2
        fi
    done
    command -v nm >/dev/null || { echo "scripts/includegraph.sh: nm is missing (binutils)" >&2; exit 2; }
fi

read -r -d '' program <<'EOF' || true
import os
import re
import subprocess
import sys

mode = sys.argv[1]
floors_file = sys.argv[2]
inputs = [line.split("\t", 1) for line in sys.stdin.read().split("\n") if "\t" in line]

# The program's code outside the class library: no Qt header in it.
QT_FREE = ["setupctrls", "app", "cardlib", "tools", "resources/boardgen"]
# Below the controls: they never use them.
BELOW_CONTROLS = ["cardlib", "tools"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
QT_HEADER = re.compile(r"^(Qt[A-Za-z]*/)?Q[A-Za-z0-9]+(\.h)?$|^q[a-z0-9_]+\.h$")
SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp)$")


def unit(name):
    # graphics_qt.cpp.o, graphics.h -> graphics; moc and generated objects are no unit.
    return re.split(r"[_.]", name, maxsplit=1)[0]


def sources(folder, recursive):
    """The source files of `folder`, relative to it, sorted."""
    found = []
    if not os.path.isdir(folder):
        return found
    for top, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if recursive)
        for f in sorted(files):
            if SOURCE.search(f):
                found.append(os.path.relpath(os.path.join(top, f), folder))
        if not recursive:
            break
    return found


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return [(m.group(1), m.group(2)) for m in INCLUDE.finditer(f.read())]


class Graph:
    """Units and who uses whom; for each step, what makes it (the files and what they include,
    or the objects and the symbols they take)."""

    def __init__(self):
        self.deps = {}
        self.why = {}

    def add_unit(self, u):
        self.deps.setdefault(u, set())

    def add(self, u, w, why):
        self.add_unit(u)
        if u != w:
            self.deps[u].add(w)
            if why not in self.why.setdefault((u, w), []):
                self.why[(u, w)].append(why)


def include_graph(folder):
    """A folder's units from its includes of its own files (as the class library's check always
    read them: an include counts when the folder has that file)."""
    g = Graph()
    for f in sources(folder, False):
        if f.endswith((".h", ".cpp")):
            g.add_unit(unit(f))
            for _, inc in includes(os.path.join(folder, f)):
                if os.path.exists(os.path.join(folder, inc)):
                    g.add(unit(f), unit(inc), f"{f} includes {inc}")
    return g


def symbols(objects):
    """(object, D|U, symbol) of each object; only strong definitions count, since an inline
    function or a template is defined (weakly) in every object that uses it."""
    rows = []
    for o in objects:
        name = os.path.basename(o)
        out = subprocess.run(["nm", "--defined-only", o], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[1] in ("T", "D", "B", "R"):
                rows.append((name, "D", parts[2]))
        out = subprocess.run(["nm", "--undefined-only", o], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if parts:
                rows.append((name, "U", parts[-1]))
    return rows


def call_graph(rows):
    g = Graph()
    defined = {}
    for name, kind, sym in rows:
        u = unit(name)
        if u in ("mocs", "qrc", ""):
            continue
        g.add_unit(u)
        if kind == "D":
            defined.setdefault(sym, (u, name))
    for name, kind, sym in rows:
        u = unit(name)
        if kind == "U" and u in g.deps and sym in defined:
            w, where = defined[sym]
            g.add(u, w, f"{name} takes {sym} from {where}")
    return g, defined


def circles(deps):
    """The strongly connected components with more than one unit (Tarjan)."""
    index, low, stack, on, comps = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(deps.get(v, ())):
            if w not in deps:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                comps.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(deps):
        if v not in index:
            visit(v)
    return comps


def path_around(deps, comp):
    # Breadth-first from the first unit back to itself, inside the component.
    start = comp[0]
    inside = set(comp)
    prev = {}
    queue = [start]
    seen = set()
    while queue:
        v = queue.pop(0)
        for w in sorted(deps[v]):
            if w not in inside:
                continue
            if w == start:
                path = [start]
                while v != start:
                    path.append(v)
                    v = prev[v]
                path.append(start)
                return [start] + list(reversed(path[1:-1])) + [start]
            if w not in seen:
                seen.add(w)
                prev[w] = v
                queue.append(w)
    return comp


def read_table(path, section):
    """The rows "| key | name, name |" of the section `section`: (key, [names])."""
    rows = []
    inside = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                inside = line.strip() == "## " + section
                continue
            row = re.match(r"^\|\s*([^|\s]+)\s*\|(.*)\|\s*$", line) if inside else None
            if row is None or set(row.group(1)) <= set("-"):
                continue
            rows.append((row.group(1), [n for n in re.split(r"[,\s]+", row.group(2).replace("`", "")) if n]))
    return rows


faults = []


def check_classlib(g, what):
    """The class library's floors, printed as it always was."""
    deps = g.deps
    for u in sorted(deps):
        print(f"{u} -> {' '.join(sorted(deps[u]))}".rstrip())
    comps = circles(deps)
    for comp in comps:
        print(f"cycle: {' -> '.join(path_around(deps, comp))}   (units in the circle: {' '.join(comp)})")
    floor_of = {}
    for key, names in read_table(floors_file, "The floors as the check reads them"):
        if key.isdigit():
            for name in names:
                floor_of[name] = int(key)
    if not floor_of:
        print(f"scripts/includegraph.sh: no floor table in {floors_file}", file=sys.stderr)
        sys.exit(2)
    units = set(deps).union(*deps.values()) if deps else set()
    unplaced = sorted(u for u in units if u not in floor_of)
    for u in unplaced:
        print(f"unit {u} is on no floor of {floors_file}")
    upward = []
    for u in sorted(deps):
        for w in sorted(deps[u]):
            if u in floor_of and w in floor_of and floor_of[w] > floor_of[u]:
                upward.append(f"unit {u} (floor {floor_of[u]}) uses unit {w} (floor {floor_of[w]})")
    for line in upward:
        print(line)
    print(f"{len(comps)} circle(s), {len(upward)} use(s) of a higher floor and {len(unplaced)} unit(s) "
          f"without a floor in the {what} of {len(deps)} units")
    faults.extend(comps + upward + unplaced)


def check_controls(g, what):
    """No circle among the controls but within a pair that may know each other: such a pair is
    one unit here, so a circle through it and a third file is still one."""
    pairs = [names for key, names in read_table(floors_file, "The pairs as the check reads them")
             if key == "setupctrls"]
    merged = {}
    for names in pairs:
        for n in names:
            merged[n] = "+".join(names)
    deps = {}
    why = {}
    for u, ws in g.deps.items():
        mu = merged.get(u, u)
        deps.setdefault(mu, set())
        for w in ws:
            mw = merged.get(w, w)
            if mw != mu:
                deps[mu].add(mw)
                why.setdefault((mu, mw), []).extend(g.why[(u, w)])
    for u in sorted(g.deps):
        print(f"setupctrls: {u} -> {' '.join(sorted(g.deps[u]))}".rstrip())
    comps = circles(deps)
    for comp in comps:
        path = path_around(deps, comp)
        print(f"setupctrls: cycle: {' -> '.join(path)}   (units in the circle: {' '.join(comp)})")
        for a, b in zip(path, path[1:]):
            for reason in sorted(why[(a, b)]):
                print(f"setupctrls:   {reason}")
    print(f"{len(comps)} circle(s) in the {what} of {len(g.deps)} controls")
    faults.extend(comps)


def check_tree(tree):
    check_classlib(include_graph(os.path.join(tree, "classlib")), "includes")
    check_controls(include_graph(os.path.join(tree, "setupctrls")), "includes")
    controls = {f for f in sources(os.path.join(tree, "setupctrls"), False) if f.endswith(".h")}
    found = 0
    for area in QT_FREE:
        folder = os.path.join(tree, area)
        for f in sources(folder, True):
            path = os.path.join(folder, f)
            for quote, inc in includes(path):
                name = os.path.join(area, f)
                if QT_HEADER.match(inc):
                    print(f"{name} includes the Qt header {inc}, which only classlib/ may")
                    found += 1
                below = area in BELOW_CONTROLS
                beside = os.path.normpath(os.path.join(os.path.dirname(path), inc))
                own = os.path.exists(beside) and beside.startswith(os.path.normpath(folder) + os.sep)
                if below and not own and (os.path.basename(inc) in controls or "setupctrls/" in inc):
                    print(f"{name} includes {inc} of setupctrls/, which {area}/ never uses")
                    found += 1
    print(f"{found} include(s) of Qt or of the controls where none may be")
    faults.extend([None] * found)


def check_objects(objects):
    by_area = {}
    for area, o in objects:
        by_area.setdefault(area, []).append(o)
    rows = {area: symbols(objs) for area, objs in by_area.items()}
    if not any(rows.values()):
        print("scripts/includegraph.sh: no object files (build first)", file=sys.stderr)
        sys.exit(2)
    if "classlib" in rows:
        check_classlib(call_graph(rows["classlib"])[0], "calls")
    if "setupctrls" in rows:
        g, controls = call_graph(rows["setupctrls"])
        check_controls(g, "calls")
        found = 0
        for area in BELOW_CONTROLS:
            seen = set()
            for name, kind, sym in rows.get(area, []):
                if kind == "U" and sym in controls and (name, sym) not in seen:
                    seen.add((name, sym))
                    print(f"{area}: {name} takes {sym} from setupctrls/{controls[sym][1]}, "
                          f"which {area}/ never uses")
                    found += 1
        print(f"{found} use(s) of the controls from below them")
        faults.extend([None] * found)


if mode == "includes":
    kind, where = inputs[0]
    if kind == "classlib":
        check_classlib(include_graph(where), "includes")
    else:
        check_tree(where)
else:
    check_objects(inputs)
sys.exit(1 if faults else 0)
EOF
printf '%s\n' "${inputs[@]}" | python3 -c "$program" "$mode" "$floors"
