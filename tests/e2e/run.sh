#!/usr/bin/env bash
# Page tests: installs the npm packages when missing, then runs node's test runner.
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core || ! -d node_modules/axe-core || ! -d node_modules/dbus-next ]]; then
  npm ci --no-audit --no-fund
fi
# Every process the page tests start inherits this mark: whatever a cancelled
# test left running (a window, a server holding our output open) ends with
# the run instead of holding it until the outer limit.
export CORVANE_E2E_RUN="e2e-$$-$RANDOM"
end_leftovers() {
  local signal pid
  for signal in TERM KILL; do
    for pid in $(grep -lzx "CORVANE_E2E_RUN=$CORVANE_E2E_RUN" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do
      [[ "$pid" == "$$" ]] || kill "-$signal" "$pid" 2>/dev/null || true
    done
    [[ $signal == TERM ]] && sleep 2
  done
  return 0
}
trap 'end_leftovers; exit 143' TERM INT
# A hanging page test fails alone instead of holding the whole run; once the
# last file is done the runner exits even if a cancelled test left work behind.
status=0
# Files run side by side: each starts its own browser, program, servers and
# display in folders of its own, and spends most of its time waiting on
# them, so a core serves more than one file. CORVANE_E2E_JOBS overrides.
cores=$(nproc)
jobs=${CORVANE_E2E_JOBS:-$(( cores * 2 < 8 ? cores * 2 : 8 ))}
run_tests() { node --test --test-force-exit --test-timeout=1200000 --test-concurrency="$jobs" "$@"; }
if [[ -t 1 ]]; then
  run_tests "$@" || status=$?
else
  # Under ctest the output is read long after the fact, often cut: the
  # failures and their messages come first, the full log after them. TAP
  # goes to standard output, made a file: node writes that at once, where a
  # reporter's own file loses its end when the runner force-exits.
  logs=$(mktemp -d)
  show_logs() {
    if grep -q '^ *not ok ' "$logs/tap" 2>/dev/null; then
      echo "# page tests that failed, first lines of each (the full log follows)"
      awk '/^ *not ok / { n = 0; on = 1; print; next } on && ++n <= 30 { print; if ($0 ~ /^ *\.\.\.$/) on = 0; next } { on = 0 }' "$logs/tap"
      echo
    fi
    cat "$logs/tap" 2>/dev/null || true
    rm -rf "$logs"
  }
  trap 'end_leftovers; show_logs; exit 143' TERM INT
  run_tests --test-reporter=tap "$@" >"$logs/tap" || status=$?
  show_logs
fi
end_leftovers
exit "$status"
