import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import appConfig from '../../config/app.json'

type Theme = typeof import('../shared/theme')
let theme: Theme

beforeEach(async () => {
  vi.resetModules()
  theme = await import('../shared/theme')
})

afterEach(() => {
  delete window.__QUELLIX_BRIDGE__
  vi.unstubAllGlobals()
})

const UNSUPPORTED = 'Локальный сервис передал неподдерживаемый адрес'
const NOT_LOCAL = 'Локальный сервис передал не локальный адрес'
const BAD_BASE = 'Локальный сервис передал некорректный базовый адрес'
const NO_TOKEN = 'Локальный сервис не выдал токен доступа'
const ORIGIN = 'Запрос локального сервиса не может менять origin'

describe('normalizeAgentEndpoint', () => {
  it.each([
    ['http://127.0.0.1:3000/', 'http://127.0.0.1:3000'],
    ['http://127.0.0.1:3000', 'http://127.0.0.1:3000'],
    ['HTTP://LOCALHOST:5000', 'http://localhost:5000'],
    ['http://[::1]:5000/', 'http://[::1]:5000'],
    ['https://127.0.0.1:8443', 'https://127.0.0.1:8443'],
    ['http://127.0.0.1:80/', 'http://127.0.0.1'],
  ])('%s is accepted as %s', (endpoint, normalized) => {
    expect(theme.normalizeAgentEndpoint(endpoint)).toBe(normalized)
  })

  it.each([
    ['ws://127.0.0.1:3000', UNSUPPORTED],
    ['file:///tmp/x', UNSUPPORTED],
    ['http://127.0.0.2:3000', NOT_LOCAL],
    ['http://10.0.0.5:3000', NOT_LOCAL],
    ['http://localhost.example:3000', NOT_LOCAL],
    ['http://127.0.0.1:3000/api', BAD_BASE],
    ['http://127.0.0.1:3000/api/', BAD_BASE],
    ['http://127.0.0.1:3000/?a=1', BAD_BASE],
    ['http://127.0.0.1:3000/#top', BAD_BASE],
    ['http://127.0.0.1:3000/?', BAD_BASE],
    ['http://127.0.0.1:3000/#', BAD_BASE],
    ['http://127.0.0.1:3000?', BAD_BASE],
    ['http://user@127.0.0.1:3000', BAD_BASE],
    ['http://user:pass@127.0.0.1:3000', BAD_BASE],
    ['http://:pass@127.0.0.1:3000', BAD_BASE],
  ])('%s fails with "%s"', (endpoint, text) => {
    expect(() => theme.normalizeAgentEndpoint(endpoint)).toThrow(new Error(text))
  })

  it("an address the parser cannot read fails with the parser's own error", () => {
    expect(() => theme.normalizeAgentEndpoint('127.0.0.1:3000')).toThrow(TypeError)
    expect(() => theme.normalizeAgentEndpoint('')).toThrow(TypeError)
  })

  it('the fallback connection is the normalised port 3000 without a token', () => {
    expect(theme.fallbackAgentConnection).toEqual({ endpoint: 'http://127.0.0.1:3000', localApiToken: '' })
    expect(theme.currentAgentEndpoint).toBe('http://127.0.0.1:3000')
  })
})

describe('addresses and credentials', () => {
  const connection = { endpoint: 'http://127.0.0.1:4100', localApiToken: 'tok' }

  it.each([
    ['/status', 'http://127.0.0.1:4100/status'],
    ['status', 'http://127.0.0.1:4100/status'],
    ['/account/session/login', 'http://127.0.0.1:4100/account/session/login'],
    ['http://127.0.0.1:4100/x', 'http://127.0.0.1:4100/x'],
  ])('%s resolves to %s', (path, url) => {
    expect(theme.resolveAgentUrl(path, connection).href).toBe(url)
  })

  it.each([
    '//other:1/x',
    '//127.0.0.1:4101/x',
    'http://127.0.0.1:4101/status',
    'https://127.0.0.1:4100/',
    'ws://127.0.0.1:4100/',
  ])('%s is refused for leaving the origin', (path) => {
    expect(() => theme.resolveAgentUrl(path, connection)).toThrow(new Error(ORIGIN))
  })

  it('a connection whose endpoint breaks a rule fails every address with that rule', () => {
    expect(() =>
      theme.resolveAgentUrl('/status', { endpoint: 'http://127.0.0.1:1/?', localApiToken: 't' }),
    ).toThrow(new Error(BAD_BASE))
  })

  it.each([
    ['http://127.0.0.1:4100', 'ws://127.0.0.1:4100/events'],
    ['https://127.0.0.1:4100', 'wss://127.0.0.1:4100/events'],
  ])('the event stream of %s is %s', (endpoint, url) => {
    expect(theme.agentWebSocketUrl('/events', { endpoint, localApiToken: '' })).toBe(url)
  })

  it('a token with surrounding spaces is used trimmed in the header and the subprotocol', () => {
    const applied = theme.applyAgentConnection({
      endpoint: 'http://127.0.0.1:4100/',
      localApiToken: '  abc123  ',
    })
    expect(applied).toEqual({ endpoint: 'http://127.0.0.1:4100', localApiToken: 'abc123' })
    expect(theme.currentAgentEndpoint).toBe('http://127.0.0.1:4100')
    expect(theme.agentAuthHeaders()).toEqual({ authorization: 'Bearer abc123' })
    expect(theme.agentWebSocketProtocols()).toEqual(['quellix-v1', 'quellix-auth.abc123'])
    expect(theme.agentUrl('/status')).toBe('http://127.0.0.1:4100/status')
  })

  it('without a token nothing is authenticated', () => {
    expect(theme.agentAuthHeaders()).toEqual({})
    expect(theme.agentWebSocketProtocols()).toEqual(['quellix-v1'])
  })

  it.each([
    [{ endpoint: 'http://127.0.0.1:1', localApiToken: '   ' }, NO_TOKEN],
    [{ endpoint: 'http://127.0.0.1:1', localApiToken: '' }, NO_TOKEN],
    [{ endpoint: 'http://127.0.0.2:1', localApiToken: '   ' }, NOT_LOCAL],
  ])('applyAgentConnection(%o) fails with "%s" and keeps the fallback', (connection, text) => {
    expect(() => theme.applyAgentConnection(connection)).toThrow(new Error(text))
    expect(theme.currentAgentConnection()).toEqual({ endpoint: 'http://127.0.0.1:3000', localApiToken: '' })
  })

  it("agentFetch sets the credentials over the caller's and keeps the caller's other options", async () => {
    const fetch = vi.fn(async () => new Response('{}'))
    vi.stubGlobal('fetch', fetch)
    theme.applyAgentConnection({ endpoint: 'http://127.0.0.1:4100', localApiToken: 'mine' })
    await theme.agentFetch('/settings', {
      method: 'PUT',
      headers: { Authorization: 'Bearer theirs', 'content-type': 'application/json' },
      body: '{}',
    })
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('http://127.0.0.1:4100/settings')
    expect(init.method).toBe('PUT')
    expect(init.body).toBe('{}')
    const headers = new Headers(init.headers)
    expect(headers.get('authorization')).toBe('Bearer mine')
    expect(headers.get('content-type')).toBe('application/json')
  })
})

describe('loadAgentConnection', () => {
  it('outside the shell gives the fallback at once and calls nothing', async () => {
    await expect(theme.loadAgentConnection()).resolves.toEqual({
      endpoint: 'http://127.0.0.1:3000',
      localApiToken: '',
    })
  })

  it('inside the shell asks once and every later call shares the answer', async () => {
    const invoke = vi.fn(async () => ({ endpoint: 'http://127.0.0.1:5001/', localApiToken: ' t ' }))
    window.__QUELLIX_BRIDGE__ = { invoke }
    const [a, b] = await Promise.all([theme.loadAgentConnection(), theme.loadAgentConnection()])
    expect(a).toEqual({ endpoint: 'http://127.0.0.1:5001', localApiToken: 't' })
    expect(b).toEqual(a)
    await theme.loadAgentConnection()
    expect(invoke.mock.calls).toEqual([['agent_connection', {}]])
  })

  it.each([
    [
      'the command fails',
      () => Promise.reject('Локальный агент не успел инициализировать защищённое соединение.'),
      'Локальный агент не успел инициализировать защищённое соединение.',
    ],
    [
      'the endpoint is not loopback',
      async () => ({ endpoint: 'http://127.0.0.2:18090', localApiToken: 'k' }),
      new Error(NOT_LOCAL),
    ],
  ])(
    'after a failure because %s, a second call fails alike without a second native call',
    async (_why, answer, failure) => {
      const invoke = vi.fn(answer)
      window.__QUELLIX_BRIDGE__ = { invoke }
      await expect(theme.loadAgentConnection()).rejects.toEqual(failure)
      await expect(theme.loadAgentConnection()).rejects.toEqual(failure)
      expect(invoke).toHaveBeenCalledTimes(1)
      expect(theme.currentAgentEndpoint).toBe('http://127.0.0.1:3000')
    },
  )
})

describe('before every request and event stream the shell is asked again', () => {
  const own = { endpoint: 'http://127.0.0.1:5001', localApiToken: 'k'.repeat(64) }

  async function pageWith(answer: () => Promise<unknown>) {
    window.__QUELLIX_BRIDGE__ = { invoke: vi.fn(async () => own) }
    await theme.loadAgentConnection()
    const invoke = vi.fn(answer)
    window.__QUELLIX_BRIDGE__ = { invoke }
    const fetch = vi.fn(async () => new Response('{}'))
    vi.stubGlobal('fetch', fetch)
    const sockets: unknown[][] = []
    vi.stubGlobal(
      'WebSocket',
      class {
        constructor(...args: unknown[]) {
          sockets.push(args)
        }
      },
    )
    return { invoke, fetch, sockets }
  }

  async function openEvents(): Promise<'opened' | 'refused'> {
    return new Promise((resolve) =>
      theme.openConfirmedAgentEvents(
        () => resolve('opened'),
        () => resolve('refused'),
      ),
    )
  }

  it("sends once the shell answers the page's own connection", async () => {
    const { invoke, fetch, sockets } = await pageWith(async () => own)
    await theme.agentFetch('/status')
    expect(await openEvents()).toBe('opened')
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(sockets).toEqual([
      ['ws://127.0.0.1:5001/events', ['quellix-v1', `quellix-auth.${'k'.repeat(64)}`]],
    ])
    expect(invoke.mock.calls).toEqual([
      ['agent_connection', {}],
      ['agent_connection', {}],
    ])
  })

  it('opens no event stream while the shell sees nothing listening, but still sends requests', async () => {
    const { fetch, sockets } = await pageWith(async () => ({ ...own, listening: false }))
    expect(await openEvents()).toBe('refused')
    expect(sockets).toEqual([])
    await theme.agentFetch('/status')
    expect(fetch).toHaveBeenCalledTimes(1)
    window.__QUELLIX_BRIDGE__ = { invoke: vi.fn(async () => ({ ...own, listening: true })) }
    expect(await openEvents()).toBe('opened')
    expect(sockets).toHaveLength(1)
  })

  it.each([
    ["refuses (the port is not the agent's)", () => Promise.reject('gsi-agent is unavailable')],
    ['answers another token', async () => ({ ...own, localApiToken: 'x'.repeat(64) })],
    ['answers another port', async () => ({ ...own, endpoint: 'http://127.0.0.1:5002' })],
  ])('nothing leaves the page when the shell %s', async (_why, answer) => {
    const { fetch, sockets } = await pageWith(answer)
    await expect(theme.agentFetch('/account/session/login', { method: 'POST', body: '{}' })).rejects.toEqual(
      new TypeError(theme.AGENT_UNAVAILABLE),
    )
    expect(await openEvents()).toBe('refused')
    const { sendAgentRequest } = await import('../main/agent-api')
    const reply = await sendAgentRequest(own.endpoint, 'POST', ['account', 'session', 'login'], {
      password: 'p',
    })
    expect(reply.data).toBeNull()
    expect(reply.error?.status).toBe(503)
    expect(fetch).not.toHaveBeenCalled()
    expect(sockets).toEqual([])
  })
})

describe('dispatchAgentEvent', () => {
  it('hands each type its payload and ignores types nobody handles', () => {
    const settings = vi.fn()
    const status = vi.fn()
    theme.dispatchAgentEvent('{"type":"settings","payload":{"tts":{"enabled":false}}}', { settings, status })
    theme.dispatchAgentEvent('{"type":"new_thing","payload":1}', { settings, status })
    theme.dispatchAgentEvent('{"type":"constructor","payload":1}', { settings, status })
    theme.dispatchAgentEvent('[1,2]', { settings, status })
    expect(settings.mock.calls).toEqual([[{ tts: { enabled: false } }]])
    expect(status).not.toHaveBeenCalled()
  })

  it('refuses a message that is not JSON', () => {
    expect(() => theme.dispatchAgentEvent('not json', {})).toThrow(SyntaxError)
  })
})

describe('image CDN', () => {
  it('is the origin the shell configuration names', () => {
    const origin = appConfig.security.imageCdnOrigin
    expect(theme.IMAGE_CDN_ORIGIN).toBe(origin)
    expect(theme.imageCdnUrl('/apps/dota2/images/items/blink.png')).toBe(
      `${origin}/apps/dota2/images/items/blink.png`,
    )
  })
})
