#!/usr/bin/env bash
# Installs what running needs, builds the program, scans this machine's PCI bus into the
# registry file and starts setup. As root the registry file is the machine-wide
# /var/lib/setup/registry.reg; as a normal user it is one's own
# ${XDG_STATE_HOME:-$HOME/.local/state}/octa-setup/registry.reg, so nothing asks for a
# password once the packages are there. SETUP_REGISTRY, when set, names another file.
set -euo pipefail
cd "$(dirname "$0")"

# Nothing to show on: say so now rather than after the build (setup says the same). A set
# DISPLAY is checked for real by setup itself; Qt's platform, when chosen, is the user's.
if [ -z "${DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  wayland=${WAYLAND_DISPLAY:-wayland-0}
  [ "${wayland#/}" != "$wayland" ] || wayland=${XDG_RUNTIME_DIR:-/nonexistent}/$wayland
  if [ ! -S "$wayland" ]; then
    echo "setup: no display found (neither an X server nor a Wayland compositor answers)" >&2
    exit 1
  fi
fi

scripts/deps.sh
scripts/build.sh --target setup --target slotscan
if [ -n "${SETUP_REGISTRY:-}" ]; then
  registry=$SETUP_REGISTRY
elif [ "$(id -u)" -eq 0 ]; then
  registry=/var/lib/setup/registry.reg
else
  registry=${XDG_STATE_HOME:-$HOME/.local/state}/octa-setup/registry.reg
fi
mkdir -p "$(dirname "$registry")"
SETUP_REGISTRY=$registry build/bin/slotscan --registry "$registry"
SETUP_REGISTRY=$registry exec build/bin/setup
