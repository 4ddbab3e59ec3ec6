#!/usr/bin/env bash
# Installs what is missing, builds, scans this machine's PCI bus into the registry file,
# and starts setup.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO build/bin/slotscan
exec build/bin/setup
