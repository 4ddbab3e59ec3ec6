#!/usr/bin/env bash
# Installs what is missing, builds with the tests, and runs every test (unit, integration,
# end to end, packaging). Arguments go to ctest (e.g. -L e2e, -R platform).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh --test
scripts/build.sh -DSETUP_TESTS=ON
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
