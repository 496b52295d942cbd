#!/usr/bin/env bash
# The real main mode on a virtual display under openbox, with the fake agent as its managed agent, read back
# by OCR: the title bar shows "Quellix"; a press and move on it drags the window, a quick click or a right
# press does not; minimise and close-to-tray; and, signed in with a live status, the GSI dialog: install
# into a Dota folder made after the start while a dota2.exe runs, the restart request, and the dialog
# closing by itself once that dota2.exe has been restarted.
# Usage: main_window_page_test.sh <quellix executable> <fake agent> <dota2.exe helper>
#        (under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$1
agent=$2
helper=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/screen_ocr.sh"
require_ocr_tools openbox xprop

home=$(mktemp -d)
pid=
wm=
watcher=
dota=
cleanup() {
  local child
  for child in $dota $pid $wm $watcher; do kill "$child" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
export XDG_CONFIG_HOME=$home/config
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export GSI_AGENT_DATA_DIR=$home/agent MORVASH_GSI_AGENT_EXE=$agent
# For the second run: signed in, and a payload time in the future, so the status counts as live throughout.
cat >"$home/live.json" <<'EOF'
{"state": {"status": {"gsi": {"connected": true, "lastPayloadAt": "2099-01-01T00:00:00.000Z"},
                      "game": {"phase": "in_progress", "gameTimeSec": 300, "matchId": "8000000001"}}}}
EOF

openbox --sm-disable >/dev/null 2>&1 &
wm=$!

# The helper ends at the end of its input; this descriptor keeps its input open until it is killed.
mkfifo "$home/dota.in"
exec 4<>"$home/dota.in"
start_dota() {
  "$helper" <&4 >/dev/null 2>&1 &
  dota=$!
}
start_dota

# Starts Quellix (with the fake agent's scenario $1, if any) and waits for its mapped main window.
start_quellix() {
  FAKE_AGENT_SCENARIO=${1:-} "$exe" >"$home/out.log" 2>"$home/err.log" &
  pid=$!
  wait_main_window "$pid" 30 || { cat "$home/err.log" >&2; fail "no mapped main window"; }
}
stop_quellix() {
  kill "$pid"
  wait "$pid" 2>/dev/null
  pid=
}

geometry() { xdotool getwindowgeometry "$window" | sed -n 's/ *Position: \([0-9-]*\),\([0-9-]*\).*/\1 \2/p'; }
# The dialog sits in the middle of the window; OCR reads only that part, which is quicker.
dialog_box() { echo "$((x1 + 300)) $((y1 + 230)) 580 300"; }
# The screen position of the first word starting with $1 (centre), from OCR of the dialog's part.
find_word() {
  shot
  local x y w h
  read -r x y w h < <(dialog_box)
  ocr_ready "${w}x$h+$x+$y" "$home/win.png"
  tesseract "$home/win.png" - -l rus+eng tsv 2>/dev/null |
    awk -F'\t' -v w="$1" -v ox="$x" -v oy="$y" \
      'index($12, w) == 1 { printf "%d %d\n", ox + ($7 + $9 / 2) / 3, oy + ($8 + $10 / 2) / 3; exit }'
}
wait_word() {
  local word=$1 deadline=$((SECONDS + $2)) found=""
  while ((SECONDS < deadline)); do
    found=$(find_word "$word")
    [[ -n "$found" ]] && { echo "$found"; return 0; }
    sleep 0.5
  done
  return 1
}

start_quellix
read -r x0 y0 < <(geometry)
wait_for_text 60 "$x0" "$y0" 300 34 Quellix || fail "title bar at $x0,$y0 reads: $last_text"
echo "ok: the title bar reads \"Quellix\" (OCR: ${last_text// / })"

# A window move is asked of openbox by a message to the root window, which a watcher of its children sees too.
xev -root -event substructure -event property >"$home/root-events.log" 2>/dev/null &
watcher=$!
move_requests() { grep -c '_NET_WM_MOVERESIZE' "$home/root-events.log"; }
# It watches once it sees a change of a root property of ours.
watching() {
  xprop -root -f _QUELLIX_TEST_WATCH 8s -set _QUELLIX_TEST_WATCH 1
  grep -q '_QUELLIX_TEST_WATCH' "$home/root-events.log"
}
within 10 watching || fail "xev did not watch the root window"
# xev logs the root window's events in the server's order: once it has logged a change of our property made
# now, it has logged every move request made before it.
marks() { grep -c '_QUELLIX_TEST_WATCH' "$home/root-events.log"; }
more_marks() { (($(marks) > $1)); }
xev_caught_up() {
  local before
  before=$(marks)
  xprop -root -f _QUELLIX_TEST_WATCH 8s -set _QUELLIX_TEST_WATCH "$RANDOM"
  within 10 more_marks "$before"
}
at() { [[ "$(geometry)" == "$1" ]]; }
# Waits at most $1 seconds for a move request beyond the first $2.
move_requested() {
  local deadline=$((SECONDS + $1))
  until (($(move_requests) > $2)); do ((SECONDS < deadline)) || return 1; sleep 0.05; done
}

# Press, hold, move: the window follows. The press lands on the bar's empty middle; the pointer moves once
# the page has asked for the move.
requests=$(move_requests)
xdotool mousemove $((x0 + 500)) $((y0 + 17)) mousedown 1
move_requested 10 "$requests" || { xdotool mouseup 1; fail "a press on the title bar asked for no move"; }
for step in 1 2 3 4 5; do xdotool mousemove $((x0 + 500 + step * 20)) $((y0 + 17 + step * 16)); done
xdotool mouseup 1
within 10 at "$((x0 + 100)) $((y0 + 80))"
read -r x1 y1 < <(geometry)
[[ $((x1 - x0)) -eq 100 && $((y1 - y0)) -eq 80 ]] || fail "drag moved the window by $((x1 - x0)),$((y1 - y0))"
echo "ok: a press and move dragged the window by 100,80"

# A quick click, then the pointer moves on with no button held: the window stays. The press asks for a move,
# which the release ends. A right press and move ask for none: the web view shows its context menu once the
# page has had the press, and a move the page asked for would have reached the server before the menu.
requests=$(move_requests)
xdotool mousemove $((x1 + 500)) $((y1 + 17)) click 1
move_requested 10 "$requests" || fail "a quick click on the title bar was not taken"
xdotool mousemove $((x1 + 700)) $((y1 + 300))
requests=$(move_requests)
# Held until the menu shows, as a drag is; the move goes up and left, away from the menu's items.
menus_closed() { [[ -z "$(xdotool search --all --onlyvisible --pid "$pid" 2>/dev/null | grep -vx "$window")" ]]; }
menu_shown() { ! menus_closed; }
xdotool mousemove $((x1 + 500)) $((y1 + 17)) mousedown 3
within 10 menu_shown || { xdotool mouseup 3; fail "a right press on the title bar opened no context menu"; }
xdotool mousemove $((x1 + 400)) $((y1 + 8))
xdotool mouseup 3
xev_caught_up || fail "xev logged nothing more"
(($(move_requests) == requests)) || fail "a right press asked for a move"
# The menu may stay open after the release, and would take the next click. Escape closes it; the main
# window is then the only one shown.
xdotool key Escape
within 10 menus_closed || fail "the context menu stayed open"
read -r x3 y3 < <(geometry)
[[ "$x3 $y3" == "$x1 $y1" ]] || fail "a quick click or a right press moved the window to $x3,$y3"
kill "$watcher" 2>/dev/null
echo "ok: a quick click and a right press moved nothing"

# Minimise: openbox marks the window hidden. Close: hidden to the tray, the process goes on.
xdotool mousemove $((x1 + 1180 - 66)) $((y1 + 17)) click 1
minimised() { xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
within 10 minimised || fail "minimise: $(xprop -id "$window" _NET_WM_STATE)"
echo "ok: \"Свернуть окно\" minimised the window"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowmap "$window"
shown_again() {
  xwininfo -id "$window" | grep -q 'IsViewable' && ! xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN
}
within 10 shown_again || fail "the minimised window did not come back"
read -r x4 y4 < <(geometry)
xdotool mousemove $((x4 + 1180 - 22)) $((y4 + 17)) click 1
unmapped() { xwininfo -id "$window" | grep -q 'IsUnMapped'; }
within 10 unmapped || fail "close did not hide the window"
kill -0 "$pid" 2>/dev/null || fail "close ended the program"
echo "ok: \"Свернуть Quellix в трей\" hid the window and the program runs on"

# The GSI dialog: the first entry attempt of a signed-in, live page checks the configuration. A second
# start with an agent of its own; the Dota folder appears only once the start-up synchronisation (which
# follows the agent's start) has found nothing to install into: its thread has ended. The agent's start
# with its retries takes up to 80 s.
stop_quellix
export GSI_AGENT_DATA_DIR=$home/agent-live
start_quellix "$home/live.json"
page_asked() { grep -q '"path":"/account/session"' "$GSI_AGENT_DATA_DIR/fake-agent-requests.jsonl" 2>/dev/null; }
within 90 page_asked || fail "the page asked the agent nothing"
synced() { kill -0 "$pid" 2>/dev/null && ! grep -qx qlx-gsi-sync /proc/"$pid"/task/*/comm 2>/dev/null; }
within 90 synced || fail "the start-up synchronisation did not end"
steam=$home/.steam/steam
gsi_dir="$steam/steamapps/common/dota 2 beta/game/dota/cfg/gamestate_integration"
mkdir -p "$steam/steamapps/common/dota 2 beta/game/dota/cfg"
printf '"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"%s"\n\t}\n}\n' "$steam" >"$steam/steamapps/libraryfolders.vdf"
read -r x1 y1 < <(geometry)
at=$(wait_word "Подключить" 90) || { read_region $(dialog_box) >&2; fail "no install dialog"; }
[[ $(read_region $(dialog_box)) == *"Подключим"* ]] || fail "the dialog title is missing"
echo "ok: \"Подключим Quellix к Dota 2\" opened by itself"
[[ -e "$gsi_dir/gamestate_integration_morvash.cfg" ]] && fail "the file was there before the install"
read -r bx by <<<"$at"
xdotool mousemove "$bx" "$by" click 1
written() { [[ -e "$gsi_dir/gamestate_integration_morvash.cfg" ]]; }
within 10 written || fail "\"Подключить к игре\" wrote no file"
echo "ok: \"Подключить к игре\" wrote $gsi_dir/gamestate_integration_morvash.cfg"
# The check after the install, or the next of the page's checks every 2 s; a read takes seconds on a busy machine.
wait_word "Перезапустите" 60 >/dev/null || fail "the dialog did not ask for a restart"
echo "ok: with dota2.exe running the dialog reads \"Перезапустите Dota 2\""

# OCR takes seconds; the moment the dialog goes is read from the brightness of its button instead.
button_mean() {
  shot
  convert "$home/shot.png" -crop "200x16+$((bx - 100))+$((by - 8))" +repage -colorspace Gray -format '%[fx:mean]' info:
}
open_mean=$(button_mean)
kill "$dota"
wait "$dota" 2>/dev/null
start_dota
restarted=$(date +%s%N)
closed=
close_deadline=$((SECONDS + 90))
while ((SECONDS < close_deadline)); do
  if awk -v m="$(button_mean)" -v o="$open_mean" 'BEGIN { exit !(m < o / 2) }'; then
    closed=$(date +%s%N)
    break
  fi
  sleep 0.05
done
[[ -n "$closed" ]] || fail "the dialog stayed after dota2.exe restarted"
text=$(read_region $(dialog_box))
[[ "$text" != *"Перезапустите"* && "$text" != *"Проверить"* ]] || fail "the dialog still reads: $text"
echo "ok: the dialog closed by itself $(((closed - restarted) / 1000000)) ms after dota2.exe restarted"
