#!/usr/bin/env bash
# `tessaryn connect codex` and `tessaryn disconnect codex` as a person runs them, on a large
# ~/.codex/config.toml (1 MiB: 14,000 small tables of profiles, comments and dotted keys) beside a
# one-line one, against a live agent (`tessaryn run` with the engine stand-in serving one model,
# Brennix unreachable) and no Codex program on PATH. Each round times both sizes in turn, from
# process start to exit, with the command's peak resident memory. Goals: the 1 MiB file connects
# and disconnects within 1.5x the one-line file's time (medians), and its commands' peak memory
# exceeds the one-line file's by at most 8x the file's size. Each disconnect must give back the
# file byte for byte.
#
#   bench/connect_large.sh [rounds]     (VURN_BENCH_AGENT picks another program, for a before/after)
#
# Ports come from VURN_BENCH_PORT (19091) on. Exits 1 when a figure misses its goal, 2 when
# something could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
bin=${VURN_BENCH_AGENT:-$build/app/tessaryn}
rounds=${1:-7}
bench_port_base=${VURN_BENCH_PORT:-19091}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs curl python3
[ -x "$bin" ] || cannot_measure "$bin is not built"
port=$(bench_port 0)
backend_port=$(bench_port 1)
servers_port=$((bench_port_base + 10))
root=$tmp/agent
home=$tmp/home
agent_root "$root" chat
# A context of its own, so that the agent offers the model to the apps without reading the model.
cat >"$root/state/desired.json" <<JSON
{"pipelines":[{"kind":"language_model","pipeline_id":"p1","model_name":"chat.gguf",
  "engine":{"n_ctx":32768},"serving":{"alias":"chat","origins":[]}}]}
JSON
mkdir -p "$home/.codex" "$home/.config"

export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share PATH=/usr/bin:/bin
export TESSARYN_ROOT=$root TESSARYN_SERVE_PORT=$port TESSARYN_API_BASE=http://127.0.0.1:9 \
  TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_ENGINE_BUILD=cpu \
  TESSARYN_LLM_BACKEND_PORT=$backend_port TESSARYN_LLAMA_SERVER_BASE_PORT=$servers_port
unset CODEX_HOME
"$bin" run >"$tmp/agent.out" 2>&1 &
pid=$!
pids+=("$pid")
served=""
for _ in $(seq 2000); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 2 -H 'Content-Type: application/json' \
    -d '{"model":"chat","messages":[{"role":"user","content":"hi"}]}' \
    "http://127.0.0.1:$port/v1/chat/completions" || true)
  if [ "$code" = 200 ]; then served=1; break; fi
  kill -0 "$pid" 2>/dev/null || cannot_measure "the agent ended (see its log)"
  sleep 0.01
done
[ -n "$served" ] || cannot_measure "the agent never served its model"

rc=0
python3 - "$bin" "$home/.codex/config.toml" "$rounds" <<'PY' || rc=$?
import os, statistics, subprocess, sys, time
bin, config, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])

def large(size):
    parts = ["# Codex configuration, with a profile for each project\n",
             "model = \"gpt-5\"\n", "approval_policy = \"on-request\"\n\n"]
    n, i = sum(map(len, parts)), 0
    while n < size:
        block = (f"[profiles.p{i}]  # project {i}\n"
                 f"model = \"model-{i}\"\n"
                 f"tools.web_search = {'true' if i % 2 else 'false'}\n\n")
        parts.append(block)
        n += len(block)
        i += 1
    return "".join(parts), i

texts = {"one line": ("model = \"gpt-5\"\n", 1)}
texts["1 MiB"] = large(1 << 20)

def run_rss(argv):
    """Wall time in ms and peak resident memory in KiB of one run."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = (time.perf_counter() - t0) * 1000
    err = p.stderr.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        print(f"could not measure: {' '.join(argv[1:])} failed: {err}", file=sys.stderr)
        sys.exit(2)
    return wall, usage.ru_maxrss

# The agent names its model as serving a moment after its first answer: a connect that works says so.
with open(config, "w") as f:
    f.write(texts["one line"][0])
for attempt in range(1000):
    if subprocess.run([bin, "connect", "codex"], capture_output=True).returncode == 0:
        break
    time.sleep(0.02)
else:
    print("could not measure: the agent never offered its model to Codex", file=sys.stderr)
    sys.exit(2)
run_rss([bin, "disconnect", "codex"])

figures = {(size, cmd): ([], []) for size in texts for cmd in ("connect", "disconnect")}
for _ in range(rounds):  # interleaved, so that the machine's moods fall on both sizes alike
    for size, (text, _) in texts.items():
        with open(config, "w") as f:
            f.write(text)
        for cmd in ("connect", "disconnect"):
            wall, rss = run_rss([bin, cmd, "codex"])
            figures[(size, cmd)][0].append(wall)
            figures[(size, cmd)][1].append(rss)
        with open(config) as f:
            if f.read() != text:
                print(f"could not measure: the disconnect did not give back the {size} file", file=sys.stderr)
                sys.exit(2)

for size, (text, tables) in texts.items():
    print(f"{size}: {len(text)} bytes, {tables} tables")
for (size, cmd), (walls, rss) in figures.items():
    print(f"{cmd:10s} {size:8s} median {statistics.median(walls):7.1f} ms  min {min(walls):7.1f} ms  "
          f"peak RSS {max(rss) / 1024:6.1f} MiB  ({len(walls)} rounds)")
missed = False
size_mib = len(texts["1 MiB"][0]) / (1 << 20)
for cmd in ("connect", "disconnect"):
    big, small = figures[("1 MiB", cmd)], figures[("one line", cmd)]
    ratio = statistics.median(big[0]) / statistics.median(small[0])
    extra = (max(big[1]) - max(small[1])) / 1024
    print(f"{cmd}: 1 MiB / one line {ratio:.2f}x (goal: within 1.5x); "
          f"memory beyond the one-line file's {extra:.1f} MiB = {extra / size_mib:.1f}x the file (goal: at most 8x)")
    if ratio > 1.5:
        print(f"below goal: {cmd} of the 1 MiB file takes {ratio:.2f}x the one-line file's time")
        missed = True
    if extra > 8 * size_mib:
        print(f"below goal: {cmd} of the 1 MiB file takes {extra / size_mib:.1f}x the file in memory")
        missed = True
sys.exit(1 if missed else 0)
PY
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
[ "$rc" = 0 ] || exit "$rc"
finish
