#!/usr/bin/env bash
# `tessaryn run` with the engine stand-ins serving one model, killed with SIGKILL once a chat was
# answered: how long until the model-swapping proxy and its model server are gone, each round with
# an agent of its own. Goal: every round's engines gone within 1 s of the kill (the parent-death
# signal the agent starts its engines with).
#
#   bench/killed_agent.sh [rounds]     (VURN_BENCH_AGENT picks another program, for a before/after)
#
# Ports come from VURN_BENCH_PORT (19201) on. Exits 1 when a figure misses its goal, 2 when
# something could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
bin=${VURN_BENCH_AGENT:-$build/app/tessaryn}
rounds=${1:-10}
bench_port_base=${VURN_BENCH_PORT:-19201}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs curl python3 pgrep
[ -x "$bin" ] || cannot_measure "$bin is not built"
port=$(bench_port 0)
backend_port=$(bench_port 1)
servers_port=$((bench_port_base + 10))
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share
export TESSARYN_SERVE_PORT=$port TESSARYN_API_BASE=http://127.0.0.1:9 TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 \
  TESSARYN_ENGINE_BUILD=cpu TESSARYN_LLM_BACKEND_PORT=$backend_port TESSARYN_LLAMA_SERVER_BASE_PORT=$servers_port
: >"$tmp/figures"
for round in $(seq "$rounds"); do
  root=$tmp/agent$round
  agent_root "$root" chat
  TESSARYN_ROOT=$root "$bin" run >"$tmp/agent$round.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  await_first_completion "$port" "$pid" chat "$root" 2000
  engines=$(pgrep -f "^$root/engines/" | tr '\n' ' ')
  [ -n "$engines" ] || cannot_measure "no engine of the agent runs"
  # shellcheck disable=SC2086
  python3 - "$pid" $engines >>"$tmp/figures" <<'PY'
import os, signal, sys, time
pid, engines = int(sys.argv[1]), [int(p) for p in sys.argv[2:]]
def alive(p):
    try:
        with open(f"/proc/{p}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False
t0 = time.perf_counter()
os.kill(pid, signal.SIGKILL)
while any(alive(p) for p in engines) and time.perf_counter() - t0 < 10:
    time.sleep(0.001)
left = [p for p in engines if alive(p)]
for p in left:
    os.kill(p, signal.SIGKILL)
print(f"{1000 * (time.perf_counter() - t0):.1f} {len(left)}")
PY
  { wait "$pid"; } 2>/dev/null || true
done
rc=0
python3 - "$tmp/figures" <<'PY' || rc=$?
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
ms = sorted(float(r[0]) for r in rows)
left = sum(int(r[1]) for r in rows)
print(f"engines gone after the SIGKILL: median {statistics.median(ms):.1f} ms, most {ms[-1]:.1f} ms "
      f"({len(ms)} rounds; goal: within 1000 ms); engines still running after 10 s: {left}")
sys.exit(1 if ms[-1] > 1000 or left else 0)
PY
[ "$rc" = 0 ] || exit "$rc"
finish
