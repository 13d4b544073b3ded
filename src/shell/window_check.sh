#!/bin/sh
# Runs the window check under a virtual display; skipped (77) without Xvfb.
set -u
check="$1"
mode="${2:-full}"
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIP: Xvfb is not installed; the window test needs a virtual display"
  exit 77
fi
for tool in xwd convert; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed; the window test takes screenshots with it"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No session bus of the desktop is wanted here, and a container has no
# GPU: the web view and the toolkit draw in software (the toolkit's GL
# renderer on a software rasteriser costs a loaded machine half a minute
# per window).
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export GSK_RENDERER=cairo
export GDK_BACKEND=x11
# The toolkit's own threads may still be winding down at exit, and the leak
# checker's tracer can crash on them under load; the program's leaks are
# checked by the start-up tests of the real program.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
unset DBUS_SESSION_BUS_ADDRESS
"$(dirname "$0")/on_virtual_display.sh" 1360x900x24 "$check" "$work/shot.png" "$mode"
status=$?
if [ $status -ne 0 ] && [ -f "$work/shot.png" ]; then
  cp "$work/shot.png" ./window_check_failed.png && echo "last screenshot: $(pwd)/window_check_failed.png"
fi
exit $status
