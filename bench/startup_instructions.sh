#!/usr/bin/env bash
# Instructions from the exec to the start URL, counted by valgrind's callgrind
# (Debian package valgrind), for the program and for the anchor of
# startup_bench in the same run; then for `corvane -version` until it exits.
# Unlike milliseconds the count barely moves with the machine's load.
#
#   bench/startup_instructions.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench (`cmake --preset bench`, then build the
# targets corvane and startup_anchor_server). Each headless start gets a fresh
# configuration folder, as in startup_bench; the count ends at the first
# fflush, which in both programs is the one that puts the URL out.
set -euo pipefail
build=${1:-build/bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the instructions until the first flush of standard output.
until_url() {
  local name=$1 dir="$work/$1"
  shift
  mkdir -p "$dir/home"
  env CORVANE_CONFIG_DIR="$dir/home/config" HOME="$dir/home" TMPDIR="$dir/home" \
    valgrind --tool=callgrind --dump-before=fflush --callgrind-out-file="$dir/cg.%p" "$@" >"$dir/out" 2>"$dir/log" &
  local pid=$!
  for _ in $(seq 600); do
    grep -q '^http://127.0.0.1:' "$dir/out" 2>/dev/null && break
    sleep 0.1
  done
  kill -TERM "$pid"
  wait "$pid" || true
  local part
  part=$(ls "$dir"/cg.*.1)
  printf '%-10s %12s instructions to the URL\n' "$name" "$(awk '/^summary:/ {print $2; exit}' "$part")"
}

until_url corvane "$build/corvane" -headless
until_url anchor "$build/bench/startup_anchor_server"
valgrind --tool=callgrind --callgrind-out-file="$work/version.cg" "$build/corvane" -version >/dev/null 2>"$work/version.log"
printf '%-10s %12s instructions for -version\n' corvane "$(awk '/^summary:/ {print $2; exit}' "$work/version.cg")"
