#!/usr/bin/env bash
# The real main mode with the wrapper test page as its page, the fake agent as its managed agent: the page's
# requests carry the token, its socket both subprotocols, and every wrapper and framework operation answers
# as the main mode's table and grants say.
# With `overlay-host`, the overlay host instead, fed over its input as its parent would and pointed at a fake
# agent started here: the page in each of its two windows answers as the host's table says for that window.
# Usage: wrapper_page_test.sh <wrapper shell executable> <fake agent> [overlay-host]
#        (under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$1
agent=$2
mode=${3:-main}
fail() { echo "FAIL: $*" >&2; exit 1; }

home=$(mktemp -d)
pid=
agent_pid=
feeder=
cleanup() {
  local child
  for child in $feeder $pid $agent_pid; do kill "$child" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export GSI_AGENT_DATA_DIR=$home/agent MORVASH_GSI_AGENT_EXE=$agent DOTA_GSI_CONFIG_DIR=$home/no-dota
log=$GSI_AGENT_DATA_DIR/fake-agent-requests.jsonl

# Reports posted so far; a preflight of the same path is not one.
posted_reports() { grep '"path":"/__control/report"' "$log" 2>/dev/null | grep -c '"method":"POST"'; }

if [[ $mode == overlay-host ]]; then
  mkdir -m 700 "$GSI_AGENT_DATA_DIR"
  token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
  GSI_AGENT_HOST=127.0.0.1 GSI_AGENT_PORT=0 GSI_AGENT_LOCAL_API_TOKEN=$token "$agent" >/dev/null 2>"$home/agent.err" &
  agent_pid=$!
  port=
  for _ in $(seq 1 100); do
    port=$(node -e 'for (const l of require("fs").readFileSync(process.argv[1], "utf8").split("\n"))
      if (l.includes("\"listening\"")) console.log(JSON.parse(l).port)' "$log" 2>/dev/null)
    [[ -n "$port" ]] && break
    sleep 0.1
  done
  [[ -n "$port" ]] || { cat "$home/agent.err" >&2; fail "the fake agent did not listen"; }
  mkfifo "$home/in"
  "$exe" --overlay-host <"$home/in" >"$home/events.jsonl" 2>"$home/err.log" &
  pid=$!
  exec 3>"$home/in"
  printf '{"type":"initialize","protocol_version":1,"agent_endpoint":"http://127.0.0.1:%s","local_api_token":"%s"}\n' \
    "$port" "$token" >&3
  # The parent's pings keep the host from taking its parent for gone.
  (sequence=1; while printf '{"type":"ping","sequence":%d}\n' $sequence >&3; do sleep 2; sequence=$((sequence + 1)); done) &
  feeder=$!
  # A loaded machine starts the two web views slowly.
  for _ in $(seq 1 600); do
    [[ $(posted_reports) -ge 2 ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$home/err.log" >&2; fail "the host ended"; }
    sleep 0.1
  done
  [[ $(posted_reports) -ge 2 ]] || { cat "$home/err.log" >&2; fail "no report from both overlay pages"; }
  printf '{"type":"shutdown"}\n' >&3
  kill "$feeder" 2>/dev/null
  exec 3>&-
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "the host did not end on shutdown"
  wait "$pid"; status=$?
  pid=
  [[ $status == 0 ]] || { cat "$home/err.log" >&2; fail "the host ended with $status"; }
  grep -qF "$token" "$home/events.jsonl" "$home/err.log" "$log" && fail "the token reached a log"

  node - "$log" "$home/events.jsonl" <<'JS' || fail "the reports differ"
const fs = require('node:fs')
const assert = require('node:assert/strict')
const lines = (file) => fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
const records = lines(process.argv[2])
const hostEvents = lines(process.argv[3])
const reports = records.filter((r) => r.path === '/__control/report' && r.method === 'POST').map((r) => r.body)
const byWindow = Object.fromEntries(reports.map((r) => [r.window, r]))
const notFound = 'command not found'
const refused = 'framework operation not allowed'
const mismatch = 'Overlay surface identity mismatch'
const outcomes = {}
try {
  assert.deepEqual(Object.keys(byWindow).sort(), ['overlay', 'overlay-control'])
  for (const [label, report] of Object.entries(byWindow)) {
    assert.equal(report.connection.ok, true, label)
    assert.equal(report.endpoint, report.connection.value.endpoint, label)
    assert.match(report.endpoint, /^http:\/\/127\.0\.0\.1:\d+$/)
    assert.deepEqual(report.requests.map((r) => r.ok), [true, true, true, true, true, true], label)
    assert.deepEqual(report.events, { open: true, protocol: 'quellix-v1', firstType: 'settings' }, label)
    outcomes[label] = Object.fromEntries([...report.wrappers, ...report.operations].map((o) => [o.name, o]))
  }
  const fromPage = records.filter((r) => r.event === 'request' && r.origin === 'quellix://localhost')
  for (const r of fromPage.filter((r) => r.method !== 'OPTIONS')) assert.equal(r.auth, 'match', r.path)
  const upgrades = records.filter((r) => r.event === 'upgrade' && r.origin === 'quellix://localhost')
  assert.equal(upgrades.length, 2)
  for (const u of upgrades) assert.deepEqual([u.protocols, u.accepted], [['quellix-v1', 'quellix-auth.match'], true])

  // Per window: null for a command that answers nothing, a value, or the exact failure text.
  const expected = {
    overlay: {
      'overlaySurfaceReady(content)': null,
      'overlaySurfaceReady(controls)': { error: mismatch },
      'overlaySurfaceHeartbeat(content)': null,
      'overlaySurfaceHeartbeat(controls)': { error: mismatch },
      reportAdviceBounds: null,
    },
    'overlay-control': {
      'overlaySurfaceReady(content)': { error: mismatch },
      'overlaySurfaceReady(controls)': null,
      'overlaySurfaceHeartbeat(content)': { error: mismatch },
      'overlaySurfaceHeartbeat(controls)': null,
      reportAdviceBounds: { error: 'Overlay advice bounds must come from the content surface' },
    },
  }
  const both = {
    reportOverlayRuntimeState: null,
    setOverlayVoiceBlocked: null,
    // Without the parent's activation the lifecycle block is set, so no advice may be spoken.
    claimTtsAdvice: { value: false },
    getDotaHudLayout: { value: { minimapSide: 'left', minimapSize: 'standard', detected: false } },
    speak_text: null,
    cancel_speech: null,
    minimizeMainWindow: { error: notFound },
    startMainWindowDrag: { error: notFound },
    openExternalUrl: { error: notFound },
    getGsiConfigStatus: { error: notFound },
    enterGameMode: { error: notFound },
    leaveGameMode: { error: notFound },
    'plugin:app|version': { value: '0.1.44' },
    'plugin:updater|check': { error: refused },
    'plugin:window|start_dragging': { error: refused },
    'plugin:menu|new': { error: refused },
  }
  for (const label of ['overlay', 'overlay-control']) {
    for (const [name, want] of Object.entries({ ...expected[label], ...both })) {
      const got = outcomes[label][name]
      assert.ok(got, `${label}: ${name} not reported`)
      const shape = want === null ? { ok: true, value: null } : 'error' in want ? { ok: false, ...want } : { ok: true, ...want }
      assert.deepEqual({ ok: got.ok, ...(got.ok ? { value: got.value ?? null } : { error: got.error }) }, shape,
        `${label}: ${name}`)
    }
    assert.equal(typeof outcomes[label].getOverlayPanelState.value, 'boolean', label)
    // Records keep the key order the native side gave them.
    const playback = outcomes[label].getOverlayPlaybackState.value
    assert.deepEqual(Object.keys(playback), ['lifecycleBlocked', 'panelBlocked', 'voiceBlocked'], label)
    assert.deepEqual(Object.keys(outcomes[label].getDotaHudLayout.value), ['minimapSide', 'minimapSize', 'detected'])
    assert.equal(playback.lifecycleBlocked, true, label)
  }
  // The two windows' toggles run one after the other on the host's one panel flag.
  assert.deepEqual([outcomes.overlay, outcomes['overlay-control']].map((o) => o.toggleOverlayPanel.value).sort(),
    [false, true])

  // What the parent heard: each surface ready once, then the host ready.
  const types = hostEvents.map((e) => e.type)
  assert.equal(types[0], 'booted')
  assert.deepEqual(hostEvents.filter((e) => e.type === 'surface_ready').map((e) => e.surface).sort(),
    ['content', 'controls'])
  assert.equal(types.filter((t) => t === 'ready').length, 1)
  assert.ok(types.indexOf('ready') > types.lastIndexOf('surface_ready'))
  assert.ok(!types.includes('error'), JSON.stringify(hostEvents.filter((e) => e.type === 'error')))
} catch (error) {
  console.error(JSON.stringify(reports, null, 1))
  console.error(JSON.stringify(hostEvents))
  throw error
}
JS
  echo "wrapper page: overlay host as expected"
  exit 0
fi

# The overlay host's pages are this page too and report as well. The main window's page waits with game mode
# until it is told that the host is up (their reports are in): a host still starting its pages on a loaded
# machine may confirm a hide later than the leave waits. Its report comes once its entry has failed (the
# overlay pages report no match), some 10 s after that.
reports_from() { grep '"path":"/__control/report"' "$log" 2>/dev/null | grep '"method":"POST"' | grep -c "\"window\":\"$1\""; }
echo '{"state":{"status":{"gsi":{"connected":false,"lastPayloadAt":null},"testGameModeGate":true}}}' >"$home/scenario.json"
# The update check reaches the plugin, and a closed local port in place of the feed.
FAKE_AGENT_SCENARIO=$home/scenario.json QUELLIX_UPDATE_ENDPOINT='https://127.0.0.1:9/update/{{target}}' \
  "$exe" >"$home/out.log" 2>"$home/err.log" &
pid=$!
# Each wait is bounded by the first agent start (four attempts of 15 s and their pauses) and what follows it.
deadline=$((SECONDS + 120))
until [[ $(reports_from overlay) -ge 1 && $(reports_from overlay-control) -ge 1 ]]; do
  kill -0 "$pid" 2>/dev/null || { cat "$home/err.log" >&2; fail "the program ended"; }
  ((SECONDS < deadline)) || { cat "$home/err.log" >&2; fail "no report from the overlay pages"; }
  sleep 0.1
done
# The agent's local API token is in its environment only, where the program put it.
agent_pid=$(grep -m1 '"event":"start"' "$log" | grep -o '"pid":[0-9]*' | grep -o '[0-9]*$')
api_token=$(tr '\0' '\n' <"/proc/$agent_pid/environ" | sed -n 's/^GSI_AGENT_LOCAL_API_TOKEN=//p')
[[ -n "$api_token" ]] || fail "no local API token in the environment of the agent ($agent_pid)"
push_go() {
  curl -fsS -o /dev/null -H "authorization: Bearer $api_token" \
    -H 'content-type: application/json' -d '{"type":"test:game-mode"}' \
    "http://127.0.0.1:$(cat "$GSI_AGENT_DATA_DIR/local-api-port")/__control/push"
}
# Pushed again until the page, whose socket may not be open yet, has answered.
deadline=$((SECONDS + 60))
until [[ $(reports_from main) -ge 1 ]]; do
  kill -0 "$pid" 2>/dev/null || { cat "$home/err.log" >&2; fail "the program ended"; }
  ((SECONDS < deadline)) || { cat "$home/err.log" >&2; fail "no report from the page"; }
  push_go || fail "the push did not reach the agent"
  for _ in $(seq 1 10); do [[ $(reports_from main) -ge 1 ]] && break; sleep 0.1; done
done

node - "$log" <<'JS' || fail "the report differs"
const fs = require('node:fs')
const assert = require('node:assert/strict')
const records = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
const report = records.find((r) => r.path === '/__control/report' && r.method === 'POST' && r.body.window === 'main').body
const fromPage = records.filter((r) => r.event === 'request' && r.origin === 'quellix://localhost')
const outcome = Object.fromEntries([...report.wrappers, ...report.operations].map((o) => [o.name, o]))
const notFound = { ok: false, error: 'command not found' }
try {
  assert.equal(report.connection.ok, true)
  assert.match(report.endpoint, /^http:\/\/127\.0\.0\.1:\d+$/)
  assert.deepEqual(report.requests.map((r) => r.ok), [true, true, true, true, true, true])
  assert.deepEqual(report.events, { open: true, protocol: 'quellix-v1', firstType: 'settings' })
  for (const r of fromPage.filter((r) => r.method !== 'OPTIONS')) assert.equal(r.auth, 'match', r.path)
  const upgrade = records.find((r) => r.event === 'upgrade' && r.origin === 'quellix://localhost')
  assert.deepEqual(upgrade.protocols, ['quellix-v1', 'quellix-auth.match'])
  assert.equal(upgrade.accepted, true)
  // The main mode's own commands.
  assert.deepEqual(outcome.minimizeMainWindow, { name: 'minimizeMainWindow', ok: true })
  assert.equal(outcome.startMainWindowDrag.ok, true)
  assert.deepEqual(outcome.openExternalUrl.error, 'Можно открыть только http/https ссылку.')
  assert.equal(outcome.getGsiConfigStatus.ok, true)
  assert.ok(Array.isArray(outcome.getGsiConfigStatus.value.candidateDirs))
  // Records keep the key order the native side gave them.
  assert.deepEqual(Object.keys(outcome.getGsiConfigStatus.value),
    ['installed', 'configPath', 'candidateDirs', 'dotaRunning', 'dotaRestartRequired'])
  assert.deepEqual(Object.keys(outcome.getDotaHudLayout.value), ['minimapSide', 'minimapSize', 'detected'])
  assert.deepEqual(outcome.getDotaHudLayout.value, { minimapSide: 'left', minimapSize: 'standard', detected: false })
  // Game mode: the entry fails with the host's or the wait's text (no match, no Dota window), the leave passes.
  assert.equal(outcome.enterGameMode.ok, false)
  assert.ok(typeof outcome.enterGameMode.error === 'string' && outcome.enterGameMode.error !== 'command not found')
  assert.deepEqual(outcome.leaveGameMode, { name: 'leaveGameMode', ok: true })
  // Overlay-host commands are not in the main table.
  const hostOnly = ['overlaySurfaceReady(content)', 'overlaySurfaceHeartbeat(controls)', 'reportAdviceBounds',
    'getOverlayPanelState', 'claimTtsAdvice', 'speak_text', 'cancel_speech']
  for (const name of hostOnly) {
    assert.deepEqual({ ok: outcome[name].ok, error: outcome[name].error }, notFound, name)
  }
  // Grants: main may drag its window and passes the update check's grant; an operation nobody grants is refused.
  assert.deepEqual(outcome['plugin:app|version'].value, '0.1.44')
  assert.equal(outcome['plugin:window|start_dragging'].ok, true)
  assert.equal(outcome['plugin:updater|check'].error, "https request failed: Couldn't connect to server")
  assert.equal(outcome['plugin:menu|new'].error, 'framework operation not allowed')
} catch (error) {
  console.error(JSON.stringify(report, null, 1))
  throw error
}
JS
echo "wrapper page: main mode as expected"
