#!/usr/bin/env bash
# A private Radicale (CalDAV and CardDAV over plain HTTP on 127.0.0.1) inside
# one folder.
#
#   radicale.sh start DIR   start it; writes DIR/ports.env with PORT and
#                           DIR/radicale.pid. Users "alice" and "bob" log in
#                           with the password "secret". Alice owns the
#                           calendar "work" and the address book "people",
#                           both writable, and the calendar "holidays" and the
#                           address book "directory", both read-only to her.
#   radicale.sh stop DIR    stop it.
#
# Runs with /usr/bin/python3: a python3 on PATH may lack Debian's packages.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[[ -n "$cmd" && -n "$dir" ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
dir=$(cd "$dir" && pwd)

case "$cmd" in
stop)
  if [[ -f "$dir/radicale.pid" ]]; then
    pid=$(cat "$dir/radicale.pid")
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

root="$dir/collections/collection-root"
mkcoll() {  # path tag displayname
  mkdir -p "$root/$1"
  printf '{"tag": "%s", "D:displayname": "%s"}' "$2" "$3" > "$root/$1/.Radicale.props"
}
mkdir -p "$root/alice" "$root/bob"
mkcoll alice/work VCALENDAR Work
mkcoll alice/people VADDRESSBOOK People
mkcoll alice/holidays VCALENDAR Holidays
mkcoll alice/directory VADDRESSBOOK Directory

printf 'alice:secret\nbob:secret\n' > "$dir/users"

# First matching section wins.
cat > "$dir/rights" <<'RIGHTS'
[read-only]
user: alice
collection: alice/(holidays|directory)
permissions: r

[root]
user: .+
collection:
permissions: R

[principal]
user: .+
collection: {user}
permissions: RW

[own]
user: .+
collection: {user}/[^/]+
permissions: rw
RIGHTS

here=$(cd "$(dirname "$0")" && pwd)
# Another test may take the port between the look-up and Radicale's bind, and
# the port may then answer for that other program: ready only once Radicale
# itself listens, else again with a new port.
ready=0
for attempt in 1 2 3 4 5; do
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$dir/config" <<CONF
[server]
hosts = 127.0.0.1:$port
[auth]
type = htpasswd
htpasswd_filename = $dir/users
htpasswd_encryption = plain
delay = 0
[storage]
filesystem_folder = $dir/collections
[rights]
type = from_file
file = $dir/rights
[logging]
level = warning
CONF

setsid /usr/bin/python3 -m radicale --config "$dir/config" > "$dir/radicale.log" 2>&1 &
pid=$!
echo "$pid" > "$dir/radicale.pid"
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
  echo "radicale did not start; log:" >&2
  cat "$dir/radicale.log" >&2 || true
  exit 1
fi

echo "PORT=$port" > "$dir/ports.env"
