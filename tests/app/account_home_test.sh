#!/usr/bin/env bash
# The real executable with the fake agent as its managed agent, signed out at start: the account screen
# shows, a typed e-mail and password with Enter sign in, the home screen shows its three sections, and a
# role press sends a settings change with only `playerRole` whose reply moves the selection. The screens
# are read by OCR of the window.
# Usage: account_home_test.sh <quellix executable> <fake agent>   (under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$1
agent=$2
source "$(dirname "${BASH_SOURCE[0]}")/screen_ocr.sh"
fail() {
  echo "FAIL: $*" >&2
  [[ -n "${last_text:-}" ]] && printf 'last screen text:\n%s\n' "$last_text" >&2
  # QUELLIX_SCREENSHOTS keeps the last picture for a look.
  [[ -n "${QUELLIX_SCREENSHOTS:-}" && -f "$home/crop.png" ]] && cp "$home/crop.png" "$QUELLIX_SCREENSHOTS/account-home-fail.png"
  exit 1
}

require_ocr_tools node

home=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export GSI_AGENT_DATA_DIR=$home/agent MORVASH_GSI_AGENT_EXE=$agent DOTA_GSI_CONFIG_DIR=$home/no-dota
export FAKE_AGENT_SCENARIO=$home/scenario.json
log=$GSI_AGENT_DATA_DIR/fake-agent-requests.jsonl
echo '{"state":{"session":{"authenticated":false,"account":null}}}' >"$FAKE_AGENT_SCENARIO"

"$exe" >"$home/out.log" 2>"$home/err.log" &
pid=$!
wait_main_window "$pid" 60 || { cat "$home/err.log" >&2; fail "no mapped main window"; }
# The texts stand apart on cards over gradients: read as sparse text, in their colours. A read takes seconds
# on a busy machine; the waits are only bounds.
ocr_psm=11 ocr_filter=plain

# A click at window coordinates of the 1180 x 760 page.
click_at() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

wait_for_text 90 360 220 460 200 "Аккаунт Quellix" "$window" || fail "the account screen did not show"
wait_for_text 90 360 220 460 200 "Вход" "$window" || fail "the sign-in form did not show"

# The login form: the e-mail field, then the password field, Enter in the password sends.
click_at 590 420
xdotool type --delay 20 'player@example.com'
click_at 590 500
xdotool type --delay 20 'password1'
xdotool key Return

wait_for_text 90 820 90 340 140 "Роль на матч" "$window" || fail "the home screen did not show after the sign-in"
wait_for_text 90 40 120 760 50 "Тренд рейтинговых матчей" "$window" || fail "the home screen shows no statistics"
wait_for_text 90 40 72 760 50 "Разбор последнего матча" "$window" || fail "the home screen shows no review"
grep -q '"path":"/account/session/login"' "$log" || fail "no sign-in request reached the agent"

# The fake agent's settings hold "mid"; press "Керри", the first role button.
grep -q '"method":"PUT","path":"/settings"' "$log" && fail "a settings change before any press"
# The row settles after the home screen's first draw (the cards above it take their height as their data
# come): press the label where it stands still, in the right column's upper part.
wait_word_still 60 820 120 340 220 "Керри" "$window" || fail "the role button did not stand still (at: ${word_at:-none})"
read -r role_x role_y <<<"$word_at"
click_at "$role_x" "$role_y"
# The page sends the change at once; the bound is only the slack of a loaded machine.
within 30 grep -q '"method":"PUT","path":"/settings"' "$log" ||
  fail "the press on \"Керри\" at $role_x,$role_y sent no settings change"
node - "$log" <<'JS' || fail "the role press did not send only playerRole"
const fs = require('node:fs')
const puts = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
  .filter((r) => r.event === 'request' && r.method === 'PUT' && r.path === '/settings')
if (puts.length !== 1 || JSON.stringify(puts[0].body) !== '{"playerRole":"carry"}') {
  console.error(JSON.stringify(puts))
  process.exit(1)
}
JS
# The selection follows the reply: the role card's caption now names the carry.
wait_for_text 90 820 90 340 140 "КЕРРИ" "$window" || fail "the role card does not show the chosen role"
echo "ok: signed in through the account screen, home screen shown, role change sent and shown"
