#!/usr/bin/env bash
# includegraph_test.sh SOURCE_DIR OBJECT...: the class library has no circle, in its includes
# or in the calls between its object files, and the script reports a circle where there is one.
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

# A circle through a unit's Qt side (b_qt.cpp is unit b), beside a unit outside it.
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
printf '#include "b.h"\n' >"$fixture/a.h"
printf '#pragma once\n' >"$fixture/b.h"
printf '#include "b.h"\n#include "a.h"\n' >"$fixture/b_qt.cpp"
printf '#include "a.h"\n#include <vector>\n#include "missing.h"\n' >"$fixture/c.cpp"
out=$("$script" "$fixture" 2>&1)
status=$?
if [ "$status" != 1 ]; then
    echo "FAIL: a circle between a and b: exit $status, expected 1"
    fail=1
fi
for line in "a -> b" "b -> a" "c -> a" "cycle: a -> b -> a   (units in the circle: a b)"; do
    if ! grep -qxF -- "$line" <<<"$out"; then
        echo "FAIL: no line '$line' in:"
        echo "$out"
        fail=1
    fi
done
exit $fail
