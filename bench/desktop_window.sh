#!/usr/bin/env bash
# The desktop's window timings on a display of their own (Xvfb): bench_desktop_window (first window
# of the process and a hidden one brought back), then `tessaryn run` on a fresh root until its
# setup window is shown, five times. Goals: 1 s, 100 ms (the mean of its 20) and 2 s (the median
# of the five). Ports come from a fixed range from VURN_BENCH_PORT (19021) on. Exits 1 when a
# figure misses its goal, 2 when something could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
port_base=${VURN_BENCH_PORT:-19021}
. "$top/bench/xvfb.sh"
cannot_measure() {
  echo "could not measure: $*" >&2
  exit 2
}
trap 'echo "could not measure: a command failed (line $LINENO)" >&2; exit 2' ERR
[ -x "$build/bench/bench_desktop_window" ] || cannot_measure "$build/bench/bench_desktop_window is not built"
[ -x "$build/app/tessaryn" ] || cannot_measure "$build/app/tessaryn is not built"
for p in 0 1; do
  if (echo >"/dev/tcp/127.0.0.1/$((port_base + p))") 2>/dev/null; then cannot_measure "port $((port_base + p)) is taken"; fi
done

"$build/bench/bench_desktop_window" --benchmark_out="$work/window.json" --benchmark_out_format=json ||
  cannot_measure "bench_desktop_window ended with $?"

echo "tessaryn run to the setup window shown, fresh root:"
for i in 1 2 3 4 5; do
  root="$work/root-$i"
  mkdir -p "$root/home"
  start=$(date +%s%N)
  HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" XDG_DATA_HOME="$root/home/.local/share" \
    TESSARYN_ROOT="$root" TESSARYN_LOG=debug TESSARYN_SERVE_PORT=$port_base \
    TESSARYN_LLM_BACKEND_PORT=$((port_base + 1)) TESSARYN_LLAMA_SERVER_BASE_PORT=$((port_base + 10)) \
    TESSARYN_API_BASE=http://127.0.0.1:9 TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 "$build/app/tessaryn" run 2>/dev/null &
  pid=$!
  shown=0
  for _ in $(seq 6000); do  # 30 s
    if grep -q "window shown page=setup" "$root/logs/agent.log" 2>/dev/null; then shown=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  end=$(date +%s%N)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  [ "$shown" = 1 ] || cannot_measure "run $i never showed its setup window (see $root/logs)"
  echo "  run $i: $(((end - start) / 1000000)) ms"
  echo $(((end - start) / 1000000)) >>"$work/runs"
done

rc=0
python3 - "$work/window.json" "$work/runs" <<'PY' || rc=$?
import json, statistics, sys
rows = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
runs = [float(l) for l in open(sys.argv[2])]
figures = []
for name, goal in (("BM_FirstWindowShown", 1000), ("BM_HiddenWindowBack", 100)):
    b = rows.get(name)
    if b is None or b.get("error_occurred"):
        print(f"could not measure: {name}: {b.get('error_message', 'no row') if b else 'no row'}", file=sys.stderr)
        sys.exit(2)
    figures.append((name, b["real_time"], goal))
figures.append(("tessaryn run to the setup window (median)", statistics.median(runs), 2000))
missed = False
for name, ms, goal in figures:
    print(f"{name:44s} {ms:8.1f} ms (goal: at most {goal} ms)")
    if ms > goal:
        print(f"below goal: {name} is {ms:.1f} ms (goal: at most {goal} ms)")
        missed = True
sys.exit(1 if missed else 0)
PY
exit "$rc"
