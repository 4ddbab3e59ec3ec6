#!/usr/bin/env bash
# Prints how the units of the class library depend on each other, and any circle among them.
#
#   scripts/includegraph.sh [DIR]              from the sources: which unit includes which
#   scripts/includegraph.sh --calls [OBJDIR | OBJECT...]
#                                              from the object files: which unit calls into which
#
# A unit is a header and its sources: graphics.h, graphics.cpp and graphics_qt.{h,cpp} are all
# the unit "graphics" (the name up to the first '_' or '.'). DIR defaults to classlib/, OBJDIR to
# the class library's objects in build/ (both of its targets). --calls reads the symbols each
# object file defines and the ones it leaves to others (nm), so it also sees calls and casts
# that no include shows.
# Each line is "unit -> units it uses"; a circle is printed as "cycle: a -> b -> a". The exit
# status is 1 when there is a circle, 2 on a usage error.
set -euo pipefail
root="$(dirname "$0")/.."
mode=includes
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
what = "includes" if mode == "includes" else "calls"
print(f"{len(comps)} circle(s) in the {what} of {len(deps)} units")
sys.exit(1 if comps else 0)
EOF
printf '%s\n' "$listing" | python3 -c "$program" "$mode"
