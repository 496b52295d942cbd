#!/usr/bin/env bash
# The real main mode in a live match, its overlay shown over a dota2.exe window, while the agent floods the
# pages with advice: five bursts of 10 s at 1,000 advices a second. The main process must live through all
# of them, and after each the overlay is shown again and its process tree is back to rest within seconds.
# Build with the asan preset to have AddressSanitizer watch the main process and the overlay host; with
# core dumps allowed (ulimit -c) a crash leaves its core in the home folder, which is kept then.
# Usage: advice_flood_test.sh <quellix executable> <fake agent> <dota2.exe helper> <GSI poster> [FLOODS]
#        (under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$(realpath "$1")
agent=$(realpath "$2")
helper=$(realpath "$3")
poster=$(realpath "$4")
floods=${5:-5}
# shellcheck source=match_rig.sh
source "${BASH_SOURCE%/*}/match_rig.sh"
rig_live_match_from_start

# CPU ms that host $1 and its descendants (the web process) used so far; fails when it runs no web process.
tree_cpu_ms() {
  local host=$1 tick
  tick=$(getconf CLK_TCK)
  local pids=("$host") p total=0
  for p in $(pgrep -P "$host"); do pids+=("$p" $(pgrep -P "$p")); done
  ((${#pids[@]} > 1)) || return 1
  for p in "${pids[@]}"; do
    [[ -r /proc/$p/stat ]] || continue
    total=$((total + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo $((total * 1000 / tick))
}

floods_ended() { (($(grep -c '"event":"flood-ended"' "$log") >= $1)); }
for ((round = 1; round <= floods; round++)); do
  host_before=$(host_pid)
  control flood "{\"type\":\"advice_message\",\"payloads\":$advice_payloads,\"perSecond\":1000,\"durationMs\":10000}" ||
    fail "the agent refused the flood"
  wait_until 30 floods_ended "$round" || fail "flood $round did not end"
  kill -0 "$pid" 2>/dev/null || fail "the main process ended during flood $round"
  # Back to rest: the host's tree uses under two thirds of a core over 3 s, from 1 s after the burst (a page
  # still working through a backlog uses a whole core for minutes; the bound holds on a busy machine and on
  # an AddressSanitizer build). Both pauses are the measure itself, not waits for an event: the second of
  # grace is what "back to rest within seconds" allows, and three seconds tell a page at rest from one
  # with a backlog. One host, the same, with its web process, is measured over the whole window.
  sleep 1
  host=$(host_pid) || fail "no overlay host after flood $round"
  cpu0=$(tree_cpu_ms "$host") || fail "the host runs no web process after flood $round"
  sleep 3
  cpu1=$(tree_cpu_ms "$host") || fail "the host's web process ended in the measure after flood $round"
  [[ $(host_pid) == "$host" ]] || fail "the host was replaced in the measure after flood $round"
  cpu=$((cpu1 - cpu0))
  wait_until 20 content_shown || fail "the overlay was not shown again after flood $round"
  kill -0 "$pid" 2>/dev/null || fail "the main process ended after flood $round"
  host_now=$(host_pid)
  echo "ok: flood $round: the main process lives; host ${host_before} -> ${host_now}; host tree ${cpu} ms CPU in the 3 s from 1 s after the burst"
  ((cpu < 2000)) || fail "the host's tree was not at rest after flood $round: ${cpu} ms in 3 s"
done
grep -q 'ERROR: AddressSanitizer' "$home/err.log" && fail "AddressSanitizer reported an error"
# WebKit is built without type information: its objects released through this program's copy of the
# shared pointer's code read as "invalid vptr" to the sanitizer's type check. Every other report counts.
grep 'runtime error:' "$home/err.log" | grep -qv "does not point to an object of type '_Sp_counted_base" &&
  fail "UndefinedBehaviorSanitizer reported an error"
echo "ok: the main process lived through $floods floods"
