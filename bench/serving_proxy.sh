#!/usr/bin/env bash
# The serving proxy's added cost on its main road, with wrk and a POST body from a small Lua
# script: a fixed chat completion and a 200-chunk streamed one from a stand-in engine on loopback,
# at 1 and 64 connections, (a) straight to the engine, (b) through the serving proxy, (c) through
# nginx's proxy_pass to the same engine, all in one run. The servers run on one set of cores and
# wrk on another (taskset); the three targets are measured in turn, each round interleaved.
#
#   bench/serving_proxy.sh [seconds per run] [workers per server]
#
# Reports requests/s and p50/p99 latency of each target, and the latency that (b) and (c) add
# over (a). Goals: our added p50 and p99 at most 1.2x nginx's, requests/s at least nginx's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
secs=${1:-5}
workers=${2:-2}
rounds=${VURN_BENCH_ROUNDS:-2}
engine_port=${VURN_BENCH_PORT:-18961}
proxy_port=$((engine_port + 1))
nginx_port=$((engine_port + 2))
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"

ncpu=$(nproc)
if [ "$ncpu" -ge 4 ]; then
  half=$((ncpu / 2))
  server_cpus="0-$((half - 1))"
  wrk_cpus="$half-$((ncpu - 1))"
  wrk_threads=$((ncpu - half))
else
  server_cpus=0
  wrk_cpus=0
  wrk_threads=1
fi
program="$build/bench/bench_serving_proxy"

taskset -c "$server_cpus" "$program" --engine "$engine_port" "$workers" &
pids+=("$!")
TESSARYN_LOG=error taskset -c "$server_cpus" "$program" --proxy "$proxy_port" "$engine_port" "$workers" &
pids+=("$!")

write_nginx_conf "$workers" <<CONF
  upstream engine {
    server 127.0.0.1:$engine_port;
    keepalive 128;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://engine;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
CONF
taskset -c "$server_cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=("$!")
sleep 0.7

for kind in whole stream; do
  flag=false
  [ "$kind" = stream ] && flag=true
  cat >"$tmp/$kind.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"m1","messages":[{"role":"user","content":"Write a haiku about the sea."}],"stream":$flag}'
LUA
done


declare -A port=([engine]=$engine_port [tessaryn]=$proxy_port [nginx]=$nginx_port)
targets=(engine tessaryn nginx)
printf "%-7s %-9s %5s %6s %12s %10s %10s\n" body target conns round "req/s" "p50 us" "p99 us"
run() {  # kind target connections round
  local kind=$1 name=$2 c=$3 r=$4 t out rps p50 p99
  t=$(( c < wrk_threads ? c : wrk_threads ))
  out=$(taskset -c "$wrk_cpus" wrk -t"$t" -c"$c" -d"${secs}s" --latency -s "$tmp/$kind.lua" \
    "http://127.0.0.1:${port[$name]}/v1/chat/completions")
  if grep -q "Non-2xx" <<<"$out"; then echo "$name answered errors:" >&2; echo "$out" >&2; fi
  read -r rps p50 p99 <<<"$(wrk_figures "$out")"
  printf "%-7s %-9s %5s %6s %12s %10s %10s\n" "$kind" "$name" "$c" "$r" "$rps" "$p50" "$p99"
  echo "$rps $p50 $p99" >>"$tmp/res_${kind}_${name}_$c"
}

for kind in whole stream; do
  for c in 1 64; do
    for r in $(seq 1 "$rounds"); do
      for n in "${targets[@]}"; do run "$kind" "$n" "$c" "$r"; done
    done
  done
done

echo
printf "%-7s %5s %-9s %12s %12s %12s   %s\n" body conns target "req/s" "added p50" "added p99" "against nginx: req/s added-p50 added-p99"
for kind in whole stream; do
  for c in 1 64; do
    base="$tmp/res_${kind}_engine_$c"
    for n in tessaryn nginx; do
      f="$tmp/res_${kind}_${n}_$c"
      g="$tmp/res_${kind}_nginx_$c"
      rps=$(mean "$f" 1)
      a50=$(awk -v a="$(mean "$f" 2)" -v b="$(mean "$base" 2)" 'BEGIN { printf "%.1f", a - b }')
      a99=$(awk -v a="$(mean "$f" 3)" -v b="$(mean "$base" 3)" 'BEGIN { printf "%.1f", a - b }')
      n50=$(awk -v a="$(mean "$g" 2)" -v b="$(mean "$base" 2)" 'BEGIN { printf "%.1f", a - b }')
      n99=$(awk -v a="$(mean "$g" 3)" -v b="$(mean "$base" 3)" 'BEGIN { printf "%.1f", a - b }')
      ratios=$(awk -v a="$rps" -v b="$(mean "$g" 1)" -v c="$a50" -v d="$n50" -v e="$a99" -v f="$n99" \
        'function r(x, y) { return (y > 0 ? sprintf("%.2f", x / y) : "-") } BEGIN { print r(a, b), r(c, d), r(e, f) }')
      printf "%-7s %5s %-9s %12s %12s %12s   %s\n" "$kind" "$c" "$n" "$rps" "$a50" "$a99" "$ratios"
    done
  done
done
echo "goals: req/s against nginx >= 1.00; added p50 and p99 against nginx <= 1.20"
