#!/usr/bin/env bash
# `tessaryn status --json` from process start to exit (goal under 30 ms each): answered by a live
# agent (`tessaryn run` on a temporary root, its engines not installed and Brennix unreachable),
# and with no agent at all (the not-running line). Beside them, in the same run and timed the
# same way, `tessaryn --version`: the cost of starting the program at all.
# Usage: bench/status_cli.sh [runs]
# Exits 1 when a median misses its goal, 2 when something could not be measured.
set -euo pipefail
trap 'echo "could not measure: a command failed (line $LINENO)" >&2; exit 2' ERR
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
bin=$build/app/tessaryn
runs=${1:-200}
live=$(mktemp -d /tmp/vurn-bench-status.XXXXXX)
idle=$(mktemp -d /tmp/vurn-bench-status.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$live" "$idle"' EXIT

TESSARYN_ROOT=$live TESSARYN_SERVE_PORT=$port TESSARYN_API_BASE=http://127.0.0.1:9 \
  TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 "$bin" run &
pid=$!
for _ in $(seq 500); do
  if "$bin" --root "$live" status --json 2>/dev/null | grep -q '"running": true'; then break; fi
  sleep 0.02
done
"$bin" --root "$live" status --json | grep -q '"running": true' || { echo "could not measure: the agent did not answer" >&2; exit 2; }

rc=0
python3 - "$bin" "$live" "$idle" "$runs" <<'PY' || rc=$?
import statistics, subprocess, sys, time
bin, live, idle, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
cases = [
    ("status --json, live agent", [bin, "--root", live, "status", "--json"]),
    ("status --json, no agent", [bin, "--root", idle, "status", "--json"]),
    ("--version (program start)", [bin, "--version"]),
]
times = {name: [] for name, _ in cases}
try:
    for _ in range(runs):  # interleaved, so that the machine's moods fall on every case alike
        for name, argv in cases:
            t0 = time.perf_counter()
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            times[name].append((time.perf_counter() - t0) * 1000)
except subprocess.CalledProcessError as e:
    print(f"could not measure: {e}", file=sys.stderr)
    sys.exit(2)
missed = False
for name, _ in cases:
    t = sorted(times[name])
    print(f"{name:28s} median {statistics.median(t):6.2f} ms  p95 {t[int(len(t) * 0.95) - 1]:6.2f} ms  "
          f"mean {statistics.fmean(t):6.2f} ms  ({runs} runs)")
    if name.startswith("status") and statistics.median(t) >= 30:
        print(f"below goal: {name} median {statistics.median(t):.2f} ms (goal: under 30 ms)")
        missed = True
print("goal: status --json under 30 ms (median)")
sys.exit(1 if missed else 0)
PY
exit "$rc"
