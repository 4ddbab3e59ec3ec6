#!/usr/bin/env bash
# Fails on a function of the program's C++ longer than 100 lines, from its first line (the
# return type, or the template line above it) to its closing brace.
#
#   scripts/functionlength.sh [--allow FILE] [--max N] [ROOT]
#
# ROOT (by default this script's project) is searched in classlib/, cardlib/, setupctrls/,
# app/, tools/ and resources/boardgen/, every .h and .cpp. A function is found by counting
# braces in the text without its comments, strings and preprocessor lines: a brace at the
# level of a namespace or a class opens a function when what stands before it ends in a
# parameter list (and its qualifiers, or a constructor's initialisers); a lambda or a block
# inside a function is part of it. FILE lists functions that may still be longer for now,
# one "path name" a line (as this script prints them; '#' starts a comment), by default
# tests/layers/long_functions.txt; an entry for a function that is no longer too long is an
# error too, so that the list only shrinks. Each function too long is printed as
# "path:line: name is N lines (at most MAX)". Exit status 1 when there is one, 2 on a usage
# error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
allow="$root/tests/layers/long_functions.txt"
max=100
while [ $# -gt 0 ]; do
    case "$1" in
    --allow)
        [ $# -ge 2 ] || { echo "scripts/functionlength.sh: --allow needs a file" >&2; exit 2; }
        allow="$2"
        shift 2
        ;;
    --max)
        [ $# -ge 2 ] || { echo "scripts/functionlength.sh: --max needs a number" >&2; exit 2; }
        max="$2"
        shift 2
        ;;
    -*)
        echo "usage: scripts/functionlength.sh [--allow FILE] [--max N] [ROOT]" >&2
        exit 2
        ;;
    *)
        tree="$1"
        shift
        ;;
    esac
done
tree="${tree:-$root}"
[ -d "$tree" ] || { echo "scripts/functionlength.sh: no directory $tree" >&2; exit 2; }
[ -f "$allow" ] || { echo "scripts/functionlength.sh: no list $allow" >&2; exit 2; }

read -r -d '' program <<'EOF' || true
import os
import re
import sys

tree, allow_file, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
FOLDERS = ["classlib", "cardlib", "setupctrls", "app", "tools", "resources/boardgen"]


def blank(text):
    """The text with its comments, string and character literals and preprocessor lines made
    spaces (the line breaks kept, so that line numbers hold)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        raw = re.match(r'(u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(2) + '"'
            end = text.find(close, i + raw.end())
            end = n if end < 0 else end + len(close)
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
            continue
        if c in "\"'":
            # A digit separator (1'000'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


HEADER = re.compile(r"\)\s*((const|volatile|noexcept|override|final|mutable|&&|&|->[^;{}]*|noexcept\s*\([^)]*\))\s*)*$")
INITIALISERS = re.compile(r"\)\s*(noexcept\s*)?:(?!:)")
NAME = re.compile(r"((?:[A-Za-z_~][\w]*\s*(?:<[^;{}()]*>)?\s*::\s*)*~?[A-Za-z_][\w]*|operator\s*[^\s(]+)\s*\($")


def functions(text):
    """(first line, last line, name) of each function of `text`, blanked."""
    found = []
    depth_kinds = []  # for each open brace: "scope" or "function"
    pending_start = 0
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in ";}":
            if c == "}" and depth_kinds:
                depth_kinds.pop()
            pending_start = i + 1
            i += 1
            continue
        if c != "{":
            i += 1
            continue
        pending = text[pending_start:i]
        flat = " ".join(pending.split())
        if "function" in depth_kinds:
            depth_kinds.append("block")
            pending_start = i + 1
            i += 1
            continue
        init = INITIALISERS.search(flat)
        if init and re.search(r"[\w>]\s*$", flat) and not HEADER.search(flat):
            # A member's brace initialiser in a constructor's list: skip it whole.
            level = 0
            while i < n:
                level += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
                if level == 0:
                    break
            continue
        lambda_without_parameters = re.search(r"\]\s*(mutable\s*)?$", flat) and "=" in flat
        if HEADER.search(flat) or (init and re.search(r"[)}]\s*$", flat)) or lambda_without_parameters:
            head = flat[:flat.find("(") + 1] if "(" in flat else flat
            m = NAME.search(head)
            name = re.sub(r"\s+", "", m.group(1)) if m else "?"
            skip = len(pending) - len(pending.lstrip())
            first = text.count("\n", 0, pending_start + skip) + 1
            level, j = 0, i
            while j < n:
                level += {"{": 1, "}": -1}.get(text[j], 0)
                if level == 0:
                    break
                j += 1
            found.append((first, text.count("\n", 0, j) + 1, name))
            pending_start = j + 1
            i = j + 1
            continue
        depth_kinds.append("scope")
        pending_start = i + 1
        i += 1
    return found


allowed = {}
with open(allow_file, encoding="utf-8") as f:
    for number, line in enumerate(f, 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if len(words) != 2:
            print(f"{allow_file}:{number}: not \"path name\": {line.rstrip()}", file=sys.stderr)
            sys.exit(2)
        allowed[(words[0], words[1])] = False

faults = 0
checked = 0
for folder in FOLDERS:
    for top, dirs, files in os.walk(os.path.join(tree, folder)):
        dirs.sort()
        for fname in sorted(files):
            if not fname.endswith((".h", ".cpp")):
                continue
            path = os.path.join(top, fname)
            rel = os.path.relpath(path, tree)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = blank(f.read())
            for first, last, name in functions(text):
                checked += 1
                length = last - first + 1
                if length <= limit:
                    continue
                if (rel, name) in allowed:
                    allowed[(rel, name)] = True
                    print(f"{rel}:{first}: {name} is {length} lines (at most {limit}; allowed for now by {allow_file})")
                    continue
                print(f"{rel}:{first}: {name} is {length} lines (at most {limit})")
                faults += 1
for (rel, name), seen in sorted(allowed.items()):
    if not seen:
        print(f"{allow_file}: {rel} {name} is no function over {limit} lines any more: take it off the list")
        faults += 1
print(f"{faults} function(s) too long or list entries left over, of {checked} functions")
sys.exit(1 if faults else 0)
EOF
python3 -c "$program" "$tree" "$allow" "$max"
