#!/usr/bin/env bash
# A title-bar drag of the real main window by +100,+50 and back, under each window manager there is: openbox
# and fluxbox move the window themselves when asked (they list _NET_WM_MOVERESIZE in _NET_SUPPORTED); twm
# does not offer that, and neither does a display without a window manager, so there Quellix follows the
# pointer itself. Every drag must move the window exactly by the pointer's delta. A window manager that is
# not installed is passed over.
# Usage: main_window_drag_test.sh <quellix executable> <fake agent>   (under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$1
agent=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/screen_ocr.sh"
require_ocr_tools xprop xev

home=$(mktemp -d)
pid=
wm=
watcher=
cleanup() {
  local child
  xdotool mouseup 1 2>/dev/null
  for child in $pid $wm $watcher; do kill "$child" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
export XDG_CONFIG_HOME=$home/config
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export GSI_AGENT_DATA_DIR=$home/agent MORVASH_GSI_AGENT_EXE=$agent
# twm places a new window where it asks to be instead of waiting for the user to place it.
printf 'RandomPlacement\nUsePPosition "on"\n' >"$home/twmrc"

# Move requests to the window manager are messages to the root window, which a watcher of it sees too.
xev -root -event substructure -event property >"$home/root-events.log" 2>/dev/null &
watcher=$!
watching() {
  xprop -root -f _QUELLIX_TEST_WATCH 8s -set _QUELLIX_TEST_WATCH 1
  grep -q '_QUELLIX_TEST_WATCH' "$home/root-events.log"
}
within 10 watching || fail "xev did not watch the root window"
move_requests() { grep -c '_NET_WM_MOVERESIZE' "$home/root-events.log"; }
offers_moves() { wm_named && xprop -root _NET_SUPPORTED 2>/dev/null | grep -q '_NET_WM_MOVERESIZE\b'; }

# A window manager that advertises itself (EWMH) names its check window; twm and none do not.
wm_named() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
start_wm() {
  case $1 in
    openbox) openbox --sm-disable >/dev/null 2>&1 & ;;
    fluxbox) fluxbox >/dev/null 2>&1 & ;;
    twm) LC_ALL=C twm -f "$home/twmrc" >/dev/null 2>&1 & ;;
    none) return 0 ;;
  esac
  wm=$!
  case $1 in
    # twm names nothing: it is seen at work once it frames the main window.
    openbox | fluxbox) within 30 wm_named || fail "$1 did not start" ;;
  esac
}
wm_gone() {
  local state
  state=$(ps -o stat= -p "$wm" 2>/dev/null)
  [[ -z $state || $state == Z* ]]
}
stop_wm() {
  [[ -n $wm ]] || return 0
  kill "$wm" 2>/dev/null
  # fluxbox does not always end on SIGTERM.
  within 10 wm_gone || kill -9 "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  wm=
  # A manager that ends may leave its properties behind; the next one sets its own.
  xprop -root -remove _NET_SUPPORTING_WM_CHECK 2>/dev/null
  xprop -root -remove _NET_SUPPORTED 2>/dev/null
}

# The window's corner on the screen, as the server has it (xdotool adds a frame's offset again under twm).
geometry() { xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }'; }
at() { [[ "$(geometry)" == "$1 $2" ]]; }
framed() { ! xwininfo -tree -id "$window" | grep -q 'Parent window id: .*(the root window)'; }

# Presses on the title bar's empty middle at $1,$2 and moves the pointer by $3,$4 in steps, then until the
# window is there (the page asks for the move a moment after the press; a motion before that is not seen
# by a move that has not started); releases; waits for the window to rest there.
drag() {
  local px=$1 py=$2 dx=$3 dy=$4 wx wy step requests
  read -r wx wy < <(geometry)
  requests=$(move_requests)
  xdotool mousemove "$px" "$py" mousedown 1
  if [[ $moves == manager ]]; then
    within 10 bash -c "(( \$(grep -c _NET_WM_MOVERESIZE '$home/root-events.log') > $requests ))" ||
      fail "$manager: a press on the title bar asked for no move"
  fi
  for step in 1 2 3 4 5; do xdotool mousemove $((px + step * dx / 5)) $((py + step * dy / 5)); done
  followed() {
    xdotool mousemove $((px + dx - 1)) $((py + dy - 1)) mousemove $((px + dx)) $((py + dy))
    at $((wx + dx)) $((wy + dy))
  }
  within 10 followed
  xdotool mouseup 1
  within 10 at $((wx + dx)) $((wy + dy))
  local x y
  read -r x y < <(geometry)
  [[ $((x - wx)) -eq $dx && $((y - wy)) -eq $dy ]] ||
    fail "$manager: a drag by $dx,$dy moved the window by $((x - wx)),$((y - wy))"
  if [[ $moves == manager ]]; then
    (($(move_requests) > requests)) || fail "$manager: the window manager was not asked to move the window"
  else
    (($(move_requests) == requests)) || fail "$manager: a move was asked of a window manager that offers none"
  fi
}

tried=0
for manager in openbox twm fluxbox none; do
  if [[ $manager != none ]] && ! command -v "$manager" >/dev/null; then
    echo "skipped: $manager is not installed"
    continue
  fi
  start_wm "$manager"
  "$exe" >"$home/out.log" 2>"$home/err.log" &
  pid=$!
  wait_main_window "$pid" 30 || { cat "$home/err.log" >&2; fail "$manager: no mapped main window"; }
  if [[ $manager == twm ]]; then within 30 framed || fail "twm did not frame the main window"; fi
  moves=own
  offers_moves && moves=manager
  read -r x0 y0 < <(geometry)
  # The page takes the press once its title bar is drawn.
  title_drawn() { [[ $(read_region "$x0" "$y0" 300 34) == *Quellix* ]]; }
  within 40 title_drawn || fail "$manager: the title bar at $x0,$y0 was not drawn"
  drag $((x0 + 500)) $((y0 + 17)) 100 50
  echo "ok: $manager ($moves move): a drag by 100,50 moved the window by 100,50"
  # Back again: what was learnt of the window manager on the first move holds for the next.
  drag $((x0 + 600)) $((y0 + 67)) -100 -50
  echo "ok: $manager: a drag by -100,-50 moved it back"
  kill "$pid"
  wait "$pid" 2>/dev/null
  pid=
  stop_wm
  tried=$((tried + 1))
done
((tried > 0)) || fail "no window manager was tried"
echo "ok: the main window follows a title-bar drag exactly"
