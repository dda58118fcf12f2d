#!/usr/bin/env bash
# The agent's start and idle cost. First with an installed engine (the test stand-in, serving one
# deployed model) and the artifact store unreachable (no session, so Brennix is not reached
# either): the time from `tessaryn run` to its first /healthz answer (goal under 0.5 s), to its
# engine answering and to its first completion through the engine, then its resident memory (goal
# under 30 MiB; the engine's own processes are reported beside it). Then an idle `tessaryn run` on
# an empty data root with no Brennix: its CPU share over the sitting (goal 0.02 % at most), and,
# as figures the machine's load does not change, its system calls and its threads' wake-ups (the
# voluntary context switches of every thread) per minute.
#
# With --apps, the agent serving one model stays up after its start and sits idle twice: as it
# is, then with Codex, OpenCode and Claude Code connected by `tessaryn connect` (small stand-in
# programs on the PATH of a home of its own answer what connect asks); both sittings give its CPU
# share and its read and write calls a minute, and the one with the apps has the goals of the idle
# agent (0.02 % at most, no writes). Then the served models change (`models stop` and `serve`),
# so that the agent writes Codex's catalog again from Codex's own list (the stand-in's is as large
# as the real one's): its anonymous memory after that is to be what it was before (goal: at most
# 512 KiB more). The empty-root sitting follows as without it.
#
#   bench/agent_idle.sh [--apps] [seconds]
#
# Ports come from a fixed range from VURN_BENCH_PORT (18991) on; VURN_BENCH_AGENT picks the agent
# (this build's by default); VURN_BENCH_CPUS the cores it runs on. The system calls are counted
# with strace in a second sitting of the same length after the CPU one (strace slows what it
# traces), skipped when strace is missing. Exits 1 when a figure misses its goal, 2 when something
# could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
bin=${VURN_BENCH_AGENT:-$build/app/tessaryn}
apps=0
if [ "${1:-}" = --apps ]; then
  apps=1
  shift
fi
secs=${1:-60}
bench_port_base=${VURN_BENCH_PORT:-18991}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs curl taskset
[ -x "$bin" ] || cannot_measure "$bin is not built"
port=$(bench_port 0)
backend_port=$(bench_port 1)
servers_port=$((bench_port_base + 10))
# The Claude gateway's port too: the default's may be another agent's on this machine.
gateway_port=$(bench_port 20)
take_cpus "$(cpu_count)"; agent_cpus=$taken
root=$tmp/agent

agent_root "$root" chat

# The apps' stand-ins, in the home the agent and the connect command share: `claude agents --json`
# lists no sessions, `codex debug models --bundled` prints Codex's own models and `-c` accepts
# the catalogue, `opencode --version` answers.
mkdir -p "$root/home/bin" "$root/home/.claude" "$root/home/.codex" "$root/home/.config/opencode"
printf '#!/bin/sh\necho "[]"\n' >"$root/home/bin/claude"
# Codex's own list is as large as the real one's, about a megabyte: two dozen models, each with
# some 40 KB of instructions and its reasoning levels.
awk 'BEGIN {
  line = "You are a coding agent. Keep \\\"answers\\\" short; say what you changed.\\n"
  text = ""
  while (length(text) < 40000) text = text line
  printf "{\"models\": ["
  for (i = 0; i < 24; i++) {
    if (i) printf ","
    printf "{\"slug\": \"gpt-5.%d\", \"display_name\": \"GPT-5.%d\", \"description\": \"A model.\",", i, i
    printf " \"visibility\": \"list\", \"priority\": %d, \"supported_in_api\": true,", i
    printf " \"supported_reasoning_levels\": [{\"effort\": \"low\", \"description\": \"Quick\"},"
    printf " {\"effort\": \"medium\", \"description\": \"Balanced\"}, {\"effort\": \"high\", \"description\": \"Deep\"}],"
    printf " \"base_instructions\": \"%s\", \"experimental_supported_tools\": []}", text
  }
  printf "]}\n"
}' >"$root/home/codex.bundled"
cat >"$root/home/bin/codex" <<'SH'
#!/bin/sh
mkdir -p "${CODEX_HOME:-$HOME/.codex}/tmp/arg0-linux"
case "$1 $2 $3" in
  "debug models --bundled") echo "$1 $2 $3" >>"$HOME/codex.bundled.calls"; cat "$HOME/codex.bundled" ;;
  "debug models -c") ;;
  *) exit 2 ;;
esac
SH
printf '#!/bin/sh\necho "opencode v1.4.2"\n' >"$root/home/bin/opencode"
chmod +x "$root/home/bin/claude" "$root/home/bin/codex" "$root/home/bin/opencode"
home_env=(HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" XDG_DATA_HOME="$root/home/.local/share"
  PATH="$root/home/bin:$PATH" TESSARYN_ROOT="$root" TESSARYN_SERVE_PORT="$port"
  TESSARYN_CLAUDE_GATEWAY_PORT="$gateway_port")

# CPU time in nanoseconds, every thread's, from the scheduler's own count: the clock-tick figures
# of /proc/<pid>/stat charge a whole tick to whoever runs when it strikes, too coarse for an agent
# that runs a few milliseconds a minute.
cpu() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%d\n", n }'; }
# The agent's anonymous resident memory, in KiB: what it took for itself, without its program's
# and libraries' pages.
anon_kib() { awk '/^RssAnon/ { print $2 }' "/proc/$pid/status"; }
# Every thread's voluntary switches: each is the thread going to sleep after a wake-up.
wakeups() { cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'; }
# The calls of one kind in an strace summary.
calls_named() {  # summary names...
  local f=$1
  shift
  awk -v names=" $* " '$NF != "total" && $NF != "syscall" && index(names, " " $NF " ") { n += $4 } END { print n + 0 }' "$f"
}
# One idle sitting of the running agent: its CPU share over `secs`, then its read and write calls
# (strace) over as long; says them under `what` and sets sit_cpu, sit_reads and sit_writes.
idle_sitting() {  # what
  local c0 c1 w0 w1 ms calls
  c0=$(cpu)
  w0=$(date +%s%N)
  sleep "$secs"
  c1=$(cpu)
  w1=$(date +%s%N)
  ms=$(((w1 - w0) / 1000000))
  sit_cpu=$(awk -v c="$((c1 - c0))" -v w="$ms" 'BEGIN { printf "%.4f", 100 * (c / 1e6) / w }')
  calls=$(count_syscalls "$tmp/sitting" "$pid" -- sleep "$secs")
  per_min() { awk -v c="$1" -v s="$secs" 'BEGIN { printf "%.0f", c * 60 / s }'; }
  sit_reads=$(per_min "$(calls_named "$tmp/sitting.strace" read pread64 readv preadv preadv2)")
  sit_writes=$(per_min "$(calls_named "$tmp/sitting.strace" write pwrite64 writev pwritev pwritev2)")
  echo "$1: CPU $sit_cpu %; a minute: $(per_min "$calls") system calls, $sit_reads reads, $sit_writes writes," \
    "$(per_min "$(calls_named "$tmp/sitting.strace" openat open)") opens," \
    "$(per_min "$(calls_named "$tmp/sitting.strace" statx newfstatat stat lstat fstat)") stats"
}

ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
t0=$(date +%s%N)
# A home of its own: the agent refreshes the user's service files at start.
env "${home_env[@]}" \
  TESSARYN_API_BASE=http://127.0.0.1:9 TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_ENGINE_BUILD=cpu \
  TESSARYN_LLM_BACKEND_PORT=$backend_port TESSARYN_LLAMA_SERVER_BASE_PORT=$servers_port \
  taskset -c "$agent_cpus" "$bin" run >/dev/null 2>&1 &
pid=$!
pids+=("$pid")
healthz=""
engine=""
for _ in $(seq 4000); do
  if [ -z "$healthz" ] && curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/healthz"; then healthz=$(ms_since "$t0"); fi
  # llama-swap answers (401 without the agent's key) once it listens.
  if [ -z "$engine" ] && curl -s -o /dev/null -m 1 "http://127.0.0.1:$backend_port/running"; then engine=$(ms_since "$t0"); fi
  [ -n "$healthz" ] && [ -n "$engine" ] && break
  kill -0 "$pid" 2>/dev/null || cannot_measure "the agent ended (see its log)"
  sleep 0.005
done
[ -n "$healthz" ] || cannot_measure "the agent never answered /healthz"
[ -n "$engine" ] || cannot_measure "the agent's engine never answered (see $root/logs)"
completion=""
for _ in $(seq 2000); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 2 -H 'Content-Type: application/json' \
    -d '{"model":"chat","messages":[{"role":"user","content":"hi"}]}' \
    "http://127.0.0.1:$port/v1/chat/completions" || true)
  if [ "$code" = 200 ]; then completion=$(ms_since "$t0"); break; fi
  sleep 0.005
done
[ -n "$completion" ] || cannot_measure "no completion through the agent"
echo "start to /healthz: $healthz ms; to the engine answering: $engine ms; to the first completion: $completion ms"

sleep 1  # settle
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
rss_mib=$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }')
engine_rss=0
for p in $(pgrep -f "^$root/engines/" || true); do
  engine_rss=$((engine_rss + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
done
echo "serving one model: RSS $rss_mib MiB; engine stand-in processes: RSS $(awk -v r="$engine_rss" 'BEGIN { printf "%.1f", r / 1024 }') MiB"
if [ "$apps" = 1 ]; then
  command -v strace >/dev/null || cannot_measure "strace is not installed (scripts/deps installs it)"
  sleep 12  # settle: past the first rounds after start
  idle_sitting "serving one model, idle, no app connected"
  for app in codex opencode claude; do
    env "${home_env[@]}" "$bin" connect "$app" >"$tmp/connect-$app" 2>&1 ||
      cannot_measure "connect $app failed: $(tail -n 1 "$tmp/connect-$app")"
  done
  sleep 12  # settle: past the rounds that follow the connects
  idle_sitting "serving one model, idle, Codex, OpenCode and Claude Code connected"
  apps_cpu=$sit_cpu
  apps_writes=$sit_writes
  # The served models change: the agent writes Codex's catalog again from Codex's own list, and
  # what that took is to go back once it is written.
  catalog=$root/home/.codex/tessaryn-models.json
  [ -f "$catalog" ] || cannot_measure "connect codex wrote no catalog"
  catalog_bytes=$(sha256sum <"$catalog")
  lists_read() { cat "$root/home/codex.bundled.calls" 2>/dev/null | wc -l; }
  lists_before=$(lists_read)
  anon_before=$(anon_kib)
  env "${home_env[@]}" "$bin" models stop chat >"$tmp/models-stop" 2>&1 ||
    cannot_measure "models stop failed: $(tail -n 1 "$tmp/models-stop")"
  sleep 12  # settle: past the rounds that see nothing served
  env "${home_env[@]}" "$bin" models serve chat >"$tmp/models-serve" 2>&1 ||
    cannot_measure "models serve failed: $(tail -n 1 "$tmp/models-serve")"
  sleep 12  # settle: past the rounds that rewrite the apps' files
  anon_after=$(anon_kib)
  # Built again from Codex's list; with the same model served again, the same bytes (which the
  # agent then leaves in place).
  [ "$(lists_read)" -gt "$lists_before" ] || cannot_measure "the agent didn't read Codex's list again (see $root/logs)"
  [ -f "$catalog" ] && [ "$(sha256sum <"$catalog")" = "$catalog_bytes" ] ||
    cannot_measure "Codex's catalog is not what it was with the same model served"
  grown_kib=$((anon_after - anon_before))
  echo "anonymous memory before the served models changed: $anon_before KiB; after Codex's catalog" \
    "($(($(stat -c %s "$catalog") / 1024)) KiB, from a list of $(($(stat -c %s "$root/home/codex.bundled") / 1024)) KiB," \
    "read $(($(lists_read) - lists_before)) times) was built again: $anon_after KiB ($grown_kib KiB more)"
fi
# Stopped before the idle sitting: its engines stop with it.
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true

# The idle agent: an empty data root, nothing installed, no session.
idle_root=$tmp/idle
mkdir -p "$idle_root"
HOME=$idle_root/home XDG_CONFIG_HOME=$idle_root/home/.config XDG_DATA_HOME=$idle_root/home/.local/share \
TESSARYN_ROOT=$idle_root/data TESSARYN_SERVE_PORT=$port TESSARYN_API_BASE=http://127.0.0.1:9 \
  TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_LLM_BACKEND_PORT=$backend_port \
  TESSARYN_LLAMA_SERVER_BASE_PORT=$servers_port TESSARYN_CLAUDE_GATEWAY_PORT=$gateway_port \
  taskset -c "$agent_cpus" "$bin" run >/dev/null 2>&1 &
pid=$!
pids+=("$pid")
for _ in $(seq 2000); do
  curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/healthz" && break
  kill -0 "$pid" 2>/dev/null || cannot_measure "the idle agent ended (see $idle_root/data/logs)"
  sleep 0.005
done
curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/healthz" || cannot_measure "the idle agent never answered /healthz"

sleep 12  # settle: past the first rounds after start
c0=$(cpu)
k0=$(wakeups)
w0=$(date +%s%N)
sleep "$secs"
c1=$(cpu)
k1=$(wakeups)
w1=$(date +%s%N)
ms=$(((w1 - w0) / 1000000))
cpu_pct=$(awk -v c="$((c1 - c0))" -v w="$ms" 'BEGIN { printf "%.3f", 100 * (c / 1e6) / w }')
wakeups_per_min=$(awk -v k="$((k1 - k0))" -v w="$ms" 'BEGIN { printf "%.0f", k * 60000 / w }')
echo "idle over $secs s (empty root, no Brennix): CPU $cpu_pct %, $wakeups_per_min wake-ups a minute"
if command -v strace >/dev/null; then
  calls=$(count_syscalls "$tmp/idle" "$pid" -- sleep "$secs")
  awk -v c="$calls" -v s="$secs" 'BEGIN { printf "idle system calls: %.0f a minute\n", c * 60 / s }'
fi
check_goal "$healthz" at_most 500 "start to /healthz (ms)"
check_goal "$rss_mib" at_most 30 "RSS serving one model (MiB)"
check_goal "$cpu_pct" at_most 0.02 "idle CPU (%)"
if [ "$apps" = 1 ]; then
  check_goal "$apps_cpu" at_most 0.02 "idle CPU with three apps connected (%)"
  check_goal "$apps_writes" at_most 0 "idle writes a minute with three apps connected"
  check_goal "$grown_kib" at_most 512 "anonymous memory kept after the catalog is written again (KiB)"
fi
echo "goals: start to /healthz <= 500 ms; RSS serving one model <= 30 MiB; idle CPU <= 0.02 %"
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
finish
