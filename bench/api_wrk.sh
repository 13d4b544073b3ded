#!/usr/bin/env bash
# Load on the API server with wrk: a small JSON route and the message list of
# a folder the backend holds, 2 wrk threads, the server on 2 cores.
#
#   bench/api_wrk.sh [SERVER_BINARY] [-- SERVER_OPTIONS...]
#
# SERVER_BINARY defaults to build/bench/bench/api_bench_server (configure
# with `cmake --preset bench`). DURATION (default 10s) and CONNECTIONS
# (default 32) come from the environment, and SERVER_CORES and WRK_CORES
# (defaults 0,1 and 2,3) choose the cores. Prints requests per second, then
# the same for the anchor: cpp-httplib alone (httplib_anchor_server beside the
# server program) sending the bytes of the message-list answer; ROUNDS
# alternates the two that many times and ends with the medians.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
server=$here/../build/bench/bench/api_bench_server
if [[ $# -gt 0 && "$1" != "--" ]]; then
  server=$1
  shift
fi
[[ "${1:-}" == "--" ]] && shift
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[[ -x "$server" ]] || { echo "no server program at $server" >&2; exit 1; }

# Two cores for the server, the next two for wrk, where the machine has them.
cores=$(nproc)
server_pin=()
wrk_pin=()
if command -v taskset >/dev/null && ((cores >= 4)); then
  server_pin=(taskset -c "${SERVER_CORES:-0,1}")
  wrk_pin=(taskset -c "${WRK_CORES:-2,3}")
fi

out=$(mktemp)
"${server_pin[@]}" "$server" "$@" >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 200); do
  [[ -s "$out" ]] && break
  kill -0 "$pid" 2>/dev/null || { echo "server did not start" >&2; exit 1; }
  sleep 0.05
done
read -r port token account folder cache < <(/usr/bin/python3 -c '
import json, sys
r = json.loads(open(sys.argv[1]).readline())
print(r["port"], r["token"], r["account"], r["folder"], r["offlineCache"])' "$out")
base="http://127.0.0.1:$port"
echo "server pid $pid on $base (offline cache: $cache; server cores: ${server_pin[*]:-any})"

# Both routes must answer before they are measured.
curl -fsS -H "X-Corvane-Token: $token" "$base/api/info" >/dev/null
curl -fsS -H "X-Corvane-Token: $token" -H 'Content-Type: application/json' \
  -d "{\"folderId\":\"$folder\",\"limit\":50}" "$base/api/accounts/$account/messages/query" >/dev/null

run() {
  local name=$1
  shift
  local result
  result=$("${wrk_pin[@]}" wrk -t2 -c"$connections" -d"$duration" --latency "$@")
  echo "== $name"
  echo "$result"
  local errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$result")  # also read by the caller
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$result" || true)
  echo "RESULT $name requests/s=$rps ${errors:+($errors)}"
}

run "GET /api/info" -s "$here/api_wrk_token.lua" "$base/api/info" -- "$token"

# The anchor in the same run: the message-list answer's bytes from cpp-httplib alone.
anchor=$(dirname "$server")/httplib_anchor_server
anchor_port=
if [[ -x "$anchor" ]]; then
  answer=$(mktemp)
  anchor_out=$(mktemp)
  curl -fsS -H "X-Corvane-Token: $token" -H 'Content-Type: application/json' \
    -d "{\"folderId\":\"$folder\",\"offset\":0,\"limit\":50,\"sort\":\"date\"}" \
    "$base/api/accounts/$account/messages/query" >"$answer"
  "${server_pin[@]}" "$anchor" "$answer" >"$anchor_out" &
  anchor_pid=$!
  trap 'kill "$pid" "$anchor_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$out" "$answer" "$anchor_out"' EXIT
  for _ in $(seq 200); do
    [[ -s "$anchor_out" ]] && break
    sleep 0.05
  done
  anchor_port=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$anchor_out")
  echo "anchor pid $anchor_pid on port $anchor_port, answer $(wc -c <"$answer") bytes"
fi

# ROUNDS (default 1) alternates the two, so that a change in the machine's
# load between them does not decide the ratio; the medians end the output.
rounds=${ROUNDS:-1}
ours=()
theirs=()
for ((i = 1; i <= rounds; i++)); do
  run "POST messages/query" -s "$here/api_wrk_query.lua" "$base/" -- "$token" "$account" "$folder"
  ours+=("$rps")
  if [[ -n "$anchor_port" ]]; then
    run "anchor: cpp-httplib, same bytes" -s "$here/api_wrk_query.lua" "http://127.0.0.1:$anchor_port/" -- "$token" "$account" "$folder"
    theirs+=("$rps")
  fi
done
if ((rounds > 1)) && [[ -n "$anchor_port" ]]; then
  /usr/bin/python3 "$here/round_medians.py" query "${ours[@]}" "${theirs[@]}"
fi
