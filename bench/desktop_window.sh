#!/usr/bin/env bash
# The desktop's window timings on a display of their own (Xvfb): bench_desktop_window (first window
# of the process and a hidden one brought back), then `tessaryn run` on a fresh root until its
# setup window is shown, five times. Goals: 1 s, 100 ms and 2 s.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
. "$top/bench/xvfb.sh"

"$build/bench/bench_desktop_window"

echo "tessaryn run to the setup window shown, fresh root:"
for i in 1 2 3 4 5; do
  root="$work/root-$i"
  mkdir -p "$root/home"
  start=$(date +%s%N)
  HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" XDG_DATA_HOME="$root/home/.local/share" \
    TESSARYN_ROOT="$root" TESSARYN_LOG=debug TESSARYN_SERVE_PORT=$((20000 + RANDOM % 20000)) TESSARYN_LLM_BACKEND_PORT=$((20000 + RANDOM % 20000)) TESSARYN_LLAMA_SERVER_BASE_PORT=$((40000 + RANDOM % 20000)) TESSARYN_API_BASE=http://127.0.0.1:9 \
    TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 "$build/app/tessaryn" run 2>/dev/null &
  pid=$!
  until grep -q "window shown page=setup" "$root/logs/agent.log" 2>/dev/null; do sleep 0.005; done
  end=$(date +%s%N)
  kill -TERM $pid; wait $pid || true
  echo "  run $i: $(( (end - start) / 1000000 )) ms"
done
