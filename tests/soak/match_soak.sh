#!/usr/bin/env bash
# A soak, not a CI test: the real main mode in a live match over a dota2.exe window (game state every
# second, advice every ADVICE_MS, a map reaction and an enemy marker shown), for MINUTES minutes, then
# the match over for AFTER minutes, MATCHES times over (each a new match id). Before the first match, Dota
# runs in its menus for a minute with the overlay host started and hidden. Every minute it notes the resident memory of the whole tree (main
# process, containment keeper, overlay host and every web and network process; the agent is not ours)
# and of the overlay host's web process; every 10 minutes, and at the ends, it prints them.
# Usage: match_soak.sh <quellix> <fake agent> <dota2.exe helper> <GSI poster> [MINUTES 120] [ADVICE_MS 3000] [AFTER 4]
#        [MATCHES 1]
#        (under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$(realpath "$1")
agent=$(realpath "$2")
helper=$(realpath "$3")
poster=$(realpath "$4")
minutes=${5:-120}
advice_ms=${6:-3000}
after=${7:-4}
matches=${8:-1}
# shellcheck source=../app/match_rig.sh
source "${BASH_SOURCE%/*}/../app/match_rig.sh"
rig_game_from_start
echo menus >"$home/phase"
node "$poster" "$cfg" "$home/phase" 1000 >"$home/poster.log" 2>&1 &
posting=$!
wait_until 10 grep -q '^menus 200$' "$home/poster.log" || fail "the agent did not take Dota's post"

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
wait_until 60 host_web_pid >/dev/null || fail "no overlay host with a web process in Dota's menus"
sleep 60
sample "before the match" 0

# Minutes count on from the first match's start; the samples file notes each minute with its match.
clock=0
for ((match = 1; match <= matches; match++)); do
  stamp=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%S.000Z)
  echo "game_in_progress 800000000$match" >"$home/phase"
  started=$(now_ms)
  control state '{"status":{"gsi":{"connected":true,"lastPayloadAt":"'"$stamp"'"},"game":{"phase":"in_progress","gameTimeSec":600,"matchId":"SOAK'$match'"},
   "mapReactions":[{"kind":"isolated_ally_gank","severity":"critical","action":"help","position":{"x":3000,"y":-4000},"cooldownKey":"g1"}],
   "enemyLastSeen":[{"heroName":"npc_dota_hero_pudge","position":{"x":0,"y":0},"lastSeenAtGameTimeSec":590,"expiresAtGameTimeSec":99999}]}}' ||
    fail "the agent took no status"
  wait_until 45 content_shown || fail "the overlay was not shown over the Dota window in match $match"
  echo "ok: match $match, the overlay is shown over the Dota window $(($(now_ms) - started)) ms after the match began"
  per_second=$(awk -v ms="$advice_ms" 'BEGIN { printf "%.4f", 1000 / ms }')
  control flood "{\"type\":\"advice_message\",\"payloads\":$advice_payloads,\"perSecond\":$per_second,\"durationMs\":$((minutes * 60000))}" ||
    fail "the agent refused the advice feed"
  for ((m = 1; m <= minutes; m++)); do
    sleep 60
    clock=$((clock + 1))
    kill -0 "$pid" 2>/dev/null || fail "the main process ended in minute $clock"
    if ((m % 10 == 0 || m == minutes)); then sample "match $match" "$clock"; else sample "match $match" "$clock" >/dev/null; fi
  done
  echo post_game >"$home/phase"
  control state '{"status":{"gsi":{"connected":true,"lastPayloadAt":"'"$(date -u +%Y-%m-%dT%H:%M:%S.000Z)"'"},"game":{"phase":"post_game","gameTimeSec":0,"matchId":"SOAK'$match'"},"mapReactions":[],"enemyLastSeen":[]}}'
  for ((m = 1; m <= after; m++)); do
    sleep 60
    clock=$((clock + 1))
    sample "after match $match" "$clock"
  done
done
# Every minute's figures, for a short soak's slope.
awk '{ printf "%s%d: %.1f/%.1f", (NR > 1 ? ", " : "minute (tree/web MiB) "), $1, $2 / 1024, $3 / 1024 } END { print "" }' "$home/samples"
# Growth after the first 10 minutes of the first match (after its first minute in a shorter one), and what
# its end gave back.
awk -v minutes="$minutes" -v after="$after" '
  $1 == 0 { beforew = $3 }
  $1 == (minutes < 10 ? 1 : 10) { base = $2; basew = $3 }
  $1 == minutes { end = $2; endw = $3 }
  $1 == minutes + after { last = $2; lastw = $3 }
  END { if (base > 0) printf "growth from minute 10 to the end of the first match: tree %+.1f %%, overlay web process %+.1f %%; after it: tree %+.1f MiB, web %+.1f MiB (%+.1f MiB over its level before the match)\n", 100 * (end - base) / base, 100 * (endw - basew) / basew, (last - end) / 1024, (lastw - endw) / 1024, (lastw - beforew) / 1024 }' "$home/samples"
