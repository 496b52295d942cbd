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
for tool in openbox xdotool xwininfo xprop xrdb node curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

home=$(mktemp -d)
wm= pid= dota= posting= agent_pid= keep=
fail() {
  echo "FAIL: $*" >&2
  for f in err.log poster.log; do
    [[ -s "$home/$f" ]] && { echo "--- $f (last lines)" >&2; tail -n 25 "$home/$f" >&2; }
  done
  keep=1
  exit 1
}
cleanup() {
  local child
  for child in $posting $pid $agent_pid; do kill "$child" 2>/dev/null && wait "$child" 2>/dev/null; done
  for child in $dota $wm; do kill "$child" 2>/dev/null; done
  wait 2>/dev/null
  xrdb -remove 2>/dev/null
  if [[ -n $keep ]]; then echo "kept $home" >&2; else rm -rf "$home"; fi
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
export XDG_CONFIG_HOME=$home/config
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cd "$home" || exit 1
echo 'Xft.dpi: 96' | xrdb -merge

now_ms() { echo $(($(date +%s%N) / 1000000)); }
wait_until() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    (($(now_ms) < deadline)) || return 1
    sleep 0.1
  done
}

# The agent is external, so this script holds its token and can drive it.
token=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
gsi_token=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
mkdir -m 0700 "$home/agent"
GSI_AGENT_DATA_DIR=$home/agent GSI_AGENT_PORT=0 GSI_AGENT_LOCAL_API_TOKEN=$token GSI_AUTH_TOKEN=$gsi_token \
  "$agent" >"$home/agent.out" 2>&1 &
agent_pid=$!
log=$home/agent/fake-agent-requests.jsonl
port=
agent_port() { port=$(grep -o '"event":"listening"[^}]*"port":[0-9]*' "$log" 2>/dev/null | grep -o '[0-9]*$'); [[ -n $port ]]; }
wait_until 15 agent_port || fail "the fake agent did not start"
control() {
  curl -fsS -o /dev/null -H "authorization: Bearer $token" -H 'content-type: application/json' \
    -d "$2" "http://127.0.0.1:$port/__control/$1"
}

steam=$home/.steam/steam
gsi_dir="$steam/steamapps/common/dota 2 beta/game/dota/cfg/gamestate_integration"
cfg=$gsi_dir/gamestate_integration_morvash.cfg
mkdir -p "$gsi_dir"
printf '"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"%s"\n\t}\n}\n' "$steam" >"$steam/steamapps/libraryfolders.vdf"

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_until 10 wm_running || fail "openbox did not start"

MORVASH_GSI_AGENT_MANAGED=0 GSI_AGENT_ENDPOINT=http://127.0.0.1:$port GSI_AGENT_LOCAL_API_TOKEN=$token \
  GSI_AUTH_TOKEN=$gsi_token "$exe" >"$home/out.log" 2>"$home/err.log" &
pid=$!
wait_until 30 test -s "$cfg" || fail "the start wrote no GSI file into $gsi_dir"
cfg_ms=$(date -r "$cfg" +%s%3N)
file_is_old() { (($(now_ms) >= cfg_ms + 2000)); }
wait_until 5 file_is_old

mkfifo "$home/dota.in"
exec 4<>"$home/dota.in"
"$helper" 300 150 1280 720 <&4 >"$home/dota.out" 2>&1 &
dota=$!
answered() { (($(grep -c '^ok ' "$home/dota.out" 2>/dev/null) >= $1)); }
wait_until 10 answered 1 || fail "the dota2.exe helper did not start"
echo focus >&4
wait_until 10 answered 2 || fail "the helper did not take the focus"

host_pid() {
  local child keeper
  for child in $(for keeper in $(pgrep -P "$pid"); do pgrep -P "$keeper"; done); do
    tr '\0' ' ' 2>/dev/null <"/proc/$child/cmdline" | grep -q -- '--overlay-host' && { echo "$child"; return 0; }
  done
  return 1
}
content_shown() {
  local host id
  host=$(host_pid) || return 1
  for id in $(xdotool search --all --pid "$host" --name '^Quellix Overlay$' 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}
echo game_in_progress >"$home/phase"
node "$poster" "$cfg" "$home/phase" 1000 >"$home/poster.log" 2>&1 &
posting=$!
wait_until 10 grep -q '^game_in_progress 200$' "$home/poster.log" || fail "the agent did not take Dota's post"
wait_until 45 content_shown || fail "the overlay was not shown over the Dota window"
echo "ok: the overlay is shown over the Dota window in a live match"

stamp=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%S.000Z)
control state '{"status":{"gsi":{"connected":true,"lastPayloadAt":"'"$stamp"'"},"game":{"phase":"in_progress","gameTimeSec":600,"matchId":"SOAK"},
 "mapReactions":[{"kind":"isolated_ally_gank","severity":"critical","action":"help","position":{"x":3000,"y":-4000},"cooldownKey":"g1"}],
 "enemyLastSeen":[{"heroName":"npc_dota_hero_pudge","position":{"x":0,"y":0},"lastSeenAtGameTimeSec":590,"expiresAtGameTimeSec":99999}]}}' ||
  fail "the agent took no status"
payloads='[{"id":"m","channel":"macro","text":"Иди в лес","priority":"high","category":"plan"},
 {"id":"a","channel":"micro","adviceRuleId":"a","text":"Смотри на карту","priority":"normal","category":"vision"},
 {"id":"p","channel":"purchase","text":"Купи ботинки","priority":"normal","category":"item"},
 {"id":"b","channel":"micro","adviceRuleId":"b","text":"Отходи","priority":"emergency","category":"danger"},
 {"id":"c","channel":"micro","adviceRuleId":"c","text":"Стакай лагерь","priority":"normal","category":"farm"}]'
per_second=$(awk -v ms="$advice_ms" 'BEGIN { printf "%.4f", 1000 / ms }')
control flood "{\"type\":\"advice_message\",\"payloads\":$payloads,\"perSecond\":$per_second,\"durationMs\":$((minutes * 60000))}" ||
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
host_web_pid() {
  local host
  host=$(host_pid) || return 1
  for p in $(pgrep -P "$host"); do [[ $(cat "/proc/$p/comm" 2>/dev/null) == WebKitWebProces ]] && { echo "$p"; return 0; }; done
  return 1
}
sample() { # label minute
  local total=0 p web=0 w
  for p in $(tree_pids); do total=$((total + $(rss_kib "$p"))); done
  w=$(host_web_pid) && web=$(rss_kib "$w")
  echo "$2 $total $web" >>"$home/samples"
  printf '%s minute %3s: tree %7.1f MiB, overlay web process %6.1f MiB\n' "$1" "$2" "$(awk -v k="$total" 'BEGIN { print k / 1024 }')" "$(awk -v k="$web" 'BEGIN { print k / 1024 }')"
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
