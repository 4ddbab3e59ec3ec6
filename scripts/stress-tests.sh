#!/usr/bin/env bash
# Runs the tests several times in a row while a CPU hog keeps every core busy, as a build or a
# second session does on a user's machine or a CI runner, and says which tests failed in
# which round. Tests that wait for time instead of for the state they need fail here.
#
#   scripts/stress-tests.sh                         the whole suite (build/), three rounds
#   scripts/stress-tests.sh -n 10 -R e2e_popuppace  ten rounds of the tests ctest -R picks
#   scripts/stress-tests.sh --quiet -n 3            the same rounds without the hog
#
# Options: -n ROUNDS (3), --build DIR (build), --workers N (stress-ng workers; the number of
# cores), --quiet (no hog); everything else goes to ctest (-R, -L, -j...). A failed test's own
# output is always kept in the round's log (ctest --output-on-failure).
# The hog is stress-ng (scripts/deps.sh --test); it is stopped however the script ends.
# Exit status: 0 when every round passed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3 build=build workers=$(nproc) load=true ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) [ $# -ge 2 ] || { echo "scripts/stress-tests.sh: -n needs a number" >&2; exit 2; }
        rounds=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || { echo "scripts/stress-tests.sh: --build needs a folder" >&2; exit 2; }
             build=$2; shift 2 ;;
    --workers) [ $# -ge 2 ] || { echo "scripts/stress-tests.sh: --workers needs a number" >&2; exit 2; }
               workers=$2; shift 2 ;;
    --quiet) load=false; shift ;;
    *) ctest_args+=("$1"); shift ;;
  esac
done
case "$rounds" in ''|*[!0-9]*|0) echo "scripts/stress-tests.sh: -n wants a positive number" >&2; exit 2 ;; esac
[ -f "$build/CTestTestfile.cmake" ] || {
  echo "scripts/stress-tests.sh: no tests in $build (scripts/build.sh -DSETUP_TESTS=ON)" >&2; exit 2; }

hog=""
stop_hog() {
  if [ -n "$hog" ]; then
    # stress-ng's parent stops its workers when it is told to end.
    kill -TERM "$hog" 2>/dev/null || true
    wait "$hog" 2>/dev/null || true
    hog=""
  fi
}
trap stop_hog EXIT
trap 'stop_hog; exit 130' INT
trap 'stop_hog; exit 143' TERM
if $load; then
  command -v stress-ng >/dev/null || {
    echo "scripts/stress-tests.sh: stress-ng is not installed (scripts/deps.sh --test)" >&2; exit 2; }
  stress-ng --cpu "$workers" --quiet &
  hog=$!
  # Under way once its workers run; a hog that ended at once has said why.
  for _ in $(seq 100); do
    pgrep -P "$hog" >/dev/null && break
    kill -0 "$hog" 2>/dev/null || { echo "scripts/stress-tests.sh: stress-ng did not start" >&2; exit 2; }
    sleep 0.1
  done
  echo "load: stress-ng --cpu $workers (pid $hog)"
else
  echo "load: none"
fi

logdir=$(mktemp -d "${TMPDIR:-/tmp}/stress-tests.XXXXXX")
summary=() failed_rounds=0
for round in $(seq 1 "$rounds"); do
  log="$logdir/round-$round.log"
  start=$SECONDS
  status=0
  (cd "$build" && ctest --output-on-failure "${ctest_args[@]}") >"$log" 2>&1 || status=$?
  took=$((SECONDS - start))
  # A pattern that picks nothing is a mistake, not a pass.
  grep -q "No tests were found" "$log" && status=1
  counts=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || true)
  failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -Eo '[0-9]+ - [^ ]+ \([^)]*\)' \
             | sed -E 's/^[0-9]+ - //' | paste -sd ' ' - || true)
  if [ "$status" -ne 0 ]; then
    failed_rounds=$((failed_rounds + 1))
    line="round $round: FAILED in ${took} s: ${counts:-ctest exited with $status} ${failed:+- $failed}"
  else
    line="round $round: passed in ${took} s: ${counts:-no tests}"
  fi
  echo "$line"
  summary+=("$line")
done
stop_hog

echo
echo "summary ($( $load && echo "under stress-ng --cpu $workers" || echo "no load" ), ctest ${ctest_args[*]:-(all tests)}):"
printf '  %s\n' "${summary[@]}"
echo "  $((rounds - failed_rounds)) of $rounds rounds passed; ctest's output is in $logdir"
[ "$failed_rounds" -eq 0 ]
