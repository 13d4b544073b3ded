#!/usr/bin/env bash
# A private Cyrus IMAP 3.6 with JMAP (IMAP, LMTP and HTTP on 127.0.0.1) inside
# one folder, with a plain SMTP relay (relay.py) that records sent mail for the
# tests to read.
#
#   cyrus.sh fetch                    download and unpack the Debian packages
#                                     into the cache folder (once)
#   cyrus.sh start DIR [SETTING...]   start it; each SETTING ("key: value") is added
#                                     to imapd.conf. Writes DIR/ports.env with
#                                     IMAP_PORT, LMTP_PORT, HTTP_PORT and SMTP_PORT.
#   cyrus.sh index DIR USER           index the user's mail for text search
#   cyrus.sh stop DIR                 stop it.
#
# Cyrus conflicts with Dovecot as an apt package, so it is never installed:
# its packages are unpacked with dpkg-deb into $CORVANE_CYRUS_CACHE (default
# /var/cache/corvane-cyrus, readable by the mail user) and run from there. Every user logs in with any
# password; "admin" is the administrator. Users get Drafts, Sent, Trash,
# Archive and Junk with their special-use marks on first login. Runs as root
# (the Cyrus processes run as the system user "mail").
set -euo pipefail

cache=${CORVANE_CYRUS_CACHE:-/var/cache/corvane-cyrus}
root="$cache/root"
bin="$root/usr/lib/cyrus/bin"
here=$(cd "$(dirname "$0")" && pwd)

fetch() {
  [[ -x "$bin/master" ]] && return 0
  mkdir -p "$cache/debs.tmp"
  chmod 755 "$cache"
  (cd "$cache/debs.tmp" && apt-get download cyrus-common cyrus-imapd cyrus-caldav cyrus-clients >&2)
  rm -rf "$cache/root.tmp"
  mkdir -p "$cache/root.tmp"
  for f in "$cache"/debs.tmp/*.deb; do dpkg-deb -x "$f" "$cache/root.tmp"; done
  rm -rf "$root"
  mv "$cache/root.tmp" "$root"
  rm -rf "$cache/debs.tmp"
}

cmd=${1:-}
case "$cmd" in
fetch) fetch; exit 0 ;;
start|stop|index) ;;
*) echo "usage: $0 fetch | start DIR [SETTING...] | index DIR USER | stop DIR" >&2; exit 2 ;;
esac
dir=${2:-}
[[ -n "$dir" ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
shift 2
dir=$(cd "$dir" && pwd)

stop_pid() {
  local file=$1
  [[ -f "$file" ]] || return 0
  local pid
  pid=$(cat "$file")
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 250); do
    state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
    [[ -z "$state" || "$state" == Z* ]] && break
    sleep 0.02
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  rm -f "$file"
}

if [[ "$cmd" == index ]]; then
  user=${1:?user}
  # As the mail user, which owns the index; its report goes to the log.
  setpriv --reuid=mail --regid=mail --clear-groups env \
    LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu" "$bin/squatter" -C "$dir/imapd.conf" -u "$user" \
    >>"$dir/squatter.log" 2>&1
  exit 0
fi

if [[ "$cmd" == stop ]]; then
  stop_pid "$dir/master.pid"
  stop_pid "$dir/relay.pid"
  exit 0
fi

fetch

free_ports() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

chmod 755 "$dir"
mkdir -p "$dir/conf" "$dir/spool" "$dir/sieve" "$dir/search" "$dir/relay"
mkdir -p "$dir/conf/socket" "$dir/conf/proc" "$dir/conf/lock" "$dir/conf/log"
chown -R mail:mail "$dir/conf" "$dir/spool" "$dir/sieve" "$dir/search"

# The relay, in a process group of its own.
setsid /usr/bin/python3 "$here/relay.py" "$dir/relay" 0 >"$dir/relay.port" 2>"$dir/relay.log" &
echo $! >"$dir/relay.pid"
for _ in $(seq 500); do
  [[ -s "$dir/relay.port" ]] && break
  sleep 0.02
done
smtp_port=$(tr -d '[:space:]' <"$dir/relay.port")
[[ -n "$smtp_port" ]] || { echo "relay did not start" >&2; cat "$dir/relay.log" >&2; exit 1; }

export LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# Another test may take a port between the look-up and Cyrus's bind, and a
# port that answers may then be that other program's: ready only once Cyrus
# itself listens on all three, else again with new ports.
ready=0
for attempt in 1 2 3 4 5; do
read -r imap_port lmtp_port http_port < <(free_ports 3)
cat >"$dir/imapd.conf" <<CONF
configdirectory: $dir/conf
partition-default: $dir/spool
sievedir: $dir/sieve
cyrus_user: mail
admins: admin
sasl_pwcheck_method: alwaystrue
sasl_mech_list: PLAIN LOGIN
allowplaintext: yes
unixhierarchysep: yes
altnamespace: yes
virtdomains: off
httpmodules: jmap
httpallowcompress: no
conversations: yes
conversations_db: twoskip
specialusealways: yes
lmtpsocket: $dir/conf/socket/lmtp
idlesocket: $dir/conf/socket/idle
notifysocket: $dir/conf/socket/notify
syslog_prefix: corvane-cyrus-$imap_port
autocreate_quota: 0
autocreate_post: yes
autocreate_inbox_folders: Drafts | Sent | Trash | Archive | Junk
autocreate_subscribe_folders: Drafts | Sent | Trash | Archive | Junk
xlist-drafts: Drafts
xlist-sent: Sent
xlist-trash: Trash
xlist-archive: Archive
xlist-junk: Junk
smtp_backend: host
smtp_host: 127.0.0.1:$smtp_port
lmtp_downcase_rcpt: yes
search_engine: xapian
defaultsearchtier: t1
t1searchpartition-default: $dir/search
CONF
# A setting whose key is already there replaces that line (Cyrus refuses a key given twice).
for s in "$@"; do
  key=${s%%:*}
  if grep -q "^$key:" "$dir/imapd.conf"; then
    grep -v "^$key:" "$dir/imapd.conf" >"$dir/imapd.conf.new"
    mv "$dir/imapd.conf.new" "$dir/imapd.conf"
  fi
  echo "$s" >>"$dir/imapd.conf"
done

cat >"$dir/cyrus.conf" <<CONF
START {
  recover cmd="$bin/ctl_cyrusdb -C $dir/imapd.conf -r"
}
SERVICES {
  imap cmd="$bin/imapd -C $dir/imapd.conf" listen="127.0.0.1:$imap_port" prefork=0
  lmtp cmd="$bin/lmtpd -C $dir/imapd.conf -a" listen="127.0.0.1:$lmtp_port" prefork=0
  http cmd="$bin/httpd -C $dir/imapd.conf" listen="127.0.0.1:$http_port" prefork=0
}
EVENTS {
}
DAEMON {
}
CONF

setsid "$bin/master" -C "$dir/imapd.conf" -M "$dir/cyrus.conf" -p "$dir/master.pid.cyrus" \
  -D -l 16 >"$dir/master.log" 2>&1 &
echo $! >"$dir/master.pid"

for _ in $(seq 600); do
  status=0
  /usr/bin/python3 "$here/owns_ports.py" "$(cat "$dir/master.pid")" "$imap_port" "$lmtp_port" "$http_port" || status=$?
  [[ $status == 0 ]] && { ready=1; break; }
  [[ $status == 2 ]] && break
  kill -0 "$(cat "$dir/master.pid")" 2>/dev/null || break
  sleep 0.05
done
[[ $ready == 1 ]] && break
stop_pid "$dir/master.pid"
done
if [[ $ready != 1 ]]; then
  echo "cyrus did not start" >&2
  cat "$dir/master.log" >&2
  exit 1
fi

cat >"$dir/ports.env" <<ENV
IMAP_PORT=$imap_port
LMTP_PORT=$lmtp_port
HTTP_PORT=$http_port
SMTP_PORT=$smtp_port
ENV
