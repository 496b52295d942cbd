// The overlay pages' requests to the agent and the boot steps they share.
import { agentFetch } from './theme'
import type { AccountSession, AgentSettings, AgentSettingsPatch, AgentStatus } from './agent-types'

/** The decoded JSON reply of a 2xx answer; anything else fails with the agent's `error` code or the status. */
export async function requestAgentJson<T>(path: string, init: RequestInit = {}): Promise<T> {
  const response = await agentFetch(path, init)
  let body: unknown
  try {
    body = await response.json()
  } catch {
    body = undefined
  }
  if (!response.ok || body === undefined) {
    const code =
      typeof body === 'object' && body !== null && typeof (body as { error?: unknown }).error === 'string'
        ? (body as { error: string }).error
        : undefined
    throw new Error(code ?? `gsi-agent ответил ${response.status}`)
  }
  return body as T
}

export const getAgentStatus = () => requestAgentJson<AgentStatus>('/status')
export const getAgentSettings = () => requestAgentJson<AgentSettings>('/settings')
export const getAccountSession = () => requestAgentJson<AccountSession>('/account/session')

export const putAgentSettings = (patch: AgentSettingsPatch) =>
  requestAgentJson<AgentSettings>('/settings', {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(patch),
  })

/** A failure as a page records it: an error's message, else the value's text. */
export function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure)
}

/** How often an overlay page tells the host that it is alive; the host gives up on a page after 30 s. */
export const SURFACE_HEARTBEAT_MS = 2000

/**
 * Calls `beat` every SURFACE_HEARTBEAT_MS on the wall clock's marks (its multiples of that period), so the two
 * overlay pages, which share one web process, beat in one wake-up of it. Each beat goes to the first mark at
 * least half a period away, so a timer that fires late (hidden pages' timers are aligned to a second) keeps
 * its mark and none fires twice. Answers the stop.
 */
export function startSurfaceHeartbeat(beat: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined
  const schedule = () => {
    const now = Date.now()
    const half = SURFACE_HEARTBEAT_MS / 2
    const mark = Math.ceil((now + half) / SURFACE_HEARTBEAT_MS) * SURFACE_HEARTBEAT_MS
    timer = setTimeout(() => {
      schedule()
      beat()
    }, mark - now)
  }
  schedule()
  return () => clearTimeout(timer)
}

export interface SurfaceBootSteps {
  fetchInitial: () => Promise<unknown>
  onInitialError: (error: unknown) => void
  connect: () => void
  nextRender: () => Promise<unknown>
  notifyReady: () => Promise<unknown>
}

/**
 * Starts the initial fetch without waiting for it, connects, renders and reports ready, then waits for the
 * fetch: a surface is ready without the agent's replies, and a failed fetch alone fails nothing.
 */
export async function bootOverlaySurface(steps: SurfaceBootSteps): Promise<void> {
  const initial = (async () => {
    try {
      await steps.fetchInitial()
    } catch (error) {
      steps.onInitialError(error)
    }
  })()
  try {
    steps.connect()
    await steps.nextRender()
    await steps.notifyReady()
  } catch (error) {
    initial.catch(() => {})
    throw error
  }
  await initial
}
