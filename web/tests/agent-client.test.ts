import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { applyAgentConnection } from '../shared/theme'
import {
  bootOverlaySurface,
  putAgentSettings,
  requestAgentJson,
  startSurfaceHeartbeat,
} from '../shared/agent-client'

beforeEach(() => {
  applyAgentConnection({ endpoint: 'http://127.0.0.1:4200', localApiToken: 'tok' })
})

afterEach(() => vi.unstubAllGlobals())

function answer(status: number, body: string, type = 'application/json') {
  const fetch = vi.fn(async () => new Response(body, { status, headers: { 'content-type': type } }))
  vi.stubGlobal('fetch', fetch)
  return fetch
}

describe('requestAgentJson', () => {
  it.each([
    [404, '{"error":"not_found"}', 'not_found'],
    [500, '<html><body>Internal error</body></html>', 'gsi-agent ответил 500'],
    [200, 'not json', 'gsi-agent ответил 200'],
    [503, '{"message":"starting"}', 'gsi-agent ответил 503'],
    [401, '{"error":42}', 'gsi-agent ответил 401'],
  ])('%i with %s fails with "%s"', async (status, body, text) => {
    answer(status, body)
    await expect(requestAgentJson('/status')).rejects.toThrow(new Error(text))
  })

  it('gives a 2xx body as it is, an `error` field included', async () => {
    answer(200, '{"error":"odd","value":1}')
    await expect(requestAgentJson('/status')).resolves.toEqual({ error: 'odd', value: 1 })
  })

  it('passes a network failure on unchanged', async () => {
    const failure = new TypeError('Failed to fetch')
    vi.stubGlobal(
      'fetch',
      vi.fn(() => Promise.reject(failure)),
    )
    await expect(requestAgentJson('/status')).rejects.toBe(failure)
  })

  it('putAgentSettings sends the partial record as JSON with the bearer token', async () => {
    const fetch = answer(200, '{"tts":{"enabled":false},"overlay":{"enabled":true},"account":{}}')
    await putAgentSettings({ tts: { enabled: false } })
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('http://127.0.0.1:4200/settings')
    expect(init.method).toBe('PUT')
    expect(init.body).toBe('{"tts":{"enabled":false}}')
    const headers = new Headers(init.headers)
    expect(headers.get('content-type')).toBe('application/json')
    expect(headers.get('authorization')).toBe('Bearer tok')
  })
})

describe('bootOverlaySurface', () => {
  function steps(fetchInitial: () => Promise<unknown>) {
    const order: string[] = []
    return {
      order,
      steps: {
        fetchInitial: () => {
          order.push('fetch')
          return fetchInitial()
        },
        onInitialError: vi.fn((error: unknown) => void order.push(`initial-error:${String(error)}`)),
        connect: () => void order.push('connect'),
        nextRender: async () => void order.push('render'),
        notifyReady: async () => void order.push('ready'),
      },
    }
  }

  it('reports ready while the initial fetch still hangs, and completes when it settles', async () => {
    let settle!: () => void
    const { order, steps: s } = steps(() => new Promise<void>((resolve) => (settle = resolve)))
    let done = false
    const boot = bootOverlaySurface(s).then(() => (done = true))
    await vi.waitFor(() => expect(order).toEqual(['fetch', 'connect', 'render', 'ready']))
    expect(done).toBe(false)
    settle()
    await boot
    expect(done).toBe(true)
  })

  it('a failed initial fetch alone fails nothing; its handler hears of it', async () => {
    const { order, steps: s } = steps(() => Promise.reject('down'))
    await expect(bootOverlaySurface(s)).resolves.toBeUndefined()
    expect(order).toContain('initial-error:down')
    expect(order).toContain('ready')
  })

  it('a handler that throws on the failed fetch fails the boot', async () => {
    const { steps: s } = steps(() => Promise.reject('down'))
    s.onInitialError = vi.fn(() => {
      throw new Error('handler broke')
    })
    await expect(bootOverlaySurface(s)).rejects.toThrow('handler broke')
  })

  it.each(['connect', 'nextRender', 'notifyReady'] as const)(
    'a failure of %s fails the boot',
    async (step) => {
      const { steps: s } = steps(() => new Promise(() => {}))
      s[step] = (() => {
        throw new Error(`${step} broke`)
      }) as never
      await expect(bootOverlaySurface(s)).rejects.toThrow(`${step} broke`)
    },
  )
})

describe('startSurfaceHeartbeat', () => {
  const MARK = Date.parse('2026-12-16T12:00:00.000Z')
  afterEach(() => vi.useRealTimers())

  /** The instants, as offsets from MARK, at which a heartbeat started `after` ms past MARK beats until `until`. */
  async function beats(after: number, until: number) {
    vi.useFakeTimers({ now: MARK + after })
    const at: number[] = []
    const stop = startSurfaceHeartbeat(() => at.push(Date.now() - MARK))
    await vi.advanceTimersByTimeAsync(until - after)
    stop()
    await vi.advanceTimersByTimeAsync(10_000)
    return at
  }

  it.each([
    ['on a mark', 0, [2000, 4000, 6000]],
    ['early in a period', 500, [2000, 4000, 6000]],
    ['half a period before a mark', 1000, [2000, 4000, 6000]],
    // Also where a hidden page's timer fires late after a mark: the next beat keeps the next mark but one.
    ['late in a period: not sooner than half a period', 1500, [4000, 6000]],
  ])('started %s, beats on the marks every 2000 ms', async (_when, after, expected) => {
    expect(await beats(after, 6999)).toEqual(expected)
  })

  it('two pages started apart beat at the same instants', async () => {
    vi.useFakeTimers({ now: MARK + 300 })
    const at: Array<[string, number]> = []
    const stops = [startSurfaceHeartbeat(() => at.push(['content', Date.now() - MARK]))]
    await vi.advanceTimersByTimeAsync(700)
    stops.push(startSurfaceHeartbeat(() => at.push(['controls', Date.now() - MARK])))
    await vi.advanceTimersByTimeAsync(4000)
    for (const stop of stops) stop()
    expect(at).toEqual([
      ['content', 2000],
      ['controls', 2000],
      ['content', 4000],
      ['controls', 4000],
    ])
  })
})
