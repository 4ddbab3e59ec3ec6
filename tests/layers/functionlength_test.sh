#!/usr/bin/env bash
# functionlength_test.sh SOURCE_DIR: no function of the program is over 100 lines but those
# listed for now, and the scan measures a function as it stands where a fixture tree has one
# that only counting with care gets right (braces in strings and comments, a constructor's
# brace initialisers, lambdas inside), and fails on a stale list entry.
set -uo pipefail
src="$1"
script="$src/scripts/functionlength.sh"
fail=0
if ! out=$("$script" 2>&1); then
    echo "FAIL: the program has a function over 100 lines:"
    echo "$out"
    fail=1
fi

fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture/tree/cardlib"
# body N: N lines of statements.
body() { for ((i = 0; i < $1; ++i)); do printf '    x += %d;\n' "$i"; done; }
# expect DESCRIPTION STATUS ALLOW-LIST LINE...: the fixture's file gives that status and lines.
expect() {
    local what="$1" want="$2"
    printf '%b' "$3" >"$fixture/allow.txt"
    shift 3
    local out status
    out=$("$script" --allow "$fixture/allow.txt" "$fixture/tree" 2>&1)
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
f="$fixture/tree/cardlib/long.cpp"

# 100 lines from the signature to the closing brace pass, 101 do not.
{ printf 'void Short(int x)\n{\n'; body 97; printf '}\n'; } >"$f"
expect "a function of 100 lines" 0 ""
{ printf '#include <string>\n\nnamespace n {\nint Long(int x)\n{\n'; body 97; printf '    return x;\n}\n} // namespace n\n'; } >"$f"
expect "a function of 101 lines" 1 "" "cardlib/long.cpp:4: Long is 101 lines (at most 100)"
expect "a function on the list" 0 "# being split\ncardlib/long.cpp Long\n"
{ printf 'void Short(int x)\n{\n'; body 10; printf '}\n'; } >"$f"
expect "a list entry no longer needed" 1 "cardlib/long.cpp Long\n" \
    "$fixture/allow.txt: cardlib/long.cpp Long is no function over 100 lines any more: take it off the list"

# What only careful counting sees: braces in a string, a character, a raw string and comments
# open nothing; a constructor's brace initialisers are not its body; a lambda and a block are
# part of the function they stand in; a class's member function is found in the class.
{
    printf 'struct S {\n    S(int a) : FA{a}, FB(a), FC{"{"} {\n'
    body 30
    printf '        const char* t = R"({{{)"; char c = '"'"'{'"'"'; // {\n        /* { */\n'
    printf '        auto f = [&] { if (a) { x += 1; } };\n'
    body 70
    printf '    }\n    int FA, FB; const char* FC; int x = 0;\n};\n'
} >"$f"
expect "a constructor of 105 lines" 1 "" "cardlib/long.cpp:2: S is 105 lines (at most 100)"
exit $fail
