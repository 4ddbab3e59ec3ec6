#!/usr/bin/env bash
# Configures and builds build/: the program lands at build/bin/setup, the PCI scanner at
# build/bin/slotscan.
#   scripts/build.sh                        everything that cmake --install installs
#   scripts/build.sh -DSETUP_TESTS=ON       with the tests as well (test.sh)
#   scripts/build.sh --target setup ...     only these targets (run.sh)
# -D and other arguments go to cmake's configure step, --target T to the build.
set -euo pipefail
cd "$(dirname "$0")/.."
configure=() targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target) [ $# -ge 2 ] || { echo "scripts/build.sh: --target needs a name" >&2; exit 2; }
              targets+=(--target "$2"); shift 2 ;;
    *) configure+=("$1"); shift ;;
  esac
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
cmake --build build -j"$(nproc)" "${targets[@]}"
