// Test stand-ins for the page's outside world: the agent's HTTP replies, its event socket and the shell's bridge.
import { vi } from 'vitest'

export type Route = { status?: number; body?: unknown } | (() => Promise<Response>)

/** `fetch` answering "METHOD /path" from a table (JSON bodies); every request is recorded. */
export function stubAgentFetch(routes: Record<string, Route>) {
  const requests: Array<{ key: string; body?: unknown }> = []
  const fetch = vi.fn(async (url: string, init: RequestInit = {}) => {
    const key = `${init.method ?? 'GET'} ${new URL(url).pathname}`
    requests.push({ key, body: init.body === undefined ? undefined : JSON.parse(String(init.body)) })
    const route = routes[key]
    if (route === undefined) throw new TypeError('Failed to fetch')
    if (typeof route === 'function') return route()
    return new Response(JSON.stringify(route.body ?? null), {
      status: route.status ?? 200,
      headers: { 'content-type': 'application/json' },
    })
  })
  vi.stubGlobal('fetch', fetch)
  return requests
}

/** A WebSocket whose events the test fires; every constructed socket is kept in `sockets`. */
export class FakeWebSocket extends EventTarget {
  static sockets: FakeWebSocket[] = []
  static refuse: string | undefined
  readyState = 0
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    super()
    if (FakeWebSocket.refuse !== undefined) throw new DOMException(FakeWebSocket.refuse, 'SyntaxError')
    FakeWebSocket.sockets.push(this)
  }
  open() {
    this.readyState = 1
    this.dispatchEvent(new Event('open'))
  }
  receive(data: string) {
    this.dispatchEvent(new MessageEvent('message', { data }))
  }
  close() {
    if (this.readyState === 3) return
    this.readyState = 3
    this.dispatchEvent(new Event('close'))
  }
  fail() {
    this.dispatchEvent(new Event('error'))
  }
  static install() {
    FakeWebSocket.sockets = []
    FakeWebSocket.refuse = undefined
    vi.stubGlobal('WebSocket', FakeWebSocket)
  }
  static last(): FakeWebSocket {
    return FakeWebSocket.sockets[FakeWebSocket.sockets.length - 1]!
  }
}

export type NativeReply = unknown | Error | (() => Promise<unknown>)

/** The shell's bridge with answers per command: a value, an `Error` (its message is the rejection text) or a function. */
export function installBridge(answers: Record<string, NativeReply>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = []
  window.__QUELLIX_BRIDGE__ = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      // The pages ask before every request and event stream; a test that answers gets these asks unrecorded.
      if (cmd === 'agent_connection' && cmd in answers) {
        const answer = answers[cmd]
        if (answer instanceof Error) throw answer.message
        return typeof answer === 'function' ? (answer as () => Promise<unknown>)() : answer
      }
      calls.push({ cmd, args })
      const answer = answers[cmd]
      if (typeof answer === 'function') return (answer as () => Promise<unknown>)()
      if (answer instanceof Error) throw answer.message
      return answer ?? null
    }),
  }
  return calls
}

/** Lets pending promise callbacks run without moving fake time. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve()
}

/** Shows or hides the page as the shell does when it maps or unmaps the window. */
export function setPageVisibility(state: DocumentVisibilityState): void {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state })
  document.dispatchEvent(new Event('visibilitychange'))
}

/** Back to the test document's own visibility. */
export function resetPageVisibility(): void {
  delete (document as { visibilityState?: DocumentVisibilityState }).visibilityState
}
