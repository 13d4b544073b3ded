#!/usr/bin/env bash
# A private Dovecot (IMAP, IMAPS and LMTP on 127.0.0.1) inside one folder.
#
#   dovecot.sh start DIR [SETTING...]   start it; each SETTING ("key = value") is added
#                                       to the configuration. Writes DIR/ports.env with
#                                       IMAP_PORT, IMAPS_PORT and LMTP_PORT, the
#                                       self-signed certificate DIR/cert.pem and its
#                                       SHA-256 fingerprint DIR/cert.sha256.
#   dovecot.sh stop DIR                 stop it.
#
# Any user name logs in with the password "secret". Runs as root (the mail
# processes run as the system user "mail").
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[[ -n "$cmd" && -n "$dir" ]] || { echo "usage: $0 start|stop DIR [SETTING...]" >&2; exit 2; }
shift 2
dir=$(cd "$dir" && pwd)
conf="$dir/dovecot.conf"

case "$cmd" in
stop)
  # The master leads a process group of its own. A graceful stop lets every
  # process of the instance end its work and drop its locks; killed halfway,
  # a process leaves Maildir dotlocks that a restarted instance honours for
  # minutes while the old pid still exists (a zombie, where nothing reaps
  # orphans). What has not ended after a moment is killed.
  if [[ -f "$dir/run/master.pid" ]]; then
    pid=$(cat "$dir/run/master.pid")
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 150); do
      live=$(ps -e -o pgid=,stat= | awk -v g="$pid" '$1 == g && $2 !~ /^Z/' | wc -l)
      ((live == 0)) && break
      sleep 0.02
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    for _ in $(seq 200); do
      live=$(ps -e -o pgid=,stat= | awk -v g="$pid" '$1 == g && $2 !~ /^Z/' | wc -l)
      ((live == 0)) && break
      sleep 0.02
    done
    find "$dir/mail" -name '*.lock' -delete 2>/dev/null || true
  fi
  exit 0
  ;;
start) ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac

free_ports() {
  # Ports that the kernel hands out for port 0 are free at this moment.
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


# The mail and login processes are not root: they must reach the folder.
chmod 755 "$dir"
mkdir -p "$dir/run" "$dir/state" "$dir/mail"
chown mail:mail "$dir/mail"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
chmod 644 "$dir/cert.pem"
openssl x509 -in "$dir/cert.pem" -noout -fingerprint -sha256 | sed 's/.*=//' > "$dir/cert.sha256"

# Another test may take a port between the look-up and Dovecot's bind:
# then again with new ports.
for attempt in 1 2 3 4 5; do
read -r imap_port imaps_port lmtp_port < <(free_ports 3)
cat > "$conf" <<CONF
protocols = imap lmtp
listen = 127.0.0.1
base_dir = $dir/run
state_dir = $dir/state
instance_name = corvane-test-$imap_port
log_path = $dir/dovecot.log
ssl = yes
ssl_cert = <$dir/cert.pem
ssl_key = <$dir/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
mail_location = maildir:$dir/mail/%u
mail_uid = mail
mail_gid = mail
first_valid_uid = 8
default_internal_user = dovecot
default_internal_group = dovecot
default_login_user = dovenull
lmtp_save_to_detail_mailbox = no
passdb {
  driver = static
  args = password=secret
}
userdb {
  driver = static
  args = uid=mail gid=mail home=$dir/mail/%u
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $imap_port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $imaps_port
    ssl = yes
  }
}
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = $lmtp_port
  }
}
namespace inbox {
  inbox = yes
  separator = /
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
}
CONF
for setting in "$@"; do
  echo "$setting" >> "$conf"
done

if dovecot -c "$conf" 2>"$dir/start.err"; then
  break
fi
if ((attempt == 5)) || ! grep -q "Address already in use" "$dir/start.err"; then
  cat "$dir/start.err" >&2
  exit 1
fi
done

# Ready when all three listeners accept connections.
for port in "$imap_port" "$imaps_port" "$lmtp_port"; do
  for i in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    if ((i == 200)); then
      echo "dovecot did not start; log:" >&2
      cat "$dir/dovecot.log" >&2 || true
      exit 1
    fi
    sleep 0.05
  done
done

cat > "$dir/ports.env" <<ENV
IMAP_PORT=$imap_port
IMAPS_PORT=$imaps_port
LMTP_PORT=$lmtp_port
ENV
