#!/usr/bin/env bash
# Many connections at once on the API server: wrk holds CONNECTIONS (default
# 1000) kept-alive connections on GET /api/info, 2 wrk threads, the server on
# 2 cores. Prints wrk's latency distribution, the requests over 5 s (wrk's
# time-outs), and the server's threads and memory at the end of the run; then
# the same for the anchor: nginx (Debian package, a private configuration on
# loopback) serving the same answer bytes on the same cores.
#
#   bench/api_connections.sh [SERVER_BINARY]
#
# SERVER_BINARY defaults to build/bench/bench/api_bench_server (configure
# with `cmake --preset bench`). DURATION (default 10s), CONNECTIONS and
# ROUNDS (see below) come from the environment; SERVER_CORES and WRK_CORES
# (defaults 0,1 and 2,3) choose the cores.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
server=${1:-$here/../build/bench/bench/api_bench_server}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-1000}

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[[ -x "$server" ]] || { echo "no server program at $server" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
# Both ends hold a descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536
echo "descriptor limit $(ulimit -n); load average: $(cut -d' ' -f1-3 /proc/loadavg)"

cores=$(nproc)
server_pin=()
wrk_pin=()
if command -v taskset >/dev/null && ((cores >= 4)); then
  server_pin=(taskset -c "${SERVER_CORES:-0,1}")
  wrk_pin=(taskset -c "${WRK_CORES:-2,3}")
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"${server_pin[@]}" "$server" >"$work/server.out" &
pid=$!
pids+=("$pid")
for _ in $(seq 200); do
  [[ -s "$work/server.out" ]] && break
  kill -0 "$pid" 2>/dev/null || { echo "server did not start" >&2; exit 1; }
  sleep 0.05
done
read -r port token < <(/usr/bin/python3 -c '
import json, sys
r = json.loads(open(sys.argv[1]).readline())
print(r["port"], r["token"])' "$work/server.out")
base="http://127.0.0.1:$port"
curl -fsS -H "X-Corvane-Token: $token" "$base/api/info" >"$work/info.json"

# Threads, resident and virtual memory of a process, from /proc.
usage() {
  awk '/^Threads:/ {t=$2} /^VmRSS:/ {r=$2} /^VmSize:/ {v=$2}
       END {printf "threads=%d rss=%.1fMB virtual=%.1fMB", t, r/1024, v/1024}' "/proc/$1/status"
}

run() {
  local name=$1 url=$2 watch=$3 script=$4
  shift 4
  local result peak=0
  "${wrk_pin[@]}" wrk -t2 -c"$connections" -d"$duration" --timeout 5s --latency -s "$script" "$url" -- "$@" >"$work/wrk.out" &
  local wrk_pid=$!
  # The busiest moment of the server, sampled through the run.
  local sample=""
  while kill -0 "$wrk_pid" 2>/dev/null; do
    local now
    now=$(usage "$watch")
    local t=${now#threads=}
    t=${t%% *}
    if ((t >= peak)); then
      peak=$t
      sample=$now
    fi
    sleep 0.5
  done
  wait "$wrk_pid" || true
  result=$(cat "$work/wrk.out")
  echo "== $name"
  echo "$result"
  local p99 timeouts
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$result")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$result")
  timeouts=$(sed -n 's/.*timeout \([0-9]*\).*/\1/p' <<<"$result")
  echo "RESULT $name requests/s=$rps p99=$p99 over5s=${timeouts:-0} peak: $sample"
}

# The anchor: nginx on the same cores, two workers, the same bytes.
mkdir -p "$work/nginx/logs" "$work/nginx/www/api"
cp "$work/info.json" "$work/nginx/www/api/info"
chmod -R a+rX "$work"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
worker_rlimit_nofile 65536;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:0;
    root $work/nginx/www;
    default_type "application/json; charset=utf-8";
    add_header Cache-Control no-store;
  }
}
CONF
# nginx cannot take port 0: pick a free one.
nport=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed -i "s/listen 127.0.0.1:0;/listen 127.0.0.1:$nport;/" "$work/nginx/nginx.conf"
"${server_pin[@]}" "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
npid=$!
pids+=("$npid")
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$nport/api/info" >/dev/null 2>&1 && break
  sleep 0.05
done
cmp -s <(curl -fsS "http://127.0.0.1:$nport/api/info") "$work/info.json" || { echo "nginx does not answer the same bytes" >&2; exit 1; }
# ROUNDS (default 1) alternates the two, so that a change in the machine's
# load between them does not decide the ratio; the medians end the output.
rounds=${ROUNDS:-1}
ours=()
theirs=()
for ((i = 1; i <= rounds; i++)); do
  run "GET /api/info, $connections connections" "$base/api/info" "$pid" "$here/api_wrk_token.lua" "$token"
  ours+=("$rps")
  run "anchor: nginx, same bytes, $connections connections" "http://127.0.0.1:$nport/api/info" "$npid" "$here/api_wrk_token.lua" "$token"
  theirs+=("$rps")
done
if ((rounds > 1)); then
  /usr/bin/python3 "$here/round_medians.py" info "${ours[@]}" "${theirs[@]}"
fi
