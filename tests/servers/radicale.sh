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
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

case "$cmd" in
stop)
  stop_pid_file "$dir/radicale.pid"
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

launch() {
  cat > "$dir/config" <<CONF
[server]
hosts = 127.0.0.1:$1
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
  exec setsid /usr/bin/python3 -m radicale --config "$dir/config"
}
start_on_free_port launch radicale "$dir/radicale.log" "$dir/radicale.pid"

echo "PORT=$port" > "$dir/ports.env"
