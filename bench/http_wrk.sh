#!/usr/bin/env bash
# Requests per second, p50/p99 latency and CPU time per request of a small GET over loopback at 1,
# 64 and 256 connections, measured with wrk against the agent's HTTP server and, in the same run,
# against nginx serving the same reply fields with as many workers (bytes/req shows both). The
# servers run on one set of cores and wrk on another (taskset); each pair of runs is repeated,
# ours and nginx interleaved, so that load from elsewhere on the machine falls on both.
#
#   scripts/bench http_wrk [seconds per run] [server workers]   (or bench/http_wrk.sh ...)
#
# VURN_BENCH_BASELINE=/path/to/bench_http_server adds a third server (an earlier build) to every
# round, for before/after figures from one run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
secs=${1:-5}
workers=${2:-4}
rounds=${VURN_BENCH_ROUNDS:-2}
ours_port=${VURN_BENCH_PORT:-18931}
nginx_port=$((ours_port + 1))
base_port=$((ours_port + 2))
baseline=${VURN_BENCH_BASELINE:-}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"

# Servers on the first cores, wrk on the next ones (fewer when the machine has fewer).
split_cpus "$workers" 2

declare -A server_pid
taskset -c "$server_cpus" "$build/bench/bench_http_server" --serve "$ours_port" "$workers" &
server_pid[tessaryn]=$!
pids+=("$!")
if [ -n "$baseline" ]; then
  taskset -c "$server_cpus" "$baseline" --serve "$base_port" "$workers" &
  server_pid[baseline]=$!
  pids+=("$!")
fi

write_nginx_conf "$workers" <<CONF
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "hello, world\n"; }
  }
CONF
taskset -c "$server_cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" &
server_pid[nginx]=$!
pids+=("$!")
sleep 0.5

declare -A port=([tessaryn]=$ours_port [nginx]=$nginx_port [baseline]=$base_port)
names=(tessaryn nginx)
[ -n "$baseline" ] && names+=(baseline)


hz=$(getconf CLK_TCK)
printf "%-9s %5s %6s %12s %10s %10s %12s %8s\n" server conns round "req/s" "p50 us" "p99 us" "cpu us/req" "bytes/req"
run() {  # name connections round
  local name=$1 c=$2 r=$3 t out before after
  t=$(( c < wrk_threads ? c : wrk_threads ))
  before=$(cpu_ticks "${server_pid[$name]}")
  out=$(taskset -c "$wrk_cpus" wrk -t"$t" -c"$c" -d"${secs}s" --latency "http://127.0.0.1:${port[$name]}/")
  after=$(cpu_ticks "${server_pid[$name]}")
  local rps p50 p99 reqs cpu bytes
  read -r rps p50 p99 <<<"$(wrk_figures "$out")"
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v d=$((after - before)) -v hz="$hz" -v n="$reqs" 'BEGIN { printf "%.1f", (n > 0 ? d * 1e6 / hz / n : 0) }')
  # Reply bytes (head and body) per request, from wrk's total read: the servers' replies should match.
  bytes=$(awk '/requests in/ { v = $5 + 0; f = 1; if ($5 ~ /KB/) f = 1024; else if ($5 ~ /MB/) f = 1048576;
    else if ($5 ~ /GB/) f = 1073741824; printf "%.0f", ($1 > 0 ? v * f / $1 : 0) }' <<<"$out")
  printf "%-9s %5s %6s %12s %10s %10s %12s %8s\n" "$name" "$c" "$r" "$rps" "$p50" "$p99" "$cpu" "$bytes"
  echo "$rps $p50 $p99 $cpu" >>"$tmp/res_${name}_$c"
}

for c in 1 64 256; do
  for r in $(seq 1 "$rounds"); do
    for n in "${names[@]}"; do run "$n" "$c" "$r"; done
  done
done

# Means over the rounds, and each server against nginx.
echo
printf "%-9s %5s %12s %10s %10s %12s   %s\n" server conns "req/s" "p50 us" "p99 us" "cpu us/req" "against nginx: req/s p50 p99 cpu"
for c in 1 64 256; do
  for n in "${names[@]}"; do
    f="$tmp/res_${n}_$c"
    g="$tmp/res_nginx_$c"
    rps=$(mean "$f" 1); p50=$(mean "$f" 2); p99=$(mean "$f" 3); cpu=$(mean "$f" 4)
    ratios=$(awk -v a="$rps" -v b="$(mean "$g" 1)" -v c="$p50" -v d="$(mean "$g" 2)" -v e="$p99" \
      -v f="$(mean "$g" 3)" -v g="$cpu" -v h="$(mean "$g" 4)" \
      'function r(x, y) { return (y > 0 ? sprintf("%.2f", x / y) : "-") } BEGIN { print r(a, b), r(c, d), r(e, f), r(g, h) }')
    printf "%-9s %5s %12s %10s %10s %12s   %s\n" "$n" "$c" "$rps" "$p50" "$p99" "$cpu" "$ratios"
  done
done
echo "goals: 64 and 256 connections req/s >= 1.00, p50 and p99 <= 1.20; 1 connection req/s >= 0.80; cpu <= 1.00"
