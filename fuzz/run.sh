#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#
#   fuzz/run.sh [SECONDS] [target...]      targets: each fuzz/<target>_fuzz.cpp (default: all of them)
#
# Build folder: build-fuzz/ next to the source tree (FUZZ_BUILD overrides). Each target works
# on a copy of its seed corpus in build-fuzz/corpus-work/<target>, so new inputs never land
# in the repository; crashes go to build-fuzz/artifacts/<target>/. Prints one summary line
# per target and exits non-zero when any target found a crash. Runs under `nice -n 10`.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
src="$(dirname "$here")"
build="${FUZZ_BUILD:-$src/build-fuzz}"
seconds="${1:-600}"
[ $# -gt 0 ] && shift
targets=("$@")
# All of them by default, found as the build finds them, so that a new one is never left out.
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do
    f="${f##*/}"
    targets+=("${f%_fuzz.cpp}")
  done
fi

case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS] [target...]" >&2; exit 2 ;;
esac

# Largest input per target: a few real forms' worth of layout text, a registry export of a few
# hundred keys (enough for the key index to grow and for long continued values), a help-sized
# document, a bit more than 64 PCI records, and the lspci dump of a few dozen functions.
max_len() {
  case "$1" in
    layout) echo 16384 ;;
    registry) echo 65536 ;;
    rtf) echo 8192 ;;
    cardlist) echo 4608 ;;
    slotscan) echo 16384 ;;
    sysfsports) echo 256 ;;
    *) echo 4096 ;;
  esac
}

# The whole build is instrumented, so that coverage and the sanitizers reach the class library.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSETUP_FUZZ=ON -DSETUP_TESTS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null || exit 2
fi
names=()
for t in "${targets[@]}"; do
  [ -f "$here/${t}_fuzz.cpp" ] || { echo "no such target: $t" >&2; exit 2; }
  names+=("${t}_fuzz")
done
nice -n 10 cmake --build "$build" --target "${names[@]}" || exit 2

export QT_QPA_PLATFORM=offscreen
# cardlist_fuzz keeps its registry file in a temporary folder; a crash leaves it here, not in /tmp.
export TMPDIR="$build/tmp"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
[ -f "$here/lsan.supp" ] && export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/lsan.supp:print_suppressions=0}"

status=0
for t in "${targets[@]}"; do
  work="$build/corpus-work/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  cp -n "$here/corpus/$t/"* "$work/" 2>/dev/null
  stamp="$build/logs/$t.start"
  touch "$stamp"
  # -rss_limit_mb: Qt and the sanitizers together need more than the default 2 GB on a cold start.
  dict=()
  [ -f "$here/$t.dict" ] && dict=(-dict="$here/$t.dict")
  nice -n 10 "$build/bin/${t}_fuzz" "$work" "${dict[@]}" -max_total_time="$seconds" -max_len="$(max_len "$t")" \
    -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1
  rc=$?
  # Only what this run found; earlier artifacts stay for inspection.
  crashes=$(find "$artifacts" -type f -newer "$stamp" | wc -l)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  cov=$(echo "$last" | grep -oE 'cov: [0-9]+' | awk '{print $2}')
  ft=$(echo "$last" | grep -oE 'ft: [0-9]+' | awk '{print $2}')
  corp=$(echo "$last" | grep -oE 'corp: [0-9]+' | awk '{print $2}')
  verdict=ok
  if [ "$rc" -ne 0 ] || [ "$crashes" -gt 0 ]; then
    verdict="FOUND (exit $rc, $crashes artifact(s) in $artifacts, log $log)"
    status=1
  fi
  printf '%-9s %ss execs=%s cov=%s ft=%s corpus=%s: %s\n' "$t" "$seconds" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
    "${corp:-?}" "$verdict"
done
exit $status
