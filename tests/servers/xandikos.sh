#!/usr/bin/env bash
# A private Xandikos (CalDAV and CardDAV over plain HTTP on 127.0.0.1) inside
# one folder. It checks no password: whoever logs in is "alice", whose
# principal /alice/ has the calendar home /alice/calendars/ and the address
# book home /alice/contacts/.
#
#   xandikos.sh start DIR   start it; writes DIR/ports.env with PORT and
#                           DIR/xandikos.pid.
#   xandikos.sh stop DIR    stop it.
#
# Runs with /usr/bin/python3: a python3 on PATH may lack Debian's packages.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[[ -n "$cmd" && -n "$dir" ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
dir=$(cd "$dir" && pwd)

case "$cmd" in
stop)
  if [[ -f "$dir/xandikos.pid" ]]; then
    pid=$(cat "$dir/xandikos.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  exit 0
  ;;
start) ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac

mkdir -p "$dir/data"
here=$(cd "$(dirname "$0")" && pwd)
# Another test may take the port between the look-up and Xandikos' bind, and
# the port may then answer for that other program: ready only once Xandikos
# itself listens, else again with a new port.
ready=0
for attempt in 1 2 3 4 5; do
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
setsid /usr/bin/python3 -m xandikos.web -d "$dir/data" --defaults --current-user-principal /alice/ \
  -l 127.0.0.1 -p "$port" > "$dir/xandikos.log" 2>&1 &
pid=$!
echo "$pid" > "$dir/xandikos.pid"
for _ in $(seq 300); do
  status=0
  /usr/bin/python3 "$here/owns_ports.py" "$pid" "$port" || status=$?
  [[ $status == 0 ]] && { ready=1; break; }
  [[ $status == 2 ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
[[ $ready == 1 ]] && break
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
done
if [[ $ready != 1 ]]; then
  echo "xandikos did not start; log:" >&2
  cat "$dir/xandikos.log" >&2 || true
  exit 1
fi

echo "PORT=$port" > "$dir/ports.env"
