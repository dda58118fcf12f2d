#!/usr/bin/env bash
# Requests per second and p50/p99 latency of a small GET over loopback at 1, 64 and 256
# connections, measured with wrk against the agent's HTTP server and, in the same run, against
# nginx serving the same bytes. Usage: bench/http_wrk.sh [seconds per run] [server threads]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
secs=${1:-5}
threads=${2:-4}
ours_port=${VURN_BENCH_PORT:-18931}
nginx_port=$((ours_port + 1))
tmp=$(mktemp -d)
ours_pid=""
nginx_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$build/bench/bench_http_server" --serve "$ours_port" "$threads" &
ours_pid=$!

mkdir -p "$tmp/logs"
cat >"$tmp/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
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
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "hello, world\n"; }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
nginx_pid=$!
sleep 0.5

run() {  # name port connections
  local t=$(( $3 < 4 ? $3 : 4 ))
  local out
  out=$(wrk -t"$t" -c"$3" -d"${secs}s" --latency "http://127.0.0.1:$2/")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf "%-8s %5s conns  %12s req/s  p50 %9s  p99 %9s\n" "$1" "$3" "$rps" "$p50" "$p99"
  echo "$rps" >"$tmp/rps_$1_$3"
}

for c in 1 64 256; do
  run tessaryn "$ours_port" "$c"
  run nginx "$nginx_port" "$c"
done
ratio=$(awk -v a="$(cat "$tmp/rps_tessaryn_64")" -v b="$(cat "$tmp/rps_nginx_64")" 'BEGIN { printf "%.2f", a / b }')
echo "ratio at 64 connections (tessaryn / nginx): $ratio (goal >= 0.80)"
