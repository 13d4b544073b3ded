#!/bin/sh
# Runs a command on a private virtual display. Xvfb picks a free display
# number itself (-displayfd): checks started side by side never share a
# display, as they could when each guessed a free number first.
# Usage: on_virtual_display.sh WIDTHxHEIGHTxDEPTH command [argument...]
set -u
screen="$1"
shift
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
# The number arrives with its newline once the server listens.
tries=0
until grep -q '^[0-9][0-9]*$' "$work/display" 2>/dev/null; do
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ]; then  # a hang guard, not a timing check
    echo "Xvfb named no display" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(cat "$work/display")"
export DISPLAY
"$@"
exit $?
