#!/usr/bin/env bash
# Page tests: installs the npm packages when missing, then runs node's test runner.
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core || ! -d node_modules/axe-core || ! -d node_modules/dbus-next ]]; then
  npm ci --no-audit --no-fund
fi
# A hanging page test fails alone instead of holding the whole run.
exec node --test --test-timeout=600000 "$@"
