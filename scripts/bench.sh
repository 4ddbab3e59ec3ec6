#!/usr/bin/env bash
# Builds the README's configuration (RelWithDebInfo) in build-bench/ and measures setup against its floors:
#   start-up (setup / a bare Qt program showing the same photograph), the first screen (setup /
#   a plain-Qt peer showing the same three windows, bench/peer.cpp), peak memory, idle
#   wake-ups, JPEG decoding, the highlight images, the registry read, the help text,
#   slotscan --ports on 4096 ttyS slots, slotscan --watch over 64 ports and the port test
#   (eight ports against one).
# Prints a table "what | figure | target | ok?". Needs Xvfb, openbox, xprop and python3.
#
#   scripts/bench.sh               everything
#   RUNS=7 ROUNDS=2 scripts/bench.sh   runs per program and start-up rounds (defaults)
#   BENCH_BUILD_DIR=dir            another build folder
#   SETUP=path/to/setup            time this build of setup instead (e.g. an older one)
#   ONLY=startup                   only the start-up and memory rows
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
RUNS=${RUNS:-7}
ROUNDS=${ROUNDS:-2}

echo "== building (RelWithDebInfo, as scripts/build.sh) in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSETUP_BENCH=ON -DSETUP_TESTS=OFF >/dev/null
ONLY=${ONLY:-}
targets=(setup floor peer mapwait)
[ "$ONLY" = startup ] || targets+=(slotscan peakrss jpeg_bench highlight_bench registry_bench rtf_bench porttest_bench chart_bench)
cmake --build "$BUILD" --target "${targets[@]}" -- -j"$(nproc)" >/dev/null
BIN=$BUILD/bin
SETUP=${SETUP:-$BIN/setup}

TMP=$(mktemp -d /tmp/setup-bench.XXXXXX)
XVFB_PID="" WM_PID="" APP_PIDS=()
cleanup() {
  for p in "${APP_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
ROWS=$TMP/rows   # what|figure|target|ok lines for the final table
: >"$ROWS"
row() { printf '%s|%s|%s|%s\n' "$@" >>"$ROWS"; }

# ---- desktop: our own Xvfb (it picks a free display) and openbox -------------------------
mkdir -m 700 "$TMP/runtime"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$TMP/display" \
  >"$TMP/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do grep -q . "$TMP/display" 2>/dev/null && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$TMP/display")"
[ "$DISPLAY" != ":" ] || { echo "Xvfb did not start" >&2; cat "$TMP/xvfb.log" >&2; exit 1; }
export XDG_RUNTIME_DIR=$TMP/runtime HOME=$TMP XDG_CONFIG_HOME=$TMP/config LANG=C.UTF-8
export NO_AT_BRIDGE=1 QT_ACCESSIBILITY=0
openbox --sm-disable >"$TMP/openbox.log" 2>&1 &
WM_PID=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1
done
echo "== desktop on $DISPLAY"

# setup reads the installed cards at start-up: give it a registry with 64 of them.
python3 - "$TMP/registry.reg" "$TMP/cards.txt" <<'EOF'
import sys
data = []
for i in range(64):
    rec = [(i * 64 + j) * 37 & 0xFF for j in range(64)]
    rec[0:4] = [0x17, 0x5A, 0x41, 0x2A]  # our vendor, an eight-port card
    data += rec
hexes = ["%02x" % b for b in data]
lines = [",".join(hexes[k:k + 25]) for k in range(0, len(hexes), 25)]
# The peer shows the same card list: setup's description of each record, line by line.
cards = []
for i in range(64):
    rec = data[i * 64:(i + 1) * 64]
    base = (rec[24] | rec[25] << 8 | rec[26] << 16 | rec[27] << 24) & 0xFFFE
    cards.append("OCTA-422    Octuple-Port Communication Card")
    cards += ["   COM-%s: %04X" % (chr(65 + k), base + 8 * k) for k in range(8)]
    cards.append("   IRQ: %02X" % rec[60])
with open(sys.argv[2], "w") as f:
    f.write("\n".join(cards))
with open(sys.argv[1], "w", newline="") as f:
    f.write("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\SLOTSCAN\\KBusCfg\\Parameters]\r\n")
    f.write('"NumDevices"=dword:00000040\r\n')
    f.write('"PCICommonConfig"=hex:' + ",\\\r\n  ".join(lines) + "\r\n\r\n")
EOF
export SETUP_REGISTRY=$TMP/registry.reg

status_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
stop_app() { kill "$1" 2>/dev/null || true; for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done; }

# ---- 1 + 5: start-up to "help shown", and peak memory at that moment ----------------------
# One launch: prints "help_ms main_ms vmhwm_kib". mapwait forks the program, so the clock
# starts at the fork; main_ms is when the first titled window (the main window) was mapped,
# help_ms when the window titled Help was.
launch() {
  local out pid
  out=$("$BIN/mapwait" -t 60 -- "$@") || { echo "launch of $1 failed" >&2; return 1; }
  pid=$(sed -n 's/.*pid=\([0-9]*\).*/\1/p' <<<"$out")
  APP_PIDS+=("$pid")
  local hwm; hwm=$(status_field "$pid" VmHWM)
  stop_app "$pid"
  sed -n 's/.*main_ms=\([0-9.]*\) help_ms=\([0-9.]*\).*/\2 \1/p' <<<"$out" | tr '\n' ' '
  echo "$hwm"
}
csv() { local IFS=,; echo "$*"; }
median() { python3 -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# Warm the page cache and the font cache once, uncounted.
launch "$SETUP" >/dev/null; launch "$BIN/floor" >/dev/null; launch "$BIN/peer" "$TMP/cards.txt" >/dev/null
setup_hwm=() floor_hwm=() peer_hwm=()
for round in $(seq "$ROUNDS"); do
  s_ms=() f_ms=() p_ms=() s_main=() f_main=() p_main=()
  for _ in $(seq "$RUNS"); do   # alternating, so a load change hits all alike
    read -r ms mms hwm < <(launch "$SETUP") && [ -n "$hwm" ] || { echo "setup did not start" >&2; exit 1; }
    s_ms+=("$ms"); s_main+=("$mms"); setup_hwm+=("$hwm")
    read -r ms mms hwm < <(launch "$BIN/floor") && [ -n "$hwm" ] || { echo "floor did not start" >&2; exit 1; }
    f_ms+=("$ms"); f_main+=("$mms"); floor_hwm+=("$hwm")
    read -r ms mms hwm < <(launch "$BIN/peer" "$TMP/cards.txt") && [ -n "$hwm" ] || { echo "peer did not start" >&2; exit 1; }
    p_ms+=("$ms"); p_main+=("$mms"); peer_hwm+=("$hwm")
  done
  s_med=$(median "${s_ms[@]}"); f_med=$(median "${f_ms[@]}"); p_med=$(median "${p_ms[@]}")
  sm_med=$(median "${s_main[@]}"); fm_med=$(median "${f_main[@]}"); pm_med=$(median "${p_main[@]}")
  echo "   round $round setup ms: ${s_ms[*]}"
  echo "   round $round floor ms: ${f_ms[*]}"
  echo "   round $round peer ms:  ${p_ms[*]}"
  ratio=$(python3 -c "print(f'{$s_med/$f_med:.2f}')")
  ok=$(python3 -c "print('yes' if $s_med/$f_med <= 1.25 else 'NO')")
  row "start-up to help shown, round $round (setup/floor, medians of $RUNS)" \
      "$ratio ($s_med / $f_med ms)" "<= 1.25" "$ok"
  # setup opens its help on a 100 ms one-shot timer after the main window's first show;
  # the floor has no such delay. Shown for information, not judged.
  row "  same without setup's 100 ms help delay (info)" \
      "$(python3 -c "print(f'{($s_med-100)/$f_med:.2f}')")" "-" "-"
  row "  start-up to main window mapped (info, setup/floor)" \
      "$(python3 -c "print(f'{$sm_med/$fm_med:.2f} ($sm_med / $fm_med ms)')")" "-" "-"
  # The peer shows the same three windows and waits the same 100 ms for its help: the ratio
  # of the medians, and the range of the ratios of the runs taken side by side.
  row "first screen setup/peer, round $round (medians of $RUNS; min-max of pairs)" \
      "$(python3 -c "
s, p = $s_med, $p_med
pairs = [a / b for a, b in zip([$(csv "${s_ms[@]}")], [$(csv "${p_ms[@]}")])]
print(f'{s / p:.2f} ({s:.1f} / {p:.1f} ms; {min(pairs):.2f}-{max(pairs):.2f})')
")" "<= 1.00" "$(python3 -c "print('yes' if $s_med <= $p_med else 'NO')")"
  row "  first screen, main window mapped (info, setup/peer)" \
      "$(python3 -c "print(f'{$sm_med/$pm_med:.2f} ($sm_med / $pm_med ms)')")" "-" "-"
done
s_hwm=$(median "${setup_hwm[@]}"); f_hwm=$(median "${floor_hwm[@]}"); p_hwm=$(median "${peer_hwm[@]}")
row "peak RSS at help shown (VmHWM, medians)" \
    "$(python3 -c "print(f'setup {$s_hwm/1024:.1f} MiB, floor {$f_hwm/1024:.1f} MiB, +{($s_hwm-$f_hwm)/1024:.1f}')")" \
    "floor + 10 MiB" "$(python3 -c "print('yes' if $s_hwm - $f_hwm <= 10240 else 'NO')")"
row "peak RSS at help shown, setup/peer (VmHWM, medians; min-max)" \
    "$(python3 -c "
s, p = sorted([$(csv "${setup_hwm[@]}")]), sorted([$(csv "${peer_hwm[@]}")])
print(f'setup {$s_hwm/1024:.1f} MiB ({s[0]/1024:.1f}-{s[-1]/1024:.1f}), peer {$p_hwm/1024:.1f} MiB ({p[0]/1024:.1f}-{p[-1]/1024:.1f}), {($s_hwm-$p_hwm)/1024:+.1f}')
")" "<= peer" "$(python3 -c "print('yes' if $s_hwm <= $p_hwm else 'NO')")"

print_table() {
echo
python3 - "$ROWS" <<'EOF'
import sys
rows = [["what", "figure", "target", "ok?"]] + [l.rstrip("\n").split("|") for l in open(sys.argv[1]) if l.strip()]
w = [max(len(r[i]) for r in rows) for i in range(4)]
for k, r in enumerate(rows):
    print(" | ".join(c.ljust(w[i]) for i, c in enumerate(r)).rstrip())
    if k == 0:
        print("-+-".join("-" * x for x in w))
EOF
}
[ "$ONLY" = startup ] && { print_table; exit 0; }

# ---- 4: idle -----------------------------------------------------------------------------
# After the help shows and 1 s more, count every thread's context switches over 5 s.
ctx_snapshot() {
  for t in /proc/"$1"/task/*; do
    [ -r "$t/status" ] || continue
    awk -v tid="${t##*/}" '$1=="Name:"{n=$2} $1=="voluntary_ctxt_switches:"{v=$2}
      $1=="nonvoluntary_ctxt_switches:"{nv=$2} END{print tid, n, v + nv}' "$t/status"
  done
}
idle_run() {   # program label
  local out pid
  out=$("$BIN/mapwait" -t 60 -- "$1") || return 1
  pid=$(sed -n 's/.*pid=\([0-9]*\).*/\1/p' <<<"$out"); APP_PIDS+=("$pid")
  sleep 1
  ctx_snapshot "$pid" >"$TMP/ctx0"
  sleep 5
  ctx_snapshot "$pid" >"$TMP/ctx1"
  stop_app "$pid"
  # per thread: name(tid)=delta; main thread is the one whose tid is the pid
  python3 - "$pid" "$TMP/ctx0" "$TMP/ctx1" "$2" >>"$ROWS" <<'EOF'
import sys
pid, f0, f1, label = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
def load(f):
    d = {}
    for line in open(f):
        tid, name, n = line.split()
        d[tid] = (name, int(n))
    return d
a, b = load(f0), load(f1)
parts, total, main = [], 0, 0
for tid, (name, n) in sorted(b.items(), key=lambda kv: int(kv[0])):
    delta = n - a.get(tid, (name, 0))[1]
    total += delta
    if tid == pid:
        main = delta
    parts.append("%s%s=%d" % (name, "(main)" if tid == pid else "", delta))
print("idle %s: context switches in 5 s, per thread|%d total: %s|main thread 0|%s"
      % (label, total, ", ".join(parts), "yes" if main == 0 else "NO"))
EOF
}
echo "== idle"
idle_run "$SETUP" setup
idle_run "$BIN/floor" "floor (reference)"

# ---- 6: the registry file at full size (slotscan and setup, time and memory, lock held) --
# REG_BENCH_TIMEOUT bounds each run (see bench/registry_bench.py); REG_BENCH_FILTER narrows
# registry_bench below (e.g. to leave out sizes an older build cannot finish).
echo "== registry at full size"
REG_BENCH_CAT_FILE=$TMP/reg_cat_ms python3 bench/registry_bench.py "$BIN" "$ROWS"

echo "== slotscan --ports on 4096 ttyS slots"
python3 bench/ports_bench.py "$BIN/slotscan" "$ROWS"
echo "== slotscan --prometheus --output against --ports (4096 slots, 250 PCI functions)"
python3 bench/metrics_bench.py "$BIN/slotscan" "$ROWS"
echo "== slotscan --watch over 64 ports: CPU at a sample a second, memory at ten (2 x WATCH_SECONDS, 60)"
python3 bench/watch_bench.py "$BIN/slotscan" "$ROWS"

# ---- 2 + 3: Google Benchmark programs ----------------------------------------------------
echo "== micro benchmarks"
export QT_QPA_PLATFORM=offscreen
for b in jpeg highlight registry rtf chart; do
  filter=. malloc=()
  # A program reads the registry file once, into fresh pages. Looping, glibc would keep a freed
  # buffer of less than 32 MiB on the heap and only the larger files would pay for their pages:
  # a fixed mmap threshold gives every size the cost it has in a real run.
  [ "$b" = registry ] && filter=${REG_BENCH_FILTER:-.} malloc=(MALLOC_MMAP_THRESHOLD_=131072)
  env "${malloc[@]}" "$BIN/${b}_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.3 --benchmark_format=json --benchmark_out="$TMP/$b.json" \
    --benchmark_filter="$filter" --benchmark_out_format=json >/dev/null 2>"$TMP/$b.err" \
    || { cat "$TMP/$b.err" >&2; exit 1; }
done
python3 - "$TMP" >>"$ROWS" <<'EOF'
import json, sys, os
tmp = sys.argv[1]
med = {}
for b in ("jpeg", "highlight", "registry", "rtf", "chart"):
    for r in json.load(open(os.path.join(tmp, b + ".json")))["benchmarks"]:
        if r.get("aggregate_name") == "median":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[r["time_unit"]]
            med[r["run_name"]] = r["cpu_time"] * scale  # µs; CPU time: the machine is shared
def us(name):
    return med[name]
t, bgrx, rgb = us("BM_TJPEGImageLoadFromBytes"), us("BM_LibjpegBGRX"), us("BM_LibjpegRGB")
print("JPEG decode TJPEGImage / libjpeg JCS_EXT_BGRX|%.2f (%.0f / %.0f µs)|<= 1.1|%s"
      % (t / bgrx, t, bgrx, "yes" if t / bgrx <= 1.1 else "NO"))
print("JPEG decode TJPEGImage / libjpeg JCS_RGB|%.2f (%.0f / %.0f µs)|<= 1.1|%s"
      % (t / rgb, t, rgb, "yes" if t / rgb <= 1.1 else "NO"))
# The highlights: both images built at the first paint must fit well inside one frame.
first = us("BM_HighlightBuildImages/0") + us("BM_HighlightBuildImages/1")
print("BuildImages 28x20 + 30x173 (first paint of both)|%.0f µs (%.0f + %.0f)|< 16.7 ms frame|%s"
      % (first, us("BM_HighlightBuildImages/0"), us("BM_HighlightBuildImages/1"),
         "yes" if first < 16700 else "NO"))
later = us("BM_LaterPaint/0") + us("BM_LaterPaint/1")
print("later paint of both highlights|%.2f µs|< 16.7 ms frame|%s" % (later, "yes" if later < 16700 else "NO"))
reg = us("BM_RegistryRead64Records")
print("registry: open + 2 queries + close, 64 records|%.0f µs|info|-" % reg)
# Linear in the file: 10 times the keys (values) may cost at most 12 times the time.
for bench, what in (("BM_OpenKey", "setup's read"), ("BM_OpenKeyUtf16", "setup's read, UTF-16 export"),
                    ("BM_CreateKey", "setup creating its key"), ("BM_SlotscanWrite", "slotscan's update"),
                    ("BM_ManyValues", "one key with N values: parse, set, serialize")):
    have = [n for n in (2000, 20000, 200000) if "%s/%d" % (bench, n) in med]
    for n in have:
        print("registry: %s, %d|%.1f ms|info|-" % (what, n, us("%s/%d" % (bench, n)) / 1000))
    if len(have) >= 2:
        a, b = have[-2], have[-1]
        r = us("%s/%d" % (bench, b)) / us("%s/%d" % (bench, a))
        print("registry: %s, %d -> %d (ratio)|%.1f|<= 12|%s" % (what, a, b, r, "yes" if r <= 12 else "NO"))
if "BM_OpenKey/200000" in med:
    t = us("BM_OpenKey/200000") / 1000
    cat = os.path.join(tmp, "reg_cat_ms")
    ref = " (%.0f x cat > /dev/null)" % (t / float(open(cat).read())) if os.path.exists(cat) else ""
    print("registry: setup's read of 200000 keys|%.1f ms%s|< 1000 ms|%s" % (t, ref, "yes" if t < 1000 else "NO"))
print("ParseRtf, help text|%.1f µs|info|-" % us("BM_ParseRtf"))
# The watch's strip charts: a second of 64 shown charts (add a sample to each, catch up,
# repaint) must stay a small share of a core, also with half an hour in view.
for w in (60, 1800):
    name = "BM_SecondOf64ShownCharts/%d" % w
    if name in med:
        ms = us(name) / 1000
        print("watch charts: a second of 64 shown charts, %d s in view|%.0f ms CPU|< 100 ms|%s"
              % (w, ms, "yes" if ms < 100 else "NO"))
print("ParseRtf + RenderRtf (TRichEdit::LoadRtf)|%.1f µs|info|-" % us("BM_ParseAndRenderRtf"))
EOF

# ---- the port test on its pty wire: eight ports against one, CPU and memory against duration
echo "== port test"
python3 bench/porttest_bench.py "$BIN" "$ROWS"

print_table
