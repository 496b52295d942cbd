// The main page's typed client of the agent: a call names the path by segments and the method last
// (`agentApi.account.session.login.post(body)` is POST /account/session/login) and gives a reply record
// instead of failing.
import {
  AGENT_UNAVAILABLE,
  agentAuthHeaders,
  confirmAgentConnection,
  currentAgentEndpoint,
} from '../shared/theme'
import type {
  AccountSession,
  AccountVerification,
  AgentSettings,
  AgentSettingsPatch,
  AgentStatus,
  CoachingProgress,
  ConfirmReply,
  ConfirmRequest,
  LoginReply,
  LoginRequest,
  PasswordResetConfirmRequest,
  RegisterRequest,
  ResendRequest,
} from '../shared/agent-types'

export interface AgentReply<T> {
  data: T | null
  error?: { status: number; value: unknown }
}

type Call<T> = () => Promise<AgentReply<T>>
type CallWith<B, T> = (body: B) => Promise<AgentReply<T>>

export interface AgentApi {
  status: { get: Call<AgentStatus> }
  settings: { get: Call<AgentSettings>; put: CallWith<AgentSettingsPatch, AgentSettings> }
  account: {
    session: {
      get: Call<AccountSession>
      login: { post: CallWith<LoginRequest, LoginReply> }
      logout: { post: Call<AccountSession> }
    }
    register: {
      post: CallWith<RegisterRequest, AccountVerification>
      resend: { post: CallWith<ResendRequest, AccountVerification> }
      confirm: { post: CallWith<ConfirmRequest, ConfirmReply> }
    }
    password: {
      reset: {
        start: { post: CallWith<ResendRequest, unknown> }
        confirm: { post: CallWith<PasswordResetConfirmRequest, unknown> }
      }
    }
    stratz: { refresh: { post: CallWith<{ force: boolean }, AgentSettings> } }
  }
  auth: { steam: { start: { post: Call<{ authUrl: string }> } } }
  coaching: { progress: { get: Call<CoachingProgress> } }
}

const METHODS = new Set(['get', 'post', 'put'])
const DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})$/i

/** JSON text with its date-time texts read as dates. */
export function parseAgentJson(text: string): unknown {
  return JSON.parse(text, (_key, value: unknown) => {
    if (typeof value === 'string' && DATE_TIME.test(value)) {
      const date = new Date(value)
      if (!Number.isNaN(date.getTime())) return date
    }
    return value
  })
}

async function decodeBody(response: Response): Promise<unknown> {
  const text = await response.text()
  const type = response.headers.get('content-type') ?? ''
  if (!/^application\/json\b/i.test(type)) return text === '' ? null : text
  try {
    return parseAgentJson(text)
  } catch {
    return null
  }
}

export async function sendAgentRequest(
  base: string,
  method: string,
  segments: readonly string[],
  body?: unknown,
): Promise<AgentReply<unknown>> {
  const headers: Record<string, string> = {}
  for (const [name, value] of Object.entries(agentAuthHeaders())) headers[name.toLowerCase()] = value
  const init: RequestInit = { method, headers }
  if (method !== 'GET' && typeof body === 'object' && body !== null) {
    headers['content-type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  let response: Response
  try {
    // Refused before it goes out unless the shell confirms that the agent itself listens: then it fails as
    // a request that found no agent.
    if (!(await confirmAgentConnection())) throw new TypeError(AGENT_UNAVAILABLE)
    response = await fetch(`${base}/${segments.join('/')}`, init)
  } catch (failure) {
    return { data: null, error: { status: 503, value: failure } }
  }
  const decoded = await decodeBody(response).catch(() => null)
  if (response.status < 200 || response.status > 299) {
    return { data: null, error: { status: response.status, value: decoded } }
  }
  return { data: decoded }
}

/** A client whose base address is fixed now; its credentials are asked for at every request. */
export function createAgentApi(base: string): AgentApi {
  const node = (segments: readonly string[]): unknown =>
    new Proxy(Object.create(null) as object, {
      get(_target, property) {
        if (typeof property !== 'string' || property === 'then') return undefined
        if (METHODS.has(property)) {
          return (body?: unknown) => sendAgentRequest(base, property.toUpperCase(), segments, body)
        }
        return node([...segments, property])
      },
    })
  return node([]) as AgentApi
}

/** Created when the application module loads, which is after the connection is applied. */
export const agentApi = createAgentApi(currentAgentEndpoint)

export type AgentErrorMap = (value: unknown) => string | undefined

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function agentReplyErrorCode(value: unknown): string | undefined {
  return isRecord(value) && typeof value.error === 'string' ? value.error : undefined
}

/** The reply's data, or a failure with the message the caller shows. */
export async function unwrapAgentReply<T>(
  pending: Promise<AgentReply<T>>,
  fallback: string,
  errorMap: AgentErrorMap = agentReplyErrorCode,
): Promise<T> {
  const reply = await pending
  if (reply.error) throw new Error(errorMap(reply.error.value) ?? fallback)
  if (reply.data === null || reply.data === undefined) throw new Error(fallback)
  return reply.data
}

/**
 * A 2xx reply that carries a text `error` is a refusal too, unless it asks for the e-mail confirmation
 * (`verification`), which the login flow takes as data.
 */
export function rejectErrorReply<T>(
  data: T,
  fallback: string,
  errorMap: AgentErrorMap = agentReplyErrorCode,
): T {
  if (isRecord(data) && typeof data.error === 'string' && !('verification' in data)) {
    throw new Error(errorMap(data) ?? fallback)
  }
  return data
}
