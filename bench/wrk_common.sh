# Shared pieces of the benchmark scripts (sourced, not run): a temporary folder and the servers'
# process ids cleaned up on exit, the exit codes, the cores each side runs on, wrk's figures,
# servers' CPU time and system calls, medians over rounds, and nginx's configuration.
#
# Exit codes of every benchmark script: 0 when every figure meets its goal, 1 when one is below
# its goal, 2 when the script could not measure (a tool or server missing, a server that did not
# come up or answered errors, a figure that cannot be computed).

tmp=$(mktemp -d)
pids=()
below_goal=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# Stopped from outside: the servers go with it, and nothing was measured.
trap 'exit 2' TERM INT
# A command that fails unexpectedly means nothing was measured (said once, also when the failure
# was cannot_measure's in a subshell).
trap '[ -e "$tmp/said" ] || echo "could not measure: a command failed (line $LINENO)" >&2; exit 2' ERR

cannot_measure() {
  echo "could not measure: $*" >&2
  touch "$tmp/said"
  exit 2
}

needs() {  # programs...
  local p
  for p in "$@"; do command -v "$p" >/dev/null || cannot_measure "$p is not installed (scripts/deps installs it)"; done
}

# Waits up to 10 s until something answers HTTP on 127.0.0.1:port (any status).
wait_listening() {  # port what
  local i
  for i in $(seq 1000); do
    curl -s -o /dev/null -m 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.01
  done
  cannot_measure "$2 did not come up on port $1"
}

# A port for a server of the benchmark: from a fixed range of its own (VURN_BENCH_PORT, as the
# other benchmarks), refused when something already listens there.
bench_port() {  # offset
  local port=$((bench_port_base + $1))
  if (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then cannot_measure "port $port is taken"; fi
  echo "$port"
}

# The cores the benchmark may use: VURN_BENCH_CPUS ("0-2", "4,6,7") when set, else every core.
# take_cpus hands them out in order: take_cpus N sets `taken` to the next N (as taskset wants
# them, "4,6"); the last one asked for gets what is left when there are fewer.
bench_cpus=()
while read -r c; do bench_cpus+=("$c"); done < <(
  spec=${VURN_BENCH_CPUS:-0-$(($(nproc) - 1))}
  IFS=, read -ra parts <<<"$spec"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done)
next_cpu=0
take_cpus() {  # count
  local n=$1 i list=""
  if [ $((next_cpu + n)) -gt ${#bench_cpus[@]} ]; then n=$((${#bench_cpus[@]} - next_cpu)); fi
  if [ "$n" -le 0 ]; then
    # Fewer cores than sides: this side shares the last core.
    taken=${bench_cpus[${#bench_cpus[@]} - 1]}
    return
  fi
  for ((i = 0; i < n; i++)); do list+="${list:+,}${bench_cpus[next_cpu + i]}"; done
  next_cpu=$((next_cpu + n))
  taken=$list
}
cpu_count() { echo "${#bench_cpus[@]}"; }

# Latency in microseconds from wrk's "123.45us" / "1.20ms" / "2.00s".
to_us() {
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) f = 1; else if (v ~ /ms$/) f = 1000; else if (v ~ /s$/) f = 1000000; else f = 1; printf "%.1f", n * f }'
}

# "req/s p50-us p99-us requests" of one wrk report (run with --latency); cannot measure when wrk
# saw errors or no request was answered.
wrk_figures() {  # report what
  local out=$1 reqs
  if grep -q "Non-2xx" <<<"$out"; then echo "$out" >&2; cannot_measure "$2 answered errors"; fi
  if grep -q "Socket errors" <<<"$out"; then echo "$out" >&2; cannot_measure "$2: wrk saw socket errors"; fi
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  if [ -z "$reqs" ] || [ "$reqs" -eq 0 ]; then echo "$out" >&2; cannot_measure "$2 answered no request"; fi
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(to_us "$(awk '$1=="50%" {print $2}' <<<"$out")")" \
    "$(to_us "$(awk '$1=="99%" {print $2}' <<<"$out")")" "$reqs"
}

# CPU time (user + system, in clock ticks) of processes' threads: each pid given, and with
# --children also their child processes.
cpu_ticks() {  # [--children] pid...
  local total=0 p with_children=0
  if [ "$1" = --children ]; then with_children=1; shift; fi
  local all=("$@")
  if [ $with_children = 1 ]; then
    for p in "$@"; do all+=($(pgrep -P "$p" || true)); done
  fi
  for p in "${all[@]}"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

# System calls of the processes (every thread: strace -f attaches them all) while a command runs,
# from strace's summary; the command's output goes to PREFIX.out. strace now and then ends on the
# TERM without writing its summary (seen while a busy process's threads were still being
# attached): the sitting is taken again, and a third one without a summary is no figure.
count_syscalls() {  # prefix pids... -- command...
  local prefix=$1 traced=() tracer try
  shift
  while [ "$1" != -- ]; do
    traced+=(-p "$1")
    shift
  done
  shift
  for try in 1 2 3; do
    strace -c -f -q -o "$prefix.strace" "${traced[@]}" &
    tracer=$!
    sleep 0.5  # attached
    "$@" >"$prefix.out"
    kill -TERM "$tracer"  # it detaches and writes its summary (an interrupt would be ignored here)
    wait "$tracer" 2>/dev/null || true
    if awk '$NF == "total" { found = 1; print $4 } END { exit !found }' "$prefix.strace"; then return; fi
  done
  echo "could not measure: strace wrote no summary in $try sittings ($prefix)" >&2
  touch "$tmp/unmeasured"
  echo 0
}

# The median of one column over the rounds' lines of a results file.
median() {  # file column
  sort -g -k"$2","$2" "$1" | awk -v k="$2" '{ v[n++] = $k } END {
    if (n == 0) { print "nan"; exit }
    if (n % 2) printf "%.1f", v[(n - 1) / 2]; else printf "%.1f", (v[n / 2 - 1] + v[n / 2]) / 2 }'
}

# a / b with two decimals. When b is not above 0 the figure cannot be computed: "none", said on
# standard error, and the script ends with 2 once it has given the rest of its table.
ratio() {  # a b what
  awk -v a="$1" -v b="$2" 'BEGIN { if (!(b > 0) || a != a + 0) exit 1; printf "%.2f", a / b }' || {
    echo "could not measure: no ratio for $3 ($1 against $2)" >&2
    touch "$tmp/unmeasured"
    echo none
  }
}

# Notes a figure against its goal: "at_least" or "at_most" (a figure that is "none" has been
# noted as not measured already).
check_goal() {  # value at_least|at_most goal what
  [ "$1" = none ] && return 0
  if ! awk -v v="$1" -v g="$3" -v k="$2" 'BEGIN { exit !(k == "at_least" ? v >= g : v <= g) }'; then
    echo "below goal: $4 is $1 (goal: ${2/_/ } $3)"
    below_goal=1
  fi
}

# The exit code: 2 when a figure could not be computed, else 1 when one missed its goal.
finish() {
  if [ -e "$tmp/unmeasured" ]; then exit 2; fi
  if [ "$below_goal" = 1 ]; then exit 1; fi
  exit 0
}

# A data root for `tessaryn run` with the engine build installed (the test stand-in as llama-swap
# and llama-server, with the checksum and build markers beside them) and one deployed model served
# under `alias`; no session, so Brennix is not reached.
# wrk's scripts for a chat completion asking for `model`: $tmp/whole.lua and, streamed,
# $tmp/stream.lua.
write_chat_scripts() {  # model
  local kind flag body
  for kind in whole stream; do
    flag=false
    [ "$kind" = stream ] && flag=true
    body='{"model":"'$1'","messages":[{"role":"user","content":"Write a haiku about the sea."}],"stream":'$flag'}'
    printf 'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = %s\n' "'$body'" \
      >"$tmp/$kind.lua"
  done
}

agent_root() {  # folder alias
  local root=$1 d
  local fake=$build/tests/vurn_fake_engine
  [ -x "$fake" ] || cannot_measure "$fake is not built"
  mkdir -p "$root/engines/llm/llama" "$root/models" "$root/state" "$root/logs"
  for d in "$root/engines/llm" "$root/engines/llm/llama"; do
    echo 00 >"$d/.artifact-sha256"
    echo linux-x64-cpu >"$d/.artifact-build"
  done
  cp "$fake" "$root/engines/llm/llama-swap"
  cp "$fake" "$root/engines/llm/llama/llama-server"
  echo GGUF >"$root/models/$2.gguf"
  cat >"$root/state/desired.json" <<JSON
{"pipelines":[{"kind":"language_model","pipeline_id":"p1","model_name":"$2.gguf",
  "serving":{"alias":"$2","origins":[]}}]}
JSON
}

# nginx's configuration in $tmp/nginx.conf: quiet, everything under $tmp, long keep-alive; the
# http block's own lines (upstreams, servers) come on standard input. With "single", one process
# with no master (a worker of its own, for a tool that follows one process, as callgrind).
write_nginx_conf() {  # workers [single]
  local master=on
  [ "${2:-}" = single ] && master=off
  mkdir -p "$tmp/logs"
  {
    cat <<CONF
worker_processes $1;
daemon off;
master_process $master;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 100000000;
CONF
    cat
    echo "}"
  } >"$tmp/nginx.conf"
}

# The http block's lines of nginx's proxy_pass on 127.0.0.1:port to an engine at 127.0.0.1:engine
# (an upstream named `name` with a keep-alive pool of 128), nothing buffered on either side, and
# with a key the engine's bearer token put in for the client's.
nginx_proxy_block() {  # name port engine-port [key]
  local auth=""
  [ -n "${4:-}" ] && auth="proxy_set_header Authorization \"Bearer $4\";"
  cat <<CONF
  upstream $1 {
    server 127.0.0.1:$3;
    keepalive 128;
  }
  server {
    listen 127.0.0.1:$2;
    location / {
      proxy_pass http://$1;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      $auth
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
CONF
}

# The engine key a `tessaryn run` gave the llama-swap it started under `root`.
engine_key_of() {  # root
  local swap_pid key
  swap_pid=$(pgrep -f "^$1/engines/llm/llama-swap" | head -1)
  [ -n "$swap_pid" ] || cannot_measure "the engine under $1 is not running"
  key=$(tr '\0' '\n' <"/proc/$swap_pid/environ" | sed -n 's/^TESSARYN_ENGINE_KEY=//p')
  [ -n "$key" ] || cannot_measure "the engine key under $1 is not to be found"
  echo "$key"
}

# Waits until a `tessaryn run` on port answers a whole chat completion for `model` with 200 (the
# first one starts the model's server), for up to `tries` looks 20 ms apart; cannot measure when
# the agent ends first or never answers.
await_first_completion() {  # port agent-pid model root tries
  local code="" _
  for _ in $(seq "$5"); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -m 5 -H 'Content-Type: application/json' \
      -d '{"model":"'"$3"'","messages":[{"role":"user","content":"hi"}]}' \
      "http://127.0.0.1:$1/v1/chat/completions" || true)
    [ "$code" = 200 ] && return 0
    kill -0 "$2" 2>/dev/null || cannot_measure "the agent ended (see $4/logs)"
    sleep 0.02
  done
  cannot_measure "no completion through the agent (see $4/logs)"
}
