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
# CPU ms that the host and its descendants (the web process) used so far.
tree_cpu_ms() {
  local host tick
  host=$(host_pid) || { echo 0; return; }
  tick=$(getconf CLK_TCK)
  local pids=("$host") p total=0
  for p in $(pgrep -P "$host"); do pids+=("$p" $(pgrep -P "$p")); done
  for p in "${pids[@]}"; do
    [[ -r /proc/$p/stat ]] || continue
    total=$((total + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo $((total * 1000 / tick))
}

echo game_in_progress >"$home/phase"
node "$poster" "$cfg" "$home/phase" 1000 >"$home/poster.log" 2>&1 &
posting=$!
wait_until 10 grep -q '^game_in_progress 200$' "$home/poster.log" || fail "the agent did not take Dota's post"
wait_until 45 content_shown || fail "the overlay was not shown over the Dota window"
echo "ok: the overlay is shown over the Dota window in a live match"

payloads='[{"id":"m","channel":"macro","text":"Иди в лес","priority":"high","category":"plan"},
 {"id":"a","channel":"micro","adviceRuleId":"a","text":"Смотри на карту","priority":"normal","category":"vision"},
 {"id":"p","channel":"purchase","text":"Купи ботинки","priority":"normal","category":"item"},
 {"id":"b","channel":"micro","adviceRuleId":"b","text":"Отходи","priority":"emergency","category":"danger"},
 {"id":"c","channel":"micro","adviceRuleId":"c","text":"Стакай лагерь","priority":"normal","category":"farm"}]'
floods_ended() { (($(grep -c '"event":"flood-ended"' "$log") >= $1)); }
for ((round = 1; round <= floods; round++)); do
  host_before=$(host_pid)
  control flood "{\"type\":\"advice_message\",\"payloads\":$payloads,\"perSecond\":1000,\"durationMs\":10000}" ||
    fail "the agent refused the flood"
  wait_until 30 floods_ended "$round" || fail "flood $round did not end"
  kill -0 "$pid" 2>/dev/null || fail "the main process ended during flood $round"
  # Back to rest: the host's tree uses under two thirds of a core over 3 s, from 1 s after the burst (a page
  # still working through a backlog uses a whole core for minutes; the bound holds on a busy machine and on
  # an AddressSanitizer build).
  sleep 1
  cpu0=$(tree_cpu_ms)
  sleep 3
  cpu=$(($(tree_cpu_ms) - cpu0))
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
