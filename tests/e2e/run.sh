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
node --test --test-force-exit --test-timeout=1200000 "$@" || status=$?
end_leftovers
exit "$status"
