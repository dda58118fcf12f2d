#!/usr/bin/env bash
# `tessaryn connect` and `tessaryn disconnect` of OpenCode and of Claude Code as a person runs them,
# on an app file whose one object holds 12,500, 25,000, 50,000 and 100,000 members (opencode.json's
# "agent", settings.json's "env": about 1.3 MB at 100k), against a live agent (`tessaryn run` with
# the engine stand-in serving one model, Brennix unreachable). Each round times every size in
# turn, from process start to exit. Goals: the settings editor is linear in the members: 100k
# members take at most 10x the time of 12.5k (8x is linear) for each command, and a connect of
# 100k members takes about 1 s (at most 2 s). Each disconnect must give back the file byte for byte.
#
#   bench/connect_members.sh [rounds]     (VURN_BENCH_AGENT picks another program, for a before/after)
#
# Ports come from VURN_BENCH_PORT (19131) on. Exits 1 when a figure misses its goal, 2 when
# something could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
bin=${VURN_BENCH_AGENT:-$build/app/tessaryn}
rounds=${1:-3}
bench_port_base=${VURN_BENCH_PORT:-19131}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs curl python3
[ -x "$bin" ] || cannot_measure "$bin is not built"
port=$(bench_port 0)
gateway_port=$(bench_port 1)
backend_port=$(bench_port 2)
servers_port=$((bench_port_base + 10))
root=$tmp/agent
home=$tmp/home
agent_root "$root" chat
# A context of its own, so that the agent offers the model to the apps without reading the model.
cat >"$root/state/desired.json" <<JSON
{"pipelines":[{"kind":"language_model","pipeline_id":"p1","model_name":"chat.gguf",
  "engine":{"n_ctx":32768},"serving":{"alias":"chat","origins":[]}}]}
JSON
mkdir -p "$home/.config/opencode" "$home/.claude" "$tmp/bin"
# The apps' programs, as little as connect asks of them.
printf '#!/bin/sh\necho "opencode v1.4.2"\n' >"$tmp/bin/opencode"
printf '#!/bin/sh\necho "[]"\n' >"$tmp/bin/claude"
chmod 755 "$tmp/bin/opencode" "$tmp/bin/claude"

export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share PATH=$tmp/bin:/usr/bin:/bin
export TESSARYN_ROOT=$root TESSARYN_SERVE_PORT=$port TESSARYN_CLAUDE_GATEWAY_PORT=$gateway_port \
  TESSARYN_API_BASE=http://127.0.0.1:9 TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_ENGINE_BUILD=cpu \
  TESSARYN_LLM_BACKEND_PORT=$backend_port TESSARYN_LLAMA_SERVER_BASE_PORT=$servers_port
unset CODEX_HOME CLAUDE_CONFIG_DIR
"$bin" run >"$tmp/agent.out" 2>&1 &
pid=$!
pids+=("$pid")
await_first_completion "$port" "$pid" chat "$root" 2000

rc=0
python3 - "$bin" "$home" "$rounds" <<'PY' || rc=$?
import os, statistics, subprocess, sys, time
bin, home, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
apps = {"opencode": (os.path.join(home, ".config/opencode/opencode.json"), "agent"),
        "claude": (os.path.join(home, ".claude/settings.json"), "env")}
sizes = [12500, 25000, 50000, 100000]

def text(member, n):
    items = ",\n".join(f'    "a{i}": "{i}"' for i in range(n))
    return '{\n  "theme": "dark",\n  "%s": {\n%s\n  }\n}\n' % (member, items)

def run(argv):
    t0 = time.perf_counter()
    p = subprocess.run(argv, capture_output=True)
    if p.returncode != 0:
        print(f"could not measure: {' '.join(argv[1:])} failed: {p.stderr.decode(errors='replace')}",
              file=sys.stderr)
        sys.exit(2)
    return (time.perf_counter() - t0) * 1000

# The agent names its model as serving a moment after its first answer: a connect that works says so.
for app, (path, _) in apps.items():
    with open(path, "w") as f:
        f.write("{}\n")
    for attempt in range(1000):
        if subprocess.run([bin, "connect", app], capture_output=True).returncode == 0:
            break
        time.sleep(0.02)
    else:
        print(f"could not measure: the agent never offered its model to {app}", file=sys.stderr)
        sys.exit(2)
    run([bin, "disconnect", app])

texts = {(app, n): text(member, n) for app, (_, member) in apps.items() for n in sizes}
figures = {(app, n, cmd): [] for app in apps for n in sizes for cmd in ("connect", "disconnect")}
for _ in range(rounds):  # interleaved, so that the machine's moods fall on every size alike
    for app, (path, _) in apps.items():
        for n in sizes:
            with open(path, "w") as f:
                f.write(texts[(app, n)])
            for cmd in ("connect", "disconnect"):
                figures[(app, n, cmd)].append(run([bin, cmd, app]))
            with open(path) as f:
                if f.read() != texts[(app, n)]:
                    print(f"could not measure: the disconnect did not give back {app}'s file of {n}",
                          file=sys.stderr)
                    sys.exit(2)

missed = False
for app in apps:
    for cmd in ("connect", "disconnect"):
        medians = [statistics.median(figures[(app, n, cmd)]) for n in sizes]
        line = "  ".join(f"{n / 1000:>5g}k {m:8.1f} ms" for n, m in zip(sizes, medians))
        growth = medians[-1] / medians[0]
        print(f"{cmd:10s} {app:8s} {line}   100k / 12.5k {growth:.1f}x (linear: 8x; goal: at most 10x)")
        if growth > 10:
            print(f"below goal: {cmd} {app} grows {growth:.1f}x from 12.5k to 100k members")
            missed = True
        if cmd == "connect" and medians[-1] > 2000:
            print(f"below goal: connect {app} of 100k members takes {medians[-1]:.0f} ms")
            missed = True
print(f"({rounds} rounds; medians)")
sys.exit(1 if missed else 0)
PY
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
[ "$rc" = 0 ] || exit "$rc"
finish
