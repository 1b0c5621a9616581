#!/usr/bin/env bash
# console_events_test.sh - sends Ctrl+C (SIGINT under Wine) to console_events and checks how it ended.
#
# Usage: console_events_test.sh handled|passed PROGRAM EMULATOR...
# handled: the handler saw CTRL_C_EVENT once and the program ended with 100.
# passed:  the handler saw it once and the default handling ended the program
#          before its own wait ran out (which would give 99).
set -u
mode=$1 program=$2
shift 2
output=$(mktemp)
trap 'rm -f "$output"' EXIT

"$@" "$program" "$mode" 60000 >"$output" 2>&1 &
pid=$!
for _ in $(seq 400); do
  grep -q ready "$output" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q ready "$output"; then
  echo "console_events never got ready:"; cat "$output"; kill "$pid" 2>/dev/null; exit 1
fi
kill -INT "$pid"
wait "$pid"
status=$?
events=$(tr -d '\r' <"$output" | grep -c '^event 0$')
echo "mode $mode: status $status, CTRL_C_EVENT calls $events"
cat "$output"
[ "$events" = 1 ] || { echo "expected exactly one call of the handler"; exit 1; }
case "$mode" in
  handled) [ "$status" = 100 ] ;;
  passed) [ "$status" != 99 ] && [ "$status" != 100 ] ;;
  *) exit 2 ;;
esac
