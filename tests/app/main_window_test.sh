#!/usr/bin/env bash
# The real executable on a virtual display: the main window maps at 1180 x 760 without decorations,
# shows its page from the embedded table, and SIGTERM / SIGINT end the process and its web processes.
# Usage: main_window_test.sh <quellix executable>   (run under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

descendants() {
  local pid=$1 child
  for child in $(pgrep -P "$pid"); do
    echo "$child"
    descendants "$child"
  done
}

# Waits for a mapped top-level window of `pid` named "Quellix"; prints its id.
find_window() {
  local pid=$1 id
  for _ in $(seq 1 150); do
    for id in $(xdotool search --all --pid "$pid" --name '^Quellix$' 2>/dev/null); do
      if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

check_run() {
  local signal=$1
  "$exe" >"$home/out.log" 2>"$home/err.log" &
  local pid=$!
  local window
  window=$(find_window "$pid") || { cat "$home/err.log" >&2; fail "no mapped main window"; }

  local info
  info=$(xwininfo -id "$window")
  grep -q 'Width: 1180' <<<"$info" || fail "width: $(grep Width <<<"$info")"
  grep -q 'Height: 760' <<<"$info" || fail "height: $(grep Height <<<"$info")"
  # Motif hints with the decorations field 0: no frame, no title bar.
  local hints
  hints=$(xprop -id "$window" _MOTIF_WM_HINTS)
  [[ "$hints" =~ =\ 0x[0-9a-f]+,\ 0x[0-9a-f]+,\ 0x0 ]] || fail "decorations: $hints"

  # The page came from the embedded table: the web process rendered it and the title is the page's.
  # Only composited views need a GL display in the process that owns the window, and only the overlay's
  # transparent windows have them: the main process loads no EGL vendor, its web process does (it paints
  # with one). The overlay host keeps its own; the screen test's fade fails without it.
  local web="" painting=""
  local deadline=$((SECONDS + 30))
  while [[ -z "$painting" ]] && ((SECONDS < deadline)); do
    local child
    for child in $(pgrep -P "$pid"); do
      [[ $(cat "/proc/$child/comm" 2>/dev/null) == WebKitWebProces ]] && web=$child
    done
    [[ -n "$web" ]] && grep -q 'libEGL_' "/proc/$web/maps" 2>/dev/null && painting=1
    [[ -n "$painting" ]] || sleep 0.1
  done
  local children
  children=$(descendants "$pid")
  [[ -n "$children" ]] || fail "no web process started"
  [[ -n "$web" ]] || fail "no web process of the main window"
  [[ -n "$painting" ]] || fail "the main window's web process has no EGL vendor loaded"
  ! grep -q 'libEGL_' "/proc/$pid/maps" || fail "the main process loaded an EGL vendor"

  kill "-$signal" "$pid"
  local code
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; fail "still running 5 s after SIG$signal"; }
  wait "$pid"
  code=$?
  [[ $code -eq 0 ]] || { cat "$home/err.log" >&2; fail "exit code $code after SIG$signal"; }

  # Bounded by the end's own limits (the web processes' grace) and the slack of a loaded machine.
  local left=""
  for _ in $(seq 1 150); do
    left=""
    for child in $children; do kill -0 "$child" 2>/dev/null && left+=" $child"; done
    [[ -z "$left" ]] && break
    sleep 0.1
  done
  [[ -z "$left" ]] || fail "processes left behind after SIG$signal:$left"
  echo "ok: SIG$signal ended Quellix with code 0 and no process left"
}

check_run TERM
check_run INT
