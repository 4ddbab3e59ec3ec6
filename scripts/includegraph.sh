#!/usr/bin/env bash
# Prints how the units of the class library depend on each other, any circle among them, and
# any unit that uses one on a higher floor.
#
#   scripts/includegraph.sh [--floors FILE] [DIR]
#                                              from the sources: which unit includes which
#   scripts/includegraph.sh [--floors FILE] --calls [OBJDIR | OBJECT...]
#                                              from the object files: which unit calls into which
#
# A unit is a header and its sources: graphics.h, graphics.cpp and graphics_qt.{h,cpp} are all
# the unit "graphics" (the name up to the first '_' or '.'). DIR defaults to classlib/, OBJDIR to
# the class library's objects in build/ (both of its targets). --calls reads the symbols each
# object file defines and the ones it leaves to others (nm), so it also sees calls and casts
# that no include shows.
# The floors are the table of FILE, by default docs/layers.md (its section "The floors as the
# check reads them"): rows "| floor | unit, unit ... |". A unit may use units on its own floor
# and below; "unit a (floor 3) uses unit b (floor 5)" is printed for each use of a higher floor,
# and a unit that the table does not name is an error too, so that a new unit gets its floor.
# Each line is "unit -> units it uses"; a circle is printed as "cycle: a -> b -> a". The exit
# status is 1 when there is a circle, a use of a higher floor or a unit without a floor, 2 on a
# usage error.
set -euo pipefail
root="$(dirname "$0")/.."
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
if [ "$mode" = includes ]; then
    dir="${1:-$root/classlib}"
    [ -d "$dir" ] || { echo "scripts/includegraph.sh: no directory $dir" >&2; exit 2; }
else
    # The ground floor without Qt is a target of its own (classlib_base): its objects too.
    [ $# -gt 0 ] || set -- "$root/build/classlib/CMakeFiles/classlib.dir" "$root/build/classlib/CMakeFiles/classlib_base.dir"
    objects=()
    for arg in "$@"; do
        if [ -d "$arg" ]; then
            # Only the objects of today's sources: a renamed file's old object may linger.
            for src in "$root"/classlib/*.cpp; do
                [ -e "$arg/$(basename "$src").o" ] && objects+=("$arg/$(basename "$src").o")
            done
        elif [ -e "$arg" ]; then
            objects+=("$arg")
        else
            echo "scripts/includegraph.sh: no object file or directory $arg" >&2
            exit 2
        fi
    done
fi
if [ "$mode" = calls ]; then
    command -v nm >/dev/null || { echo "scripts/includegraph.sh: nm is missing (binutils)" >&2; exit 2; }
    # One line per symbol: "object<TAB>D|U<TAB>name"; only strong definitions count, since an
    # inline function or a template is defined (weakly) in every object that uses it.
    listing=$(for o in "${objects[@]}"; do
        [ -e "$o" ] || continue
        nm --defined-only "$o" | awk -v o="$(basename "$o")" '$2 ~ /^[TDBR]$/ { print o "\tD\t" $3 }'
        nm --undefined-only "$o" | awk -v o="$(basename "$o")" '{ print o "\tU\t" $NF }'
    done)
    [ -n "$listing" ] || { echo "scripts/includegraph.sh: no object files (build first)" >&2; exit 2; }
else
    listing=$(cd "$dir" && for f in *.h *.cpp; do
        [ -e "$f" ] || continue
        sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | while read -r inc; do
            [ -e "$inc" ] && printf '%s\tI\t%s\n' "$f" "$inc"
        done
        printf '%s\tF\t\n' "$f"
    done)
fi
read -r -d '' program <<'EOF' || true
import re
import sys

mode = sys.argv[1]
floors_file = sys.argv[2]


def unit(name):
    # graphics_qt.cpp.o, graphics.h -> graphics; moc and generated objects are no unit.
    return re.split(r"[_.]", name, maxsplit=1)[0]


deps = {}
defined = {}
undefined = []
for line in sys.stdin:
    parts = line.rstrip("\n").split("\t")
    if len(parts) != 3:
        continue
    name, kind, what = parts
    u = unit(name)
    if u in ("mocs", "qrc", ""):
        continue
    deps.setdefault(u, set())
    if kind == "I":
        deps[u].add(unit(what))
    elif kind == "D":
        defined.setdefault(what, u)
    elif kind == "U":
        undefined.append((u, what))
for u, sym in undefined:
    if sym in defined:
        deps[u].add(defined[sym])
for u in deps:
    deps[u].discard(u)

for u in sorted(deps):
    print(f"{u} -> {' '.join(sorted(deps[u]))}".rstrip())

# Circles: the strongly connected components with more than one unit (Tarjan), each shown
# as one path around it.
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


def path_around(comp):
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


for comp in comps:
    print(f"cycle: {' -> '.join(path_around(comp))}   (units in the circle: {' '.join(comp)})")


# The floor table: the rows "| N | unit, unit |" of the section that names it.
def read_floors(path):
    floor_of = {}
    inside = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                inside = line.strip() == "## The floors as the check reads them"
                continue
            row = re.match(r"^\|\s*(\d+)\s*\|(.*)\|\s*$", line) if inside else None
            if row is None:
                continue
            for name in re.split(r"[,\s]+", row.group(2).replace("`", "")):
                if name:
                    floor_of[name] = int(row.group(1))
    return floor_of


floor_of = read_floors(floors_file)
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
what = "includes" if mode == "includes" else "calls"
print(f"{len(comps)} circle(s), {len(upward)} use(s) of a higher floor and {len(unplaced)} unit(s) "
      f"without a floor in the {what} of {len(deps)} units")
sys.exit(1 if comps or upward or unplaced else 0)
EOF
printf '%s\n' "$listing" | python3 -c "$program" "$mode" "$floors"
