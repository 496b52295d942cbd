// Test-only page, never shipped: calls every native wrapper and every kind of agent request through the
// real shared modules and leaves what happened in `window.__wrapperReport` for the test to compare.
import {
  agentFetch,
  currentAgentEndpoint,
  dispatchAgentEvent,
  loadAgentConnection,
  openAgentEvents,
} from '../shared/theme'
import * as native from '../shared/native-bridge'
import { getAccountSession, getAgentSettings, getAgentStatus, putAgentSettings } from '../shared/agent-client'

interface Outcome {
  name: string
  ok: boolean
  value?: unknown
  error?: unknown
}

declare global {
  interface Window {
    __wrapperReport?: Record<string, unknown>
  }
}

async function outcome(name: string, run: () => Promise<unknown>): Promise<Outcome> {
  try {
    return { name, ok: true, value: await run() }
  } catch (error) {
    return { name, ok: false, error: error instanceof Error ? `Error: ${error.message}` : error }
  }
}

function waitForSocket(socket: WebSocket): Promise<{ open: boolean; protocol: string; firstType?: string }> {
  return new Promise((resolve) => {
    let opened = false
    socket.addEventListener('open', () => (opened = true))
    socket.addEventListener('message', (message) => {
      let firstType: string | undefined
      dispatchAgentEvent(message.data, { settings: () => (firstType = 'settings') })
      resolve({ open: opened, protocol: socket.protocol, firstType })
    })
    socket.addEventListener('close', () => resolve({ open: opened, protocol: socket.protocol }))
  })
}

// Resolves when the test pushes an event of `type` through the agent's event socket.
function pushed(type: string): Promise<void> {
  const socket = openAgentEvents()
  return new Promise((resolve) => {
    socket.addEventListener('message', (message) => {
      const event = JSON.parse(String(message.data)) as { type?: string }
      if (event.type !== type) return
      socket.close()
      resolve()
    })
  })
}

// The same page stands in for all three; the window table gives each page its own window.
function windowLabel(): string {
  const labels: Record<string, string> = {
    '/overlay.html': 'overlay',
    '/overlay-controls.html': 'overlay-control',
  }
  return labels[location.pathname] ?? 'main'
}

async function run(): Promise<Record<string, unknown>> {
  const connection = await outcome('loadAgentConnection', loadAgentConnection)
  if (!connection.ok) return { window: windowLabel(), connection }
  const { agentApi } = await import('../main/agent-api')
  const socket = openAgentEvents()
  const socketSeen = waitForSocket(socket)
  await new Promise((resolve) => socket.addEventListener('open', resolve, { once: true }))
  // Where the agent's status asks for it, the main window enters and leaves game mode only once the test
  // pushes "test:game-mode": the test waits for the overlay host first, since a host still starting its pages
  // on a loaded machine may take longer to confirm a hide than a leave waits.
  let goAhead = Promise.resolve()
  const requests = [
    await outcome('agentFetch', async () => (await agentFetch('/status')).status),
    await outcome('getAgentStatus', async () => {
      const status: object = await getAgentStatus()
      if (windowLabel() === 'main' && 'testGameModeGate' in status) goAhead = pushed('test:game-mode')
      return Object.keys(status).includes('gsi')
    }),
    await outcome('getAccountSession', async () => (await getAccountSession()).authenticated),
    await outcome('agentApi', async () => (await agentApi.coaching.progress.get()).data !== null),
    await outcome(
      'putAgentSettings',
      async () => (await putAgentSettings({ tts: { enabled: false } })).tts.enabled,
    ),
    await outcome('getAgentSettings', async () => (await getAgentSettings()).tts.enabled),
  ]
  const events = await socketSeen
  socket.close()
  const bounds = { x: 10, y: 20, width: 300, height: 120, visible: true }
  const wrappers = [
    await outcome('overlaySurfaceReady(content)', () => native.overlaySurfaceReady('content')),
    await outcome('overlaySurfaceReady(controls)', () => native.overlaySurfaceReady('controls')),
    await outcome('overlaySurfaceHeartbeat(content)', () => native.overlaySurfaceHeartbeat('content')),
    await outcome('overlaySurfaceHeartbeat(controls)', () => native.overlaySurfaceHeartbeat('controls')),
    await outcome('reportOverlayRuntimeState', () =>
      native.reportOverlayRuntimeState({ userEnabled: true, authenticated: true, gsiMatchActive: false }),
    ),
    await outcome('reportAdviceBounds', () => native.reportAdviceBounds(bounds)),
    await outcome('getOverlayPanelState', native.getOverlayPanelState),
    await outcome('toggleOverlayPanel', native.toggleOverlayPanel),
    await outcome('getOverlayPlaybackState', native.getOverlayPlaybackState),
    await outcome('setOverlayVoiceBlocked', () => native.setOverlayVoiceBlocked(true)),
    await outcome('claimTtsAdvice', () => native.claimTtsAdvice('advice-1', 'Купи варды')),
    await outcome('minimizeMainWindow', native.minimizeMainWindow),
    await outcome('startMainWindowDrag', native.startMainWindowDrag),
    await outcome('openExternalUrl', () => native.openExternalUrl('ftp://example.com')),
    await outcome('getGsiConfigStatus', native.getGsiConfigStatus),
    await outcome('getDotaHudLayout', () => native.getDotaHudLayout()),
    await outcome('enterGameMode', async () => {
      await goAhead
      return native.enterGameMode()
    }),
    await outcome('leaveGameMode', native.leaveGameMode),
  ]
  // The shell's own operations, answered only where a grant names this window.
  const operations = native.isDesktopRuntime()
    ? [
        await outcome('plugin:app|version', () => native.invokeNative('plugin:app|version')),
        await outcome('plugin:updater|check', () => native.invokeNative('plugin:updater|check')),
        await outcome('plugin:window|start_dragging', () =>
          native.invokeNative('plugin:window|start_dragging'),
        ),
        await outcome('plugin:menu|new', () => native.invokeNative('plugin:menu|new')),
        // Speech commands without a wrapper, called as the speech engines call them; empty text speaks nothing.
        await outcome('speak_text', () => native.invokeNative('speak_text', { text: ' ' })),
        await outcome('cancel_speech', () => native.invokeNative('cancel_speech')),
      ]
    : []
  return {
    window: windowLabel(),
    connection,
    endpoint: currentAgentEndpoint,
    requests,
    events,
    wrappers,
    operations,
  }
}

// The report also goes to the agent, where a test of the real shell reads it from the request log.
void run()
  .catch((error: unknown) => ({ window: windowLabel(), failed: String(error) }))
  .then(async (report) => {
    window.__wrapperReport = report
    await agentFetch('/__control/report', { method: 'POST', body: JSON.stringify(report) }).catch(() => {})
  })
