#!/usr/bin/env bash
# A soak, not a CI test: the real main mode in a live match over a dota2.exe window (game state every
# second, advice every ADVICE_MS, a map reaction and an enemy marker shown), for MINUTES minutes, then
# the match over for AFTER minutes. Every minute it notes the resident memory of the whole tree (main
# process, containment keeper, overlay host and every web and network process; the agent is not ours)
# and of the overlay host's web process; every 10 minutes, and at the ends, it prints them.
# Usage: match_soak.sh <quellix> <fake agent> <dota2.exe helper> <GSI poster> [MINUTES 120] [ADVICE_MS 3000] [AFTER 4]
#        (under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$(realpath "$1")
agent=$(realpath "$2")
helper=$(realpath "$3")
poster=$(realpath "$4")
minutes=${5:-120}
advice_ms=${6:-3000}
after=${7:-4}
# shellcheck source=../app/match_rig.sh
source "${BASH_SOURCE%/*}/../app/match_rig.sh"
rig_live_match_from_start

stamp=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%S.000Z)
control state '{"status":{"gsi":{"connected":true,"lastPayloadAt":"'"$stamp"'"},"game":{"phase":"in_progress","gameTimeSec":600,"matchId":"SOAK"},
 "mapReactions":[{"kind":"isolated_ally_gank","severity":"critical","action":"help","position":{"x":3000,"y":-4000},"cooldownKey":"g1"}],
 "enemyLastSeen":[{"heroName":"npc_dota_hero_pudge","position":{"x":0,"y":0},"lastSeenAtGameTimeSec":590,"expiresAtGameTimeSec":99999}]}}' ||
  fail "the agent took no status"
per_second=$(awk -v ms="$advice_ms" 'BEGIN { printf "%.4f", 1000 / ms }')
control flood "{\"type\":\"advice_message\",\"payloads\":$advice_payloads,\"perSecond\":$per_second,\"durationMs\":$((minutes * 60000))}" ||
  fail "the agent refused the advice feed"

# The tree: the main process and all its descendants but the agent's own (it is external here anyway).
tree_pids() {
  local all=$pid next=$pid
  while [[ -n $next ]]; do
    next=$(for p in $next; do cat /proc/"$p"/task/*/children 2>/dev/null; done | tr ' ' '\n' | grep . || true)
    all="$all $next"
  done
  echo $all
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# Of a process's resident memory, its anonymous and its shared-memory part (WebKit's buffers), in MiB.
rss_split() { awk '/^RssAnon:/ { a = $2 } /^RssShmem:/ { s = $2 } END { printf "anonymous %.1f, shared %.1f", a / 1024, s / 1024 }' "/proc/$1/status" 2>/dev/null; }
host_web_pid() {
  local host
  host=$(host_pid) || return 1
  for p in $(pgrep -P "$host"); do [[ $(cat "/proc/$p/comm" 2>/dev/null) == WebKitWebProces ]] && { echo "$p"; return 0; }; done
  return 1
}
sample() { # label minute
  local total=0 p web=0 w split=
  for p in $(tree_pids); do total=$((total + $(rss_kib "$p"))); done
  w=$(host_web_pid) && web=$(rss_kib "$w") && split=$(rss_split "$w")
  echo "$2 $total $web" >>"$home/samples"
  printf '%s minute %3s: tree %7.1f MiB, overlay web process %6.1f MiB (%s)\n' "$1" "$2" "$(awk -v k="$total" 'BEGIN { print k / 1024 }')" "$(awk -v k="$web" 'BEGIN { print k / 1024 }')" "$split"
}
sample match 0
for ((m = 1; m <= minutes; m++)); do
  sleep 60
  kill -0 "$pid" 2>/dev/null || fail "the main process ended in minute $m"
  if ((m % 10 == 0 || m == minutes)); then sample match "$m"; else sample match "$m" >/dev/null; fi
done
echo post_game >"$home/phase"
control state '{"status":{"gsi":{"connected":true,"lastPayloadAt":"'"$(date -u +%Y-%m-%dT%H:%M:%S.000Z)"'"},"game":{"phase":"post_game","gameTimeSec":0,"matchId":"SOAK"},"mapReactions":[],"enemyLastSeen":[]}}'
for ((m = 1; m <= after; m++)); do
  sleep 60
  sample "after the match" "$((minutes + m))"
done
# Growth after the first 10 minutes, and what the end of the match gave back.
awk -v minutes="$minutes" '
  $1 == 10 || (minutes < 10 && $1 == 1) { base = $2; basew = $3 }
  $1 == minutes { end = $2; endw = $3 }
  { last = $2; lastw = $3 }
  END { if (base > 0) printf "growth from minute 10 to the end of the match: tree %+.1f %%, overlay web process %+.1f %%; after the match: tree %+.1f MiB, web %+.1f MiB\n", 100 * (end - base) / base, 100 * (endw - basew) / basew, (last - end) / 1024, (lastw - endw) / 1024 }' "$home/samples"
