#!/usr/bin/env bash
# Applies the house style (.clang-format) to the project's C and C++ sources.
#
#   scripts/format.sh           rewrites every file that departs from it
#   scripts/format.sh --check   changes nothing; lists the files that depart, exit status 1 if any
#
# The style is clang-format 14's reading of .clang-format (Debian 12's clang-format); other
# versions break some lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
tool=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$tool" ] || { echo "scripts/format.sh: clang-format is not installed (scripts/deps.sh --test)" >&2; exit 2; }
if [ -d .git ] || git rev-parse --git-dir >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
else
  mapfile -t files < <(find app bench cardlib classlib fuzz resources setupctrls tests tools \
                         -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort)
fi
if ! $check; then
  "$tool" -i -- "${files[@]}"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! "$tool" --dry-run --Werror -- "$f" >/dev/null 2>&1; then
    echo "$f"
    status=1
  fi
done
exit $status
