#!/usr/bin/env bash
# Runs one test program for ctest: every test of it in one process, so each
# test server starts once per program. When it fails, the failures come first
# in the output ctest keeps (CI shows only part of it); the full log follows.
# usage: run_program.sh LIMIT_SECONDS PROGRAM [ARGS...]
set -uo pipefail
limit=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Its own limit, under ctest's: a hang still prints what ran before it.
timeout -k 10 "$limit" "$@" >"$log" 2>&1
status=$?
if ((status != 0)); then
  ((status == 124)) && echo "# $(basename "$1") did not end within $limit s"
  echo "# $(basename "$1") failed (exit $status): the failures first, the full log after them"
  grep -E -A15 '^[^ ]+:[0-9]+: Failure$|ERROR: (Address|Leak)Sanitizer|runtime error:|terminate called' "$log" | head -150
  grep -E '^\[  FAILED  \] [^ ]+ \(' "$log"
  grep -q '^\[==========\] .* ran\.' "$log" || echo "# it stopped in: $(grep '^\[ RUN      \]' "$log" | tail -1)"
  echo "# full log"
fi
cat "$log"
exit "$status"
