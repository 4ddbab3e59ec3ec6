#!/bin/sh
# Fails when the program $1 would load Qt or ICU: ldd lists every library the dynamic loader
# maps for it, the indirect ones included.
set -u
libs=$(ldd "$1") || { echo "ldd $1 failed" >&2; exit 1; }
printf '%s\n' "$libs"
# ldd that printed nothing useful must not pass for a clean program.
printf '%s\n' "$libs" | grep -q 'libc\.so' || { echo "no libc in the list: ldd did not read $1" >&2; exit 1; }
if printf '%s\n' "$libs" | grep -Ei 'libQt|libicu'; then
    echo "$1 loads a toolkit library" >&2
    exit 1
fi
