#!/usr/bin/env bash
# Ctrl-C reaches every process of the terminal's foreground group; the demo's stop on it is a
# success, so `make demo` ends without an error.
# Usage: demo_stop_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-demo-test.XXXXXX")
out="$work/out"
group=""
cleanup() {
  if [[ -n "$group" ]]; then
    kill -TERM -- "-$group" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- output:" >&2
  cat "$out" >&2
  # What each program of the demo logged and what is still running tell where it hung.
  local log
  for log in "$work"/pelorin-demo.*/*.log; do
    [[ -f "$log" ]] && { echo "--- $log:" >&2; cat "$log" >&2; }
  done
  [[ -n "$group" ]] && ps -o pid,stat,etime,args -s "$group" >&2
  exit 1
}
# wait_for SECONDS COMMAND...: true once the command succeeds, false at the deadline.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
gone() { ! kill -0 "$1" 2>/dev/null; }

# interrupted COMMAND...: runs it as a terminal's foreground job, presses Ctrl-C once the
# daemon has reached the board, and leaves its exit status in $status.
interrupted() {
  # A session of its own, so the job leads its own process group (as a terminal's foreground
  # job does) whether or not this shell has job control, and this script is never in it.
  # The demo keeps its logs under TMPDIR, here inside the test's own folder.
  # The output is emptied here, not by the job's redirection: that runs in the job after the
  # fork, and the wait below could still find the previous run's "host connected" and press
  # Ctrl-C before the job had its own process group.
  : >"$out"
  TMPDIR="$work" DEMO_CYCLE_SECONDS=60 setsid "$@" >>"$out" 2>&1 &
  group=$!
  wait_for 60 grep -q "host connected" "$out" || fail "the daemon did not reach the virtual board"
  kill -INT -- "-$group"
  wait_for 30 gone "$group" || fail "the demo did not stop on Ctrl-C"
  wait "$group"
  status=$?
  group=""
  # The demo keeps the daemon's log for the user; the test has read what it needs.
  local log
  log=$(sed -n 's/^Daemon output: //p' "$out")
  [[ -n "$log" ]] || fail "the demo did not finish its stop"
  rm -rf "$(dirname "$log")"
  [[ "$log" == "$work"/* ]] || fail "the demo kept its logs outside TMPDIR: $log"
}

interrupted "$source_dir/scripts/demo" "$build_dir"
[[ $status -eq 0 ]] || fail "scripts/demo ended with status $status after Ctrl-C"

# make is interrupted too and ends by the signal; what matters is that it reports no error.
if command -v make >/dev/null; then
  interrupted make --no-print-directory -C "$source_dir" -o build demo BUILD="$build_dir"
  if grep -q "^make: \*\*\*.*Error" "$out"; then
    fail "make reported the demo's stop as an error"
  fi
fi
echo "PASS: Ctrl-C ends the demo without an error"
