#!/usr/bin/env bash
# The real main mode with the wrapper test page as its page, the fake agent as its managed agent: the page's
# requests carry the token, its socket both subprotocols, and every wrapper and framework operation answers
# as the main mode's table and grants say.
# Usage: wrapper_page_test.sh <wrapper shell executable> <fake agent>   (under xvfb-run and dbus-run-session)
set -uo pipefail
exe=$1
agent=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

home=$(mktemp -d)
pid=
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export GSI_AGENT_DATA_DIR=$home/agent MORVASH_GSI_AGENT_EXE=$agent DOTA_GSI_CONFIG_DIR=$home/no-dota
log=$GSI_AGENT_DATA_DIR/fake-agent-requests.jsonl

"$exe" >"$home/out.log" 2>"$home/err.log" &
pid=$!
for _ in $(seq 1 300); do
  grep -q '"path":"/__control/report"' "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$home/err.log" >&2; fail "the program ended"; }
  sleep 0.1
done
grep -q '"path":"/__control/report"' "$log" 2>/dev/null || { cat "$home/err.log" >&2; fail "no report from the page"; }

node - "$log" <<'JS' || fail "the report differs"
const fs = require('node:fs')
const assert = require('node:assert/strict')
const records = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
const report = records.find((r) => r.path === '/__control/report' && r.method === 'POST').body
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
  assert.deepEqual(outcome.getDotaHudLayout.value, { minimapSide: 'left', minimapSize: 'standard', detected: false })
  // Overlay-host commands are not in the main table.
  for (const name of ['overlaySurfaceReady', 'reportAdviceBounds', 'getOverlayPanelState', 'claimTtsAdvice']) {
    assert.deepEqual({ ok: outcome[name].ok, error: outcome[name].error }, notFound, name)
  }
  // Grants: main may drag its window and passes the update check's grant; an operation nobody grants is refused.
  assert.deepEqual(outcome['plugin:app|version'].value, '0.1.44')
  assert.equal(outcome['plugin:window|start_dragging'].ok, true)
  assert.equal(outcome['plugin:updater|check'].error, 'framework operation updater.check is not available')
  assert.equal(outcome['plugin:menu|new'].error, 'framework operation not allowed')
} catch (error) {
  console.error(JSON.stringify(report, null, 1))
  throw error
}
JS
echo "wrapper page: main mode as expected"
