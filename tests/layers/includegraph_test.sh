#!/usr/bin/env bash
# includegraph_test.sh SOURCE_DIR OBJECT...: the class library has no circle and no use of a
# higher floor of docs/layers.md, in its includes or in the calls between its object files, and
# the script reports a circle, a use of a higher floor and a unit without a floor where there
# is one.
set -uo pipefail
src="$1"
shift
script="$src/scripts/includegraph.sh"
fail=0
check() { # expected-status description command...
    local want="$1" what="$2"
    shift 2
    local out
    out=$("$@" 2>&1)
    local got=$?
    if [ "$got" != "$want" ]; then
        echo "FAIL: $what: exit $got, expected $want" >&2
        echo "$out" >&2
        fail=1
    fi
    printf '%s\n' "$out"
}

check 0 "includes of classlib/" "$script" "$src/classlib" >/dev/null
check 0 "calls between the class library's objects" "$script" --calls "$@" >/dev/null

fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir "$fixture/src"
# expect DESCRIPTION STATUS LINE...: the fixture's sources and floors give that status and lines.
expect() {
    local what="$1" want="$2"
    shift 2
    local out status
    out=$("$script" --floors "$fixture/floors.md" "$fixture/src" 2>&1)
    status=$?
    if [ "$status" != "$want" ]; then
        echo "FAIL: $what: exit $status, expected $want"
        echo "$out"
        fail=1
    fi
    for line in "$@"; do
        if ! grep -qxF -- "$line" <<<"$out"; then
            echo "FAIL: $what: no line '$line' in:"
            echo "$out"
            fail=1
        fi
    done
}
floors() { # the floor table: one "N units" argument a row
    printf '# Layers\n\n| Floor | Units |\n|--|--|\n| 9 | elsewhere |\n\n## The floors as the check reads them\n\n'
    printf '| Floor | Units |\n|-------|-------|\n'
    for row in "$@"; do printf '| %s | `%s` |\n' "${row%% *}" "${row#* }"; done
    printf '\n## After\n\n| 9 | c |\n'
}

# A circle through a unit's Qt side (b_qt.cpp is unit b), beside a unit outside it; a, b and c
# share a floor, so the circle is the one fault.
printf '#include "b.h"\n' >"$fixture/src/a.h"
printf '#pragma once\n' >"$fixture/src/b.h"
printf '#include "b.h"\n#include "a.h"\n' >"$fixture/src/b_qt.cpp"
printf '#include "a.h"\n#include <vector>\n#include "missing.h"\n' >"$fixture/src/c.cpp"
floors "1 a, b, c" >"$fixture/floors.md"
expect "a circle between a and b" 1 "a -> b" "b -> a" "c -> a" "cycle: a -> b -> a   (units in the circle: a b)"

# Without the circle the floors decide: downward and level uses pass, an upward one fails,
# and so does a unit that only a table outside the floor section names.
printf '#pragma once\n' >"$fixture/src/b_qt.cpp"
floors "1 b" "2 a, c" >"$fixture/floors.md"
expect "uses of lower and equal floors" 0
floors "1 a" "2 b" "3 c" >"$fixture/floors.md"
expect "a use of a higher floor" 1 "unit a (floor 1) uses unit b (floor 2)"
floors "1 b" "2 a" >"$fixture/floors.md"
expect "a unit without a floor" 1 "unit c is on no floor of $fixture/floors.md"
exit $fail
