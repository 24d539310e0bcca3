#!/usr/bin/env bash
# Serves a recording of SIZE_MB (default 2048) through the media listener and the same file
# through nginx on another loopback port, both up at once; reads it whole with CLIENTS (default 8)
# concurrent clients in 4 MiB ranges from each in turn, PAIRS (default 5) times, the side read
# first alternating; prints each read's throughput, the median of the per-pair throughput ratios
# with their spread, and the peak memory of each server. Targets: throughput at least 0.8 times
# nginx's, listener memory under 64 MB. (No instruction counts: both servers' work here is the
# kernel's copying, which valgrind does not see.)
# Then, against the listener, HOSTILE (default 200) local connections without the token that
# send a byte of a request head every 20 s and open again as soon as they are cut, while
# REQUESTS (default 200) small ranges are asked one after another: how many were served, and
# their latency. Figures only; nothing here fails on them.
#   SIZE_MB, CLIENTS, PAIRS, HOSTILE, REQUESTS, BUILD_DIR (default build/bench, a release build of
#   its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
size_mb="${SIZE_MB:-2048}"
clients="${CLIENTS:-8}"
pairs="${PAIRS:-5}"
range=$((4 * 1024 * 1024))
build="${BUILD_DIR:-$root/build/bench}"
nginx="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx" ] || { echo "missing nginx: run scripts/setup.sh" >&2; exit 1; }

. "$root/bench/release_build.sh"
release_build "$root" "$build" media_serve
helper="$build/bench/media_serve"

work="$(mktemp -d)"
listener_pid=""
nginx_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/Videos/qovmark" "$work/nginx"
file="$work/Videos/qovmark/bench.mp4"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # both servers read from the page cache

# Peak resident memory of the processes, in MiB.
peak_mib() {
  local total=0 kb
  for pid in "$@"; do
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
    total=$((total + kb))
  done
  awk -v k="$total" 'BEGIN {printf "%.1f", k / 1024}'
}

# The listener, until its standard input closes.
mkfifo "$work/stop"
"$helper" serve "$work" <"$work/stop" >"$work/listener.url" &
listener_pid=$!
exec 3>"$work/stop"
for _ in $(seq 100); do [ -s "$work/listener.url" ] && break; sleep 0.1; done
url="$(head -1 "$work/listener.url")"

# nginx with Debian's defaults for static files.
port="$("$helper" port)"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
master_process on;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 768; }
http {
  sendfile on;
  tcp_nopush on;
  access_log off;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { video/mp4 mp4; }
  server { listen 127.0.0.1:$port; root $work/Videos/qovmark; }
}
EOF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.1; done
sleep 0.2  # its workers start after the pid file is written

mbps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.0f", b / 1048576 / s}'; }
echo "file: ${size_mb} MiB, ${clients} clients, 4 MiB ranges, from the page cache; $pairs pairs, in turn"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-4s %-16s %10s %12s\n' pair server "MiB/s" "seconds"
l_rates="" n_rates=""
for ((i = 1; i <= pairs; i++)); do
  if ((i % 2)); then order="listener nginx"; else order="nginx listener"; fi
  for side in $order; do
    if [ "$side" = listener ]; then
      read -r bytes seconds < <("$helper" fetch "$url" "$clients" "$range")
      rate="$(mbps "$bytes" "$seconds")"
      l_rates+="$rate "
      printf '%-4s %-16s %10s %12s\n' "$i" "media listener" "$rate" "$seconds"
    else
      read -r bytes seconds < <("$helper" fetch "http://127.0.0.1:$port/bench.mp4" "$clients" "$range")
      rate="$(mbps "$bytes" "$seconds")"
      n_rates+="$rate "
      printf '%-4s %-16s %10s %12s\n' "$i" nginx "$rate" "$seconds"
    fi
  done
done
l_peak="$(peak_mib "$listener_pid")"
n_peak="$(peak_mib "$nginx_pid" $(pgrep -P "$nginx_pid"))"
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
slow="$("$helper" slow "$url" "${HOSTILE:-200}" "${REQUESTS:-200}")"
exec 3>&-
wait "$listener_pid" || true
listener_pid=""
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
pair_ratio "throughput listener/nginx" ">= 0.80" "$l_rates" "$n_rates"
echo "peak memory: listener $l_peak MiB (target under 64), nginx $n_peak MiB (its processes together)"
echo "slow clients: $slow"
