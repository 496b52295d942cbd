// The layer every page stands on: the desktop shell's command call and event subscription, and the agent
// connection with the address and authentication rules of every request and event stream.
import './theme.css'
import type { AgentEventHandlers, AgentEventType } from './agent-types'

/** The page-side object that the desktop shell installs before any page script runs. */
export interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>
  listen?(event: string, handler: (record: NativeEventRecord) => void): Promise<() => void>
}

/** What a native event handler receives: `payload` is the event's JSON payload. */
export interface NativeEventRecord<T = unknown> {
  event: string
  id: number
  payload: T
}

declare global {
  interface Window {
    __QUELLIX_BRIDGE__?: NativeBridge
  }
}

/** The shell's bridge object, looked up afresh: the shell installs it at document start, and tests swap it. */
export function desktopBridge(): NativeBridge | undefined {
  if (typeof window === 'undefined') return undefined
  return window.__QUELLIX_BRIDGE__ ?? undefined
}

/**
 * Calls a native command with its arguments (an empty object when it takes none). A failed command rejects
 * with its error text, a plain string. Outside the shell there is nothing to call: callers check first.
 */
export function invokeNative<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = desktopBridge()
  if (bridge === undefined) return Promise.reject(new Error(`native command ${cmd} needs the desktop shell`))
  return bridge.invoke(cmd, args) as Promise<T>
}

/** Subscribes to a native event sent to this window; resolves to the unsubscribe operation. */
export async function subscribeNativeEvent<T>(
  event: string,
  handler: (record: NativeEventRecord<T>) => void,
): Promise<() => void> {
  const bridge = desktopBridge()
  if (bridge?.listen === undefined) throw new Error(`native event ${event} needs the desktop shell`)
  return bridge.listen(event, handler as (record: NativeEventRecord) => void)
}

/** The origin of the game's images; the shell's policy allows no other image host. */
export const IMAGE_CDN_ORIGIN: string = __IMAGE_CDN_ORIGIN__

/** An address on the image CDN for a path under it ("/apps/dota2/images/..."). */
export function imageCdnUrl(path: string): string {
  return new URL(path, `${IMAGE_CDN_ORIGIN}/`).href
}

// --- agent connection ---

export interface AgentConnection {
  endpoint: string
  localApiToken: string
}

export const NOT_SUPPORTED_ADDRESS = 'Локальный сервис передал неподдерживаемый адрес'
export const NOT_LOCAL_ADDRESS = 'Локальный сервис передал не локальный адрес'
export const BAD_BASE_ADDRESS = 'Локальный сервис передал некорректный базовый адрес'
export const NO_ACCESS_TOKEN = 'Локальный сервис не выдал токен доступа'
export const ORIGIN_CHANGE = 'Запрос локального сервиса не может менять origin'

export function isLoopbackHost(host: string): boolean {
  return host === '127.0.0.1' || host === 'localhost' || host === '[::1]'
}

/** The agent's base address without a trailing "/", or a failure with the text of the first rule it breaks. */
export function normalizeAgentEndpoint(endpoint: string): string {
  const url = new URL(endpoint)
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error(NOT_SUPPORTED_ADDRESS)
  if (!isLoopbackHost(url.hostname)) throw new Error(NOT_LOCAL_ADDRESS)
  // Comparing the whole text also refuses a bare "?" or "#": the parser reads both as empty, but they would
  // stay in the serialised address and land inside every request built on it.
  if (url.href !== `${url.origin}/`) throw new Error(BAD_BASE_ADDRESS)
  return url.origin
}

export const fallbackAgentConnection: Readonly<AgentConnection> = Object.freeze({
  endpoint: normalizeAgentEndpoint('http://127.0.0.1:3000/'),
  localApiToken: '',
})

let currentConnection: AgentConnection = { ...fallbackAgentConnection }
let connectionMemo: Promise<AgentConnection> | undefined

/** The current connection's endpoint; replaced once, when the shell's connection is applied. */
export let currentAgentEndpoint = currentConnection.endpoint

export function currentAgentConnection(): AgentConnection {
  return { ...currentConnection }
}

/** Validates the shell's connection (endpoint first, then token) and makes it the current one. */
export function applyAgentConnection(connection: AgentConnection): AgentConnection {
  const endpoint = normalizeAgentEndpoint(connection.endpoint)
  const token = typeof connection.localApiToken === 'string' ? connection.localApiToken.trim() : ''
  if (token === '') throw new Error(NO_ACCESS_TOKEN)
  currentConnection = { endpoint, localApiToken: token }
  currentAgentEndpoint = endpoint
  return currentAgentConnection()
}

/**
 * The page's connection. Inside the shell the first call asks the native side once and every later call
 * gets the same outcome, failure included; outside it the fallback connection is the answer.
 */
export function loadAgentConnection(): Promise<AgentConnection> {
  if (desktopBridge() === undefined && connectionMemo === undefined) {
    return Promise.resolve(currentAgentConnection())
  }
  connectionMemo ??= invokeNative<AgentConnection>('agent_connection').then(applyAgentConnection)
  return connectionMemo
}

/** What a request refused before it went out fails with: the same kind of failure as an agent that does not answer. */
export const AGENT_UNAVAILABLE = 'Локальный сервис недоступен'

/**
 * Asked again before every request and event stream: the shell answers the connection only while the
 * program that listens on the agent's port is the agent itself, so nothing of the page (token, password,
 * any body) reaches a program that took the port since. True when it answered the page's own connection.
 * Outside the shell there is no one to ask.
 */
export async function confirmAgentConnection(forEvents = false): Promise<boolean> {
  if (desktopBridge() === undefined) return true
  try {
    const answer = await invokeNative<AgentConnection & { listening?: unknown }>('agent_connection')
    return (
      normalizeAgentEndpoint(answer.endpoint) === currentConnection.endpoint &&
      typeof answer.localApiToken === 'string' &&
      answer.localApiToken.trim() === currentConnection.localApiToken &&
      // Where the shell sees nothing listening, an event stream could only be refused: none is opened.
      !(forEvents && answer.listening === false)
    )
  } catch {
    return false
  }
}

/** `path` resolved against the connection's endpoint; a path that would leave the agent's origin is refused. */
export function resolveAgentUrl(path: string, connection: AgentConnection): URL {
  const base = new URL(`${normalizeAgentEndpoint(connection.endpoint)}/`)
  const url = new URL(path, base)
  if (url.origin !== base.origin) throw new Error(ORIGIN_CHANGE)
  return url
}

export function agentUrl(path: string): string {
  return resolveAgentUrl(path, currentConnection).href
}

export function agentWebSocketUrl(path: string, connection: AgentConnection = currentConnection): string {
  const url = resolveAgentUrl(path, connection)
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:'
  return url.href
}

export function agentWebSocketProtocols(connection: AgentConnection = currentConnection): string[] {
  const token = connection.localApiToken.trim()
  return token === '' ? ['quellix-v1'] : ['quellix-v1', `quellix-auth.${token}`]
}

export function agentAuthHeaders(connection: AgentConnection = currentConnection): Record<string, string> {
  const token = connection.localApiToken.trim()
  return token === '' ? {} : { authorization: `Bearer ${token}` }
}

/**
 * `fetch` of an agent path with the caller's options; the connection's credentials replace the caller's.
 * Sent only once the shell has confirmed the connection; refused otherwise, as a request that found no agent.
 */
export async function agentFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers)
  for (const [name, value] of Object.entries(agentAuthHeaders())) headers.set(name, value)
  const url = agentUrl(path)
  if (!(await confirmAgentConnection())) throw new TypeError(AGENT_UNAVAILABLE)
  return fetch(url, { ...init, headers })
}

/** The event stream of this page, with its subprotocols. */
export function openAgentEvents(connection: AgentConnection = currentConnection): WebSocket {
  return new WebSocket(agentWebSocketUrl('/events', connection), agentWebSocketProtocols(connection))
}

// What a subprotocol may hold (an HTTP token): the browser refuses anything else when the socket is made.
const SUBPROTOCOL = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/

/**
 * Opens the event stream once the shell has confirmed the connection (at once outside the shell) and hands
 * it to `opened`; `refused` runs instead when the shell refuses or the socket cannot be made then. Either runs
 * exactly once. An address or a subprotocol that no socket could take throws at once, as making the socket
 * would.
 */
export function openConfirmedAgentEvents(opened: (socket: WebSocket) => void, refused: () => void): void {
  if (desktopBridge() === undefined) {
    opened(openAgentEvents())
    return
  }
  agentWebSocketUrl('/events')
  if (!agentWebSocketProtocols().every((protocol) => SUBPROTOCOL.test(protocol)))
    throw new SyntaxError('the event stream subprotocol is not a token')
  void confirmAgentConnection(true).then((confirmed) => {
    if (!confirmed) {
      refused()
      return
    }
    let socket: WebSocket
    try {
      socket = openAgentEvents()
    } catch {
      refused()
      return
    }
    opened(socket)
  })
}

/**
 * The confirmed event stream asked for once at a time: between the ask and the shell's answer a second ask
 * would open a second socket, so `open` does nothing while `confirming`. A socket that cannot be made throws
 * from `open`, as `openConfirmedAgentEvents` does.
 */
export function singleConfirmedAgentEvents(opened: (socket: WebSocket) => void, refused: () => void) {
  let confirming = false
  return {
    get confirming(): boolean {
      return confirming
    },
    open(): void {
      if (confirming) return
      confirming = true
      try {
        openConfirmedAgentEvents(
          (socket) => {
            confirming = false
            opened(socket)
          },
          () => {
            confirming = false
            refused()
          },
        )
      } catch (failure) {
        confirming = false
        throw failure
      }
    },
  }
}

/**
 * Hands one event-stream message to the handler of its `type`; other types are ignored. A message that is
 * not JSON is refused (the page records its own text for it).
 */
export function dispatchAgentEvent(data: unknown, handlers: AgentEventHandlers): void {
  const message: unknown = JSON.parse(typeof data === 'string' ? data : String(data))
  if (typeof message !== 'object' || message === null || Array.isArray(message)) return
  const { type, payload } = message as { type?: unknown; payload?: unknown }
  if (typeof type !== 'string' || !Object.hasOwn(handlers, type)) return
  const handler = handlers[type as AgentEventType] as ((payload: unknown) => void) | undefined
  handler?.(payload)
}
