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
