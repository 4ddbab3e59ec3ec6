#!/usr/bin/env bash
# includegraph_test.sh SOURCE_DIR CXX AREA: OBJECT...: the program keeps the rules of
# docs/layers.md in its includes and in the calls between its object files (the class
# library's floors, no circle among the controls, no Qt outside the class library, nothing
# below the controls using them), and the script reports each fault, naming the files, where
# a fixture has one.
set -uo pipefail
src="$1"
cxx="$2"
shift 2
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
check 0 "includes of the whole program" "$script" --root "$src" >/dev/null
check 0 "calls between the program's objects" "$script" --calls "$@" >/dev/null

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

# The rules above the class library, on a fixture tree: its class library is in order, so the
# faults below are the only ones.
tree="$fixture/tree"
mkdir -p "$tree"/{classlib,setupctrls,app,cardlib/settings,tools/cli,resources/boardgen}
printf '#pragma once\n' >"$tree/classlib/a.h"
floors "1 a" >"$fixture/floors.md"
printf '\n## The pairs as the check reads them\n\n| Folder | Units |\n|--|--|\n| setupctrls | image, spot |\n' \
    >>"$fixture/floors.md"
# tree STATUS DESCRIPTION LINE...: the fixture tree gives that status and those lines.
tree() {
    local want="$1" what="$2"
    shift 2
    local out status
    out=$("$script" --floors "$fixture/floors.md" --root "$tree" 2>&1)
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
# A pair that may know each other, and a file above both: in order.
printf '#include "spot.h"\n' >"$tree/setupctrls/image.h"
printf '#include "image.h"\n#include "a.h"\n' >"$tree/setupctrls/spot.cpp"
printf '#pragma once\n' >"$tree/setupctrls/spot.h"
printf '#include "spot.h"\n' >"$tree/setupctrls/popup.cpp"
printf '#include "popup.h"\n' >"$tree/setupctrls/panel.cpp"
printf '#pragma once\n' >"$tree/setupctrls/popup.h"
printf '#include "settings.h"\n#include <vector>\n#include <queue>\n' >"$tree/cardlib/settings/machine.cpp"
printf '#pragma once\n' >"$tree/cardlib/settings/settings.h"
printf '#include "image.h"\n#include <vector>\n' >"$tree/app/main.cpp"
tree 0 "a pair that may know each other"

# Each fault alone, then all at once: "file<TAB>contents<TAB>line the script prints".
faults=(
    "setupctrls/spot.h	#include \"popup.h\"	setupctrls:   spot.h includes popup.h"
    "setupctrls/image.h	#include \"popup.h\"	setupctrls: cycle: image+spot -> popup -> image+spot   (units in the circle: image+spot popup)"
    "app/window.h	#include <QtWidgets/QDialog>	app/window.h includes the Qt header QtWidgets/QDialog, which only classlib/ may"
    "cardlib/settings/file.cpp	#include <qglobal.h>	cardlib/settings/file.cpp includes the Qt header qglobal.h, which only classlib/ may"
    "resources/boardgen/scene.cpp	#include <QImage>	resources/boardgen/scene.cpp includes the Qt header QImage, which only classlib/ may"
    "cardlib/pci.cpp	#include \"popup.h\"	cardlib/pci.cpp includes popup.h of setupctrls/, which cardlib/ never uses"
    "tools/cli/main.cpp	#include \"../../setupctrls/spot.h\"	tools/cli/main.cpp includes ../../setupctrls/spot.h of setupctrls/, which tools/ never uses"
)
all=()
for fault in "${faults[@]}"; do
    IFS=$'\t' read -r file text line <<<"$fault"
    before=$(cat "$tree/$file" 2>/dev/null || true)
    printf '%s\n' "$text" >>"$tree/$file"
    tree 1 "$file: $text" "$line"
    printf '%s\n' "$before" >"$tree/$file"
    all+=("$line")
done
for fault in "${faults[@]}"; do
    IFS=$'\t' read -r file text line <<<"$fault"
    printf '%s\n' "$text" >>"$tree/$file"
done
tree 1 "every fault at once" "${all[@]}"

# The same from the objects: a circle of calls between controls that no include shows, and a
# tool that calls a control. Compiled here, each from a few lines.
objects="$fixture/objects"
mkdir -p "$objects"
compile() { # NAME SOURCE
    printf '%s\n' "$2" >"$objects/$1.cpp"
    "$cxx" -c -o "$objects/$1.cpp.o" "$objects/$1.cpp" || { echo "FAIL: cannot compile $1"; fail=1; }
}
compile image 'int Spot(); int Image() { return Spot(); }'
compile spot 'int Image(); int Spot() { return 1; } int Outline() { return Image(); }'
compile popup 'int Outline(); int Popup() { return Outline(); }'
compile ring 'int Popup(); int Ring() { return Popup(); }'
compile scan 'int Ring(); int main() { return Ring(); }'
compile report 'int Report() { return 2; }'
calls() { # STATUS DESCRIPTION OBJECTS... -- LINE...
    local want="$1" what="$2"
    shift 2
    local args=()
    while [ "$1" != "--" ]; do
        args+=("$1")
        shift
    done
    shift
    local out status
    out=$("$script" --floors "$fixture/floors.md" --calls "${args[@]}" 2>&1)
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
o="$objects"
calls 0 "calls within a pair, and up from below" setupctrls: "$o/image.cpp.o" "$o/spot.cpp.o" "$o/popup.cpp.o" \
    cardlib: "$o/report.cpp.o" --
# The image calls the ring: a circle through the pair and two more controls.
compile image 'int Spot(); int Ring(); int Image() { return Spot() + Ring(); }'
calls 1 "a circle of calls" setupctrls: "$o/image.cpp.o" "$o/spot.cpp.o" "$o/popup.cpp.o" "$o/ring.cpp.o" -- \
    "setupctrls: cycle: image+spot -> ring -> popup -> image+spot   (units in the circle: image+spot popup ring)" \
    "setupctrls:   image.cpp.o takes _Z4Ringv from ring.cpp.o" \
    "setupctrls:   ring.cpp.o takes _Z5Popupv from popup.cpp.o" \
    "setupctrls:   popup.cpp.o takes _Z7Outlinev from spot.cpp.o"
calls 1 "a tool that calls a control" setupctrls: "$o/ring.cpp.o" "$o/popup.cpp.o" tools: "$o/scan.cpp.o" -- \
    "tools: scan.cpp.o takes _Z4Ringv from setupctrls/ring.cpp.o, which tools/ never uses"
calls 2 "an area that is none" nowhere: "$o/ring.cpp.o" --
exit $fail
