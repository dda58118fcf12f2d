# Shared pieces of the wrk benchmarks (sourced, not run): a temporary folder and the servers'
# process ids cleaned up on exit, wrk's figures, servers' CPU time, means over rounds, and nginx's configuration.

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Latency in microseconds from wrk's "123.45us" / "1.20ms" / "2.00s".
to_us() {
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) f = 1; else if (v ~ /ms$/) f = 1000; else if (v ~ /s$/) f = 1000000; else f = 1; printf "%.1f", n * f }'
}

# "req/s p50-us p99-us" of one wrk report (run with --latency).
wrk_figures() {
  local out=$1
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(to_us "$(awk '$1=="50%" {print $2}' <<<"$out")")" \
    "$(to_us "$(awk '$1=="99%" {print $2}' <<<"$out")")"
}

# CPU time (user + system, in clock ticks) of a server and its child processes' threads.
cpu_ticks() {
  local root=$1 total=0 p
  for p in $root $(pgrep -P "$root" || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

# Mean of one column over the rounds' lines of a results file.
mean() {  # file column
  awk -v k="$2" '{ s += $k; n++ } END { printf "%.1f", (n ? s / n : 0) }' "$1"
}

# Sets server_cpus, wrk_cpus and wrk_threads: the servers on the first cores, wrk on the next ones.
# With `want` above 0 and twice that many cores, each side gets `want` cores; otherwise a machine
# of at least `fewest` cores is halved, and a smaller one runs everything on core 0.
split_cpus() {  # want fewest
  local ncpu half
  ncpu=$(nproc)
  if [ "$1" -gt 0 ] && [ "$ncpu" -ge $(($1 * 2)) ]; then
    server_cpus="0-$(($1 - 1))"
    wrk_cpus="$1-$(($1 * 2 - 1))"
    wrk_threads=$1
  elif [ "$ncpu" -ge "$2" ]; then
    half=$((ncpu / 2))
    server_cpus="0-$((half - 1))"
    wrk_cpus="$half-$((ncpu - 1))"
    wrk_threads=$((ncpu - half))
  else
    server_cpus=0
    wrk_cpus=0
    wrk_threads=1
  fi
}

# nginx's configuration in $tmp/nginx.conf: quiet, everything under $tmp, long keep-alive; the
# http block's own lines (upstreams, servers) come on standard input.
write_nginx_conf() {  # workers
  mkdir -p "$tmp/logs"
  {
    cat <<CONF
worker_processes $1;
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
CONF
    cat
    echo "}"
  } >"$tmp/nginx.conf"
}
