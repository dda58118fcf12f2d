#!/usr/bin/env bash
# Requests per second, p50/p99 latency and CPU time per request of a small GET over loopback at 1,
# 64 and 256 connections, measured with wrk against the agent's HTTP server and, in the same run,
# against nginx serving the same reply fields with as many workers (bytes/req shows both). The
# servers run on one set of cores and wrk on another (taskset; VURN_BENCH_CPUS picks the cores the
# benchmark may take); each set of runs is repeated, ours and nginx interleaved, so that load from
# elsewhere on the machine falls on both, and the medians of the rounds are compared.
#
#   scripts/bench http_wrk [seconds per run] [server workers]   (or bench/http_wrk.sh ...)
#
# VURN_BENCH_BASELINE=/path/to/bench_http_server adds a third server (an earlier build) to every
# round, for before/after figures from one run. Exits 1 when a figure misses its goal, 2 when
# something could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
secs=${1:-5}
workers=${2:-4}
rounds=${VURN_BENCH_ROUNDS:-3}
bench_port_base=${VURN_BENCH_PORT:-18931}
baseline=${VURN_BENCH_BASELINE:-}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs wrk nginx taskset curl
program="$build/bench/bench_http_server"
[ -x "$program" ] || cannot_measure "$program is not built"
ours_port=$(bench_port 0)
nginx_port=$(bench_port 1)
base_port=$(bench_port 2)

# Servers on the first half of the cores, wrk on the rest.
n=$(cpu_count)
take_cpus $(((n + 1) / 2)); server_cpus=$taken
take_cpus "$n"; wrk_cpus=$taken
wrk_threads=$(awk -F, '{ print NF }' <<<"$wrk_cpus")
echo "cores: servers $server_cpus, wrk $wrk_cpus"

declare -A server_pid
taskset -c "$server_cpus" "$program" --serve "$ours_port" "$workers" &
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

declare -A port=([tessaryn]=$ours_port [nginx]=$nginx_port [baseline]=$base_port)
names=(tessaryn nginx)
[ -n "$baseline" ] && names+=(baseline)
for n in "${names[@]}"; do wait_listening "${port[$n]}" "$n"; done

hz=$(getconf CLK_TCK)
printf "%-9s %5s %6s %12s %10s %10s %12s %8s\n" server conns round "req/s" "p50 us" "p99 us" "cpu us/req" "bytes/req"
run() {  # name connections round
  local name=$1 c=$2 r=$3 t out figures before after rps p50 p99 reqs cpu bytes
  t=$((c < wrk_threads ? c : wrk_threads))
  before=$(cpu_ticks --children "${server_pid[$name]}")
  out=$(taskset -c "$wrk_cpus" wrk -t"$t" -c"$c" -d"${secs}s" --latency "http://127.0.0.1:${port[$name]}/")
  after=$(cpu_ticks --children "${server_pid[$name]}")
  figures=$(wrk_figures "$out" "$name")  # an assignment, so that a failure ends the script
  read -r rps p50 p99 reqs <<<"$figures"
  cpu=$(awk -v d=$((after - before)) -v hz="$hz" -v n="$reqs" 'BEGIN { printf "%.1f", d * 1e6 / hz / n }')
  # Reply bytes (head and body) per request, from wrk's total read: the servers' replies should match.
  bytes=$(awk '/requests in/ { v = $5 + 0; f = 1; if ($5 ~ /KB/) f = 1024; else if ($5 ~ /MB/) f = 1048576;
    else if ($5 ~ /GB/) f = 1073741824; printf "%.0f", v * f / $1 }' <<<"$out")
  printf "%-9s %5s %6s %12s %10s %10s %12s %8s\n" "$name" "$c" "$r" "$rps" "$p50" "$p99" "$cpu" "$bytes"
  echo "$rps $p50 $p99 $cpu" >>"$tmp/res_${name}_$c"
}

for c in 1 64 256; do
  for r in $(seq 1 "$rounds"); do
    for n in "${names[@]}"; do run "$n" "$c" "$r"; done
  done
done

# Medians over the rounds, and each server against nginx.
echo
printf "%-9s %5s %12s %10s %10s %12s   %s\n" server conns "req/s" "p50 us" "p99 us" "cpu us/req" "against nginx: req/s p50 p99 cpu"
for c in 1 64 256; do
  for n in "${names[@]}"; do
    f="$tmp/res_${n}_$c"
    g="$tmp/res_nginx_$c"
    rps=$(median "$f" 1); p50=$(median "$f" 2); p99=$(median "$f" 3); cpu=$(median "$f" 4)
    r_rps=$(ratio "$rps" "$(median "$g" 1)" "$n $c req/s")
    r50=$(ratio "$p50" "$(median "$g" 2)" "$n $c p50")
    r99=$(ratio "$p99" "$(median "$g" 3)" "$n $c p99")
    r_cpu=$(ratio "$cpu" "$(median "$g" 4)" "$n $c cpu")
    printf "%-9s %5s %12s %10s %10s %12s   %s\n" "$n" "$c" "$rps" "$p50" "$p99" "$cpu" "$r_rps $r50 $r99 $r_cpu"
    [ "$n" = tessaryn ] || continue
    if [ "$c" = 1 ]; then
      check_goal "$r_rps" at_least 0.80 "$c connection req/s against nginx"
    else
      check_goal "$r_rps" at_least 1.00 "$c connections req/s against nginx"
      check_goal "$r50" at_most 1.20 "$c connections p50 against nginx"
      check_goal "$r99" at_most 1.20 "$c connections p99 against nginx"
    fi
    check_goal "$r_cpu" at_most 1.00 "$c connections cpu per request against nginx"
  done
done
echo "goals: 64 and 256 connections req/s >= 1.00, p50 and p99 <= 1.20; 1 connection req/s >= 0.80; cpu <= 1.00"
finish
