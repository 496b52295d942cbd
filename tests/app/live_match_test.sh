#!/usr/bin/env bash
# The real main mode under openbox, signed in, with the fake agent as its managed agent and a dota2.exe
# window with the focus. A stand-in for Dota posts game states to the address and with the token of the
# GSI file that Quellix wrote at its start. During a match the main page enters game mode and the overlay
# host shows its two windows over the Dota window (96 dpi); once the posts turn to "post_game" heartbeats,
# game mode ends, the windows hide and the page takes no new entry while those heartbeats keep coming; the
# same host has its pages in a new web process then, which gives back what the match's drawing took.
# Then, with the posts going on every second, the menus, and a second match with a new match id from its
# hero selection on: game mode is entered again and both windows come back, and they hide at its end.
# The entries are seen, where strace can attach, in the main process's writes to the overlay host.
# Usage: live_match_test.sh <quellix executable> <fake agent> <dota2.exe helper> <GSI poster>
#        (under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$1
agent=$2
helper=$3
poster=$4
# shellcheck source=match_rig.sh
source "${BASH_SOURCE%/*}/match_rig.sh"
for tool in openbox xdotool xwininfo xprop xrdb node; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

home=$(mktemp -d)
began=$(date +%s%N)
wm= pid= dota= posting= tracer=
fail() {
  echo "FAIL: $*" >&2
  for f in err.log poster.log; do
    [[ -s "$home/$f" ]] && { echo "--- $f (last lines)" >&2; tail -n 15 "$home/$f" >&2; }
  done
  exit 1
}
cleanup() {
  local child
  # The tracer first, so that it lets go of the main process before that ends.
  for child in $tracer $posting $pid; do kill "$child" 2>/dev/null && wait "$child" 2>/dev/null; done
  for child in $dota $wm; do kill "$child" 2>/dev/null; done
  wait 2>/dev/null
  xrdb -remove 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
export XDG_CONFIG_HOME=$home/config
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export GSI_AGENT_DATA_DIR=$home/agent MORVASH_GSI_AGENT_EXE=$agent
log=$GSI_AGENT_DATA_DIR/fake-agent-requests.jsonl
echo 'Xft.dpi: 96' | xrdb -merge

# A Steam library with Dota's configuration folder, there before the start: the start-up synchronisation
# writes the GSI file into it while no Dota runs, so the Dota started afterwards has it loaded.
rig_steam_library

rig_window_manager

"$exe" >"$home/out.log" 2>"$home/err.log" &
pid=$!
main_window_mapped() {
  local id
  for id in $(xdotool search --all --pid "$pid" --name '^Quellix$' 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}
# The first start of the agent holds the start-up for as long as the program allows it: one attempt and up to
# three retries of 15 s each, after pauses of 0.5, 1 and 2 s; the synchronisation follows it.
agent_start_limit=80
wait_until "$agent_start_limit" main_window_mapped || fail "no mapped main window"
wait_until "$agent_start_limit" test -s "$cfg" || fail "the start wrote no GSI file into $gsi_dir"
echo "ok: the main window is up and the GSI file written"
# The restart rule compares the file's time with the game's start, which is known to a second only (from
# the boot time in /proc/stat): the game starts a good second after the file, as it would in life.
cfg_ms=$(date -r "$cfg" +%s%3N)
file_is_old() { (($(now_ms) >= cfg_ms + 2000)); }
wait_until 5 file_is_old

# The game's window, mapped at once; the helper ends at the end of its input, which this descriptor keeps
# open until the helper is killed.
mkfifo "$home/dota.in"
exec 4<>"$home/dota.in"
"$helper" 300 150 1280 720 <&4 >"$home/dota.out" 2>&1 &
dota=$!
# True once the helper has answered $1 times.
answered() { (($(grep -c '^ok ' "$home/dota.out" 2>/dev/null) >= $1)); }
wait_until 10 answered 1 || fail "the dota2.exe helper did not start"
dota_window=$(sed -n '1s/^ok //p' "$home/dota.out")
dota_viewable() { xwininfo -id "$dota_window" 2>/dev/null | grep -q 'Map State: IsViewable'; }
wait_until 10 dota_viewable || fail "the Dota window was not mapped"
echo focus >&4
wait_until 10 answered 2 || fail "the helper did not take the focus"
# Where openbox put it: the client area, as the overlay host reads it.
read -r dx dy dw dh < <(xwininfo -id "$dota_window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
  /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }')

# The overlay host (a host that failed is replaced).
wait_until 30 host_pid >/dev/null || fail "no overlay host started"

# "shown X,Y WxH" of the host's mapped window with the title $1, else "hidden"; both windows, content first.
placement() {
  local id info out=hidden host
  host=$(host_pid) || { echo hidden; return; }
  for id in $(xdotool search --all --pid "$host" --name "^$1\$" 2>/dev/null); do
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    grep -q 'Map State: IsViewable' <<<"$info" || continue
    out=$(awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } /Width:/ { w = $2 }
      /Height:/ { h = $2 } END { printf "shown %s,%s %sx%s", x, y, w, h }' <<<"$info")
  done
  echo "$out"
}
overlay() { echo "$(placement 'Quellix Overlay'); $(placement 'Quellix Overlay Controls')"; }
overlay_is() { [[ "$(overlay)" == "$1" ]]; }

# A match: Dota posts its game state every second.
echo game_in_progress >"$home/phase"
node "$poster" "$cfg" "$home/phase" 1000 >"$home/poster.log" 2>&1 &
posting=$!
wait_until 10 grep -q '^game_in_progress 200$' "$home/poster.log" || fail "the agent did not take Dota's post"
match_started=$(now_ms)
# The controls sit 24 px in from the top right corner of the content, 40 x 76 at 96 dpi.
over_game="shown $dx,$dy ${dw}x$dh; shown $((dx + dw - 64)),$((dy + 24)) 40x76"
focused() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | sed 's/.*# //'; }
wait_until 45 overlay_is "$over_game" ||
  fail "the overlay over the Dota window at $dx,$dy ${dw}x$dh reads: $(overlay) (focus on $(focused), Dota is $(printf '0x%x' "$dota_window"))"
echo "ok: $(($(now_ms) - match_started)) ms into the match both overlay windows cover the Dota window: $over_game"
match_host=$(host_pid)
# The host's web process (its pages share one).
host_web() {
  local p
  for p in $(pgrep -P "$match_host"); do [[ $(cat "/proc/$p/comm" 2>/dev/null) == WebKitWebProces ]] && { echo "$p"; return 0; }; done
  return 1
}
match_web=$(host_web) || fail "the overlay host $match_host has no web process"

# From here on every frame the main process writes to the host is seen, where strace can attach: the
# pings show that the trace works, an "activate" frame would be an entry.
traced=
if command -v strace >/dev/null; then
  strace -f -qq -e trace=write -e signal=none -s 256 -o "$home/writes.log" -p "$pid" 2>"$home/strace.err" &
  tracer=$!
  if wait_until 8 grep -sqF '\"ping\"' "$home/writes.log"; then
    traced=1
  else
    echo "note: strace saw no ping ($(head -c 200 "$home/strace.err")); entries are not watched" >&2
    kill "$tracer" 2>/dev/null && wait "$tracer" 2>/dev/null
    tracer=
  fi
fi

forced_refreshes() { grep -c '"path":"/account/stratz/refresh".*"body":{"force":true}' "$log"; }
refreshes_before=$(forced_refreshes)
more_forced_refreshes() { (($(forced_refreshes) > refreshes_before)); }
echo post_game >"$home/phase"
switched=$(now_ms)
wait_until 10 overlay_is "hidden; hidden" || fail "post_game heartbeats left the overlay: $(overlay)"
hidden_after=$(($(now_ms) - switched))
# The resume event reached the page: it refreshes the statistics, forced, when game mode ends.
wait_until 10 more_forced_refreshes || fail "the page heard no end of game mode"
[[ -z "$traced" ]] || grep -qF '\"deactivate\"' "$home/writes.log" || fail "the trace saw no switch-off"
echo "ok: post_game heartbeats ended game mode: the overlay hid ${hidden_after} ms after the switch, the page was told"
new_web_process() { local p; p=$(host_web) && [[ $p != "$match_web" ]]; }
wait_until 20 new_web_process || fail "the overlay's pages kept their web process $match_web after the match"
[[ $(host_pid) == "$match_host" ]] || fail "the overlay host was replaced after the match"
grep -F 'web process of window overlay' "$home/err.log" >&2 && fail "the new web process was reported as an end"
echo "ok: after the match the overlay host $match_host has its pages in a new web process ($match_web, now $(host_web))"

# Heartbeats go on; for the next ten the windows stay unmapped and no entry is asked for. Counted by the
# posts the agent took, however slowly a loaded machine lets the poster send them.
posts_before=$(grep -c '^post_game 200$' "$home/poster.log")
posts=0
watch_start=$(now_ms)
while ((posts < 10)); do
  overlay_is "hidden; hidden" || fail "an overlay window came back during post_game heartbeats: $(overlay)"
  kill -0 "$pid" 2>/dev/null || fail "Quellix ended"
  kill -0 "$posting" 2>/dev/null || fail "the poster ended: $(tail -n 3 "$home/poster.log")"
  (($(now_ms) - watch_start < 60000)) || fail "only $posts post_game heartbeats were taken in 60 s"
  sleep 0.25
  posts=$(($(grep -c '^post_game 200$' "$home/poster.log") - posts_before))
done
watched=$(($(now_ms) - watch_start))
if [[ -n "$traced" ]]; then
  grep -F '\"activate\"' "$home/writes.log" >&2 && fail "an entry was asked for during post_game heartbeats"
  echo "ok: $posts post_game heartbeats in $watched ms: the windows stayed unmapped, no activate frame went to the host"
else
  echo "ok: $posts post_game heartbeats in $watched ms: the windows stayed unmapped"
fi
# The menus, then the next match; Dota never stops posting, so the game state stays live throughout.
echo menus >"$home/phase"
wait_until 10 grep -q '^menus 200$' "$home/poster.log" || fail "the agent did not take the menus' post"
menus_posts() { grep -c '^menus 200$' "$home/poster.log"; }
three_menus_posts() { (($(menus_posts) >= 3)); }
wait_until 10 three_menus_posts || fail "the menus' posts stopped"
overlay_is "hidden; hidden" || fail "an overlay window came back in the menus: $(overlay)"
echo hero_selection 8000000002 >"$home/phase"
wait_until 10 grep -q '^hero_selection 200$' "$home/poster.log" || fail "the agent did not take the hero selection"
echo game_in_progress 8000000002 >"$home/phase"
second_match=$(now_ms)
wait_until 45 overlay_is "$over_game" ||
  fail "the second match got no overlay; it reads: $(overlay) (focus on $(focused))"
echo "ok: $(($(now_ms) - second_match)) ms into the second match both overlay windows cover the Dota window again"
[[ -z "$traced" ]] || grep -qF '\"activate\"' "$home/writes.log" || fail "the trace saw no entry for the second match"
echo post_game 8000000002 >"$home/phase"
wait_until 10 overlay_is "hidden; hidden" || fail "the second match's end left the overlay: $(overlay)"
echo "ok: the second match's end hid the overlay"
echo "ok: the test took $((($(date +%s%N) - began) / 1000000)) ms"
