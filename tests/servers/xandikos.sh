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
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

case "$cmd" in
stop)
  stop_pid_file "$dir/xandikos.pid"
  exit 0
  ;;
start) ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac

mkdir -p "$dir/data"
launch() {
  exec setsid /usr/bin/python3 -m xandikos.web -d "$dir/data" --defaults --current-user-principal /alice/ \
    -l 127.0.0.1 -p "$1"
}
start_on_free_port launch xandikos "$dir/xandikos.log" "$dir/xandikos.pid"

echo "PORT=$port" > "$dir/ports.env"
