// Test-only page, never shipped, standing in for all three pages. In the main window it enters and leaves
// game mode when the test pushes "test:enter" or "test:leave" through the agent's event socket, lists the GSI
// folders for "test:gsi-dirs", and reports
// each answer and each resume event to the agent, whose request log the test reads. In the overlay windows it
// is a healthy surface that says a signed-in user has the overlay on during a match.
import { SURFACE_HEARTBEAT_MS } from '../shared/agent-client'
import { agentFetch, loadAgentConnection, openAgentEvents } from '../shared/theme'
import * as native from '../shared/native-bridge'

const surfaces: Record<string, native.OverlaySurface> = {
  '/overlay.html': 'content',
  '/overlay-controls.html': 'controls',
}

function report(body: Record<string, unknown>): Promise<unknown> {
  return agentFetch('/__control/report', { method: 'POST', body: JSON.stringify(body) }).catch(() => {})
}

async function answer(step: string, run: () => Promise<unknown>): Promise<void> {
  try {
    await report({ step, ok: true, value: (await run()) ?? null })
  } catch (error) {
    await report({ step, ok: false, error: String(error) })
  }
}

async function driveGameMode(): Promise<void> {
  await loadAgentConnection()
  window.addEventListener('morvash:game-mode-resumed', () => void report({ step: 'resumed' }))
  const steps: Record<string, () => Promise<unknown>> = {
    'test:enter': native.enterGameMode,
    'test:leave': native.leaveGameMode,
    'test:gsi-dirs': () => native.invokeNative<string[]>('find_dota_gsi_dirs'),
  }
  const socket = openAgentEvents()
  socket.addEventListener('open', () => void report({ step: 'listening' }))
  socket.addEventListener('message', (message) => {
    const { type } = JSON.parse(String(message.data)) as { type?: string }
    const run = type === undefined ? undefined : steps[type]
    if (run !== undefined) void answer(type as string, run)
  })
}

const surface = surfaces[location.pathname]
if (surface === undefined) {
  void driveGameMode()
} else {
  const ignore = () => {}
  native.overlaySurfaceReady(surface).catch(ignore)
  setInterval(() => native.overlaySurfaceHeartbeat(surface).catch(ignore), SURFACE_HEARTBEAT_MS)
  void native.reportOverlayRuntimeState({ userEnabled: true, authenticated: true, gsiMatchActive: true })
}
