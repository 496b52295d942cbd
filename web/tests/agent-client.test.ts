import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { applyAgentConnection } from '../shared/theme'
import { bootOverlaySurface, putAgentSettings, requestAgentJson } from '../shared/agent-client'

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
