#!/usr/bin/env bash
# A private Apache with mod_dav (WebDAV files over plain HTTP on 127.0.0.1)
# inside one folder, started with its own configuration (apache2 -f).
#
#   apache_dav.sh start DIR   start it; writes DIR/ports.env with PORT. The
#                             folder /files/ (DIR/files) needs Basic
#                             authentication: "alice" with the password
#                             "secret". Redirect rules: /old/ answers 301 to
#                             /files/ on the same server, /moved/ 302 to
#                             /files/, /loop/ 301 to itself. DELETE is
#                             refused (403) inside /files/keep/.
#   apache_dav.sh stop DIR    stop it.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[[ -n "$cmd" && -n "$dir" ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
dir=$(cd "$dir" && pwd)
conf="$dir/httpd.conf"

case "$cmd" in
stop)
  if [[ -f "$dir/httpd.pid" ]]; then
    pid=$(cat "$dir/httpd.pid")
    /usr/sbin/apache2 -f "$conf" -k stop 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 250); do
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

# Started as root, the server's children run as www-data: they must reach
# and write the folder. Started as another user, they stay that user.
chmod 755 "$dir"
mkdir -p "$dir/files" "$dir/lock" "$dir/run"
user_lines=""
if [[ $(id -u) -eq 0 ]]; then
  chown www-data:www-data "$dir/files" "$dir/lock"
  user_lines=$'User www-data\nGroup www-data'
fi
printf 'alice:{SHA}%s\n' "$(printf secret | openssl dgst -binary -sha1 | openssl base64)" > "$dir/users"
chmod 644 "$dir/users"

here=$(cd "$(dirname "$0")" && pwd)
# Another test may take the port between the look-up and Apache's bind, and
# the port may then answer for that other program: ready only once Apache
# itself listens (its main process leads a session of its own), else again
# with a new port.
ready=0
for attempt in 1 2 3 4 5; do
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
rm -f "$dir/httpd.pid"
cat > "$conf" <<CONF
ServerRoot /usr/lib/apache2
PidFile $dir/httpd.pid
ErrorLog $dir/error.log
LogLevel warn
Listen 127.0.0.1:$port
ServerName 127.0.0.1
$user_lines
DefaultRuntimeDir $dir/run
Mutex file:$dir/run
LoadModule mpm_event_module modules/mod_mpm_event.so
LoadModule authz_core_module modules/mod_authz_core.so
LoadModule authz_user_module modules/mod_authz_user.so
LoadModule authn_core_module modules/mod_authn_core.so
LoadModule authn_file_module modules/mod_authn_file.so
LoadModule auth_basic_module modules/mod_auth_basic.so
LoadModule dav_module modules/mod_dav.so
LoadModule dav_fs_module modules/mod_dav_fs.so
LoadModule alias_module modules/mod_alias.so
LoadModule mime_module modules/mod_mime.so
TypesConfig /etc/mime.types
DAVLockDB $dir/lock/DAVLock
DocumentRoot $dir/files
LimitRequestBody 0
Timeout 120
Redirect 301 /old/ http://127.0.0.1:$port/files/
Redirect 302 /moved/ http://127.0.0.1:$port/files/
Redirect 301 /loop/ http://127.0.0.1:$port/loop/
Alias /files $dir/files
<Directory $dir/files>
  Dav On
  AuthType Basic
  AuthName files
  AuthUserFile $dir/users
  Require valid-user
</Directory>
<Location /files/keep/>
  <Limit DELETE>
    Require all denied
  </Limit>
</Location>
CONF

if /usr/sbin/apache2 -f "$conf" -k start 2>>"$dir/error.log"; then
  for _ in $(seq 300); do
    pid=$(cat "$dir/httpd.pid" 2>/dev/null || true)
    status=1
    [[ -n "$pid" ]] && { status=0; /usr/bin/python3 "$here/owns_ports.py" "$pid" "$port" || status=$?; }
    [[ $status == 0 ]] && { ready=1; break; }
    [[ $status == 2 ]] && break
    sleep 0.05
  done
fi
[[ $ready == 1 ]] && break
/usr/sbin/apache2 -f "$conf" -k stop 2>/dev/null || true
done
if [[ $ready != 1 ]]; then
  echo "apache did not start; log:" >&2
  cat "$dir/error.log" >&2 || true
  exit 1
fi

echo "PORT=$port" > "$dir/ports.env"
