#!/usr/bin/env bash
# Installs what Debian 12 lacks for setup (idempotent):
#   scripts/deps.sh          what building and running the program need
#   scripts/deps.sh --test   that, and what the tests, benchmarks and packaging checks need
#   scripts/deps.sh --fuzz   that, and clang with libFuzzer for fuzz/run.sh
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev libjpeg62-turbo-dev libxcb1-dev libxcb-xinput-dev
  qt6-charts-dev libqt6opengl6-dev        # the strip charts (Qt Charts, whose CMake files want Qt OpenGL's)
  libsystemd-dev                          # sd-bus: the settings service and its clients
  nlohmann-json3-dev                      # JSON for scripts (header-only)
  librsvg2-bin                            # draws the icon's PNG sizes from its SVG
  fonts-liberation fonts-dejavu-core
)
for option in "$@"; do
  case "$option" in
    --test)
      packages+=(
        libgtest-dev libbenchmark-dev libx11-dev libjpeg-turbo-progs python3
        xvfb xauth openbox xdotool x11-utils x11-xserver-utils imagemagick
        at-spi2-core dbus python3-pyatspi gir1.2-atspi-2.0  # the accessibility bus
        orca speech-dispatcher speech-dispatcher-espeak-ng   # a real screen reader, speaking
        python3-speechd                                      #   into ALSA's null device
        weston qt6-wayland                                   # a Wayland compositor beside Xvfb
        desktop-file-utils appstream man-db                  # checks of what cmake --install writes
        dpkg-dev debhelper lintian debootstrap               # the Debian package: build, check,
                                                             # install on a fresh Debian 12 root
        time                                                 # /usr/bin/time in bench/ports_bench.py
        clang-format                                         # the house style (scripts/format.sh)
        qemu-system-x86 busybox-static cpio                  # the real kernel's serial driver:
                                                             # Debian's kernel under QEMU, its
                                                             # image fetched by the tests
        prometheus prometheus-node-exporter ansible-core    # the engines a fleet runs (tests/fleet):
                                                             #   promtool, the textfile collector, facts
        git                                                  # the package's copy of a checkout
        python3-dbus                                         # a fake polkit on a private bus
        stress-ng                                            # scripts/stress-tests.sh's CPU hog
        tmux                                                 # slotscan --watch's table in a terminal
      ) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "usage: scripts/deps.sh [--test] [--fuzz]" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "scripts/deps.sh: these packages are missing: ${missing[*]}" >&2
    echo "scripts/deps.sh: install them as root (apt-get install ...), or install sudo" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
