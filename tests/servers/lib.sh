# Steps the start scripts of the Python test servers share; sourced, not run.

# Ends the process whose id FILE holds: TERM, then KILL after about 4 s.
stop_pid_file() {
  local file=$1 pid
  [[ -f "$file" ]] || return 0
  pid=$(cat "$file")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# start_on_free_port LAUNCH NAME LOG PIDFILE: LAUNCH PORT starts the server in
# the background with its output in LOG. Another test may take the port between
# the look-up and the server's bind, and the port may then answer for that
# other program: ready only once the server itself listens, else again with a
# new port. Leaves the port in $port; exits with the log when it never starts.
start_on_free_port() {
  local launch=$1 name=$2 log=$3 pid_file=$4 here pid status ready=0
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  for _ in 1 2 3 4 5; do
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    "$launch" "$port" > "$log" 2>&1 &
    pid=$!
    echo "$pid" > "$pid_file"
    for _ in $(seq 300); do
      status=0
      /usr/bin/python3 "$here/owns_ports.py" "$pid" "$port" || status=$?
      [[ $status == 0 ]] && { ready=1; break; }
      [[ $status == 2 ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    [[ $ready == 1 ]] && return 0
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "$name did not start; log:" >&2
  cat "$log" >&2 || true
  exit 1
}
