import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

type Api = typeof import('../main/agent-api')
let api: Api

beforeEach(async () => {
  vi.resetModules()
  const theme = await import('../shared/theme')
  theme.applyAgentConnection({ endpoint: 'http://127.0.0.1:4300', localApiToken: ' tok ' })
  api = await import('../main/agent-api')
})

afterEach(() => vi.unstubAllGlobals())

function reply(status: number, body: string, type = 'application/json; charset=utf-8') {
  const fetch = vi.fn(async () => new Response(body, { status, headers: { 'content-type': type } }))
  vi.stubGlobal('fetch', fetch)
  return fetch
}

describe('agentApi', () => {
  it('takes the endpoint applied before the module loaded and names the path by segments, method last', async () => {
    const fetch = reply(200, '{"ok":true}')
    await api.agentApi.account.session.login.post({ email: 'a@b.c', password: 'p', language: 'ru' })
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('http://127.0.0.1:4300/account/session/login')
    expect(init.method).toBe('POST')
    expect(init.headers).toEqual({ authorization: 'Bearer tok', 'content-type': 'application/json' })
    expect(init.body).toBe('{"email":"a@b.c","password":"p","language":"ru"}')
  })

  it.each([
    ['GET /status', () => api.agentApi.status.get(), 'GET', '/status'],
    [
      'POST without body',
      () => api.agentApi.account.session.logout.post(),
      'POST',
      '/account/session/logout',
    ],
    ['PUT', () => api.agentApi.settings.put({ playerRole: 'mid' }), 'PUT', '/settings'],
    ['GET nested', () => api.agentApi.coaching.progress.get(), 'GET', '/coaching/progress'],
  ])('%s', async (_name, call, method, path) => {
    const fetch = reply(200, '{}')
    await call()
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit]
    expect([init.method, new URL(url).pathname]).toEqual([method, path])
    if (method !== 'PUT') expect(init.body).toBeUndefined()
    if (method !== 'PUT') expect(init.headers).toEqual({ authorization: 'Bearer tok' })
  })

  it('gives the reply record: data on 2xx, the status and decoded body otherwise, 503 for a transport failure', async () => {
    reply(200, '{"authenticated":true}')
    await expect(api.agentApi.account.session.get()).resolves.toEqual({ data: { authenticated: true } })
    reply(409, '{"error":"account_already_exists"}')
    await expect(
      api.agentApi.account.register.post({ email: 'e', password: 'p', language: 'ru' }),
    ).resolves.toEqual({
      data: null,
      error: { status: 409, value: { error: 'account_already_exists' } },
    })
    const failure = new TypeError('Failed to fetch')
    vi.stubGlobal(
      'fetch',
      vi.fn(() => Promise.reject(failure)),
    )
    await expect(api.agentApi.status.get()).resolves.toEqual({
      data: null,
      error: { status: 503, value: failure },
    })
  })

  it('reads date-time texts of JSON replies as dates and leaves other texts alone', async () => {
    reply(200, '{"gsi":{"lastPayloadAt":"2026-05-01T10:00:00.000Z"},"game":{"matchId":"2026-05-01"}}')
    const { data } = await api.agentApi.status.get()
    expect(data?.gsi?.lastPayloadAt).toEqual(new Date('2026-05-01T10:00:00.000Z'))
    expect(data?.game?.matchId).toBe('2026-05-01')
  })
})

describe('unwrapAgentReply and rejectErrorReply', () => {
  const FALLBACK = 'Не удалось войти'
  const loginMap = (value: unknown) =>
    api.agentReplyErrorCode(value) === 'invalid_credentials' ? 'Неверная почта или пароль' : undefined

  it.each([
    ['data', { data: { ok: true } }, undefined, { ok: true }],
    [
      'an HTTP error with a code, default map',
      { data: null, error: { status: 400, value: { error: 'email_code_invalid' } } },
      undefined,
      new Error('email_code_invalid'),
    ],
    [
      'an HTTP error with a code, own map',
      { data: null, error: { status: 401, value: { error: 'invalid_credentials' } } },
      loginMap,
      new Error('Неверная почта или пароль'),
    ],
    [
      'an HTTP error the map does not know',
      { data: null, error: { status: 401, value: { error: 'other' } } },
      loginMap,
      new Error(FALLBACK),
    ],
    [
      'an HTTP error without a code',
      { data: null, error: { status: 500, value: '<html>' } },
      undefined,
      new Error(FALLBACK),
    ],
    [
      'a transport failure',
      { data: null, error: { status: 503, value: new TypeError('Failed to fetch') } },
      undefined,
      new Error(FALLBACK),
    ],
    ['no data', { data: null }, undefined, new Error(FALLBACK)],
  ])('%s', async (_name, record, map, outcome) => {
    const pending = api.unwrapAgentReply(Promise.resolve(record as never), FALLBACK, map)
    if (outcome instanceof Error) await expect(pending).rejects.toThrow(outcome)
    else await expect(pending).resolves.toEqual(outcome)
  })

  it.each([
    ['a 2xx text error', { error: 'cloud_unreachable' }, new Error('cloud_unreachable')],
    [
      'a 2xx text error beside verification',
      { ok: false, error: 'email_not_verified', verification: {} },
      null,
    ],
    ['a 2xx non-text error', { error: { code: 1 } }, null],
    ['a list', ['error'], null],
  ])('rejectErrorReply: %s', (_name, data, outcome) => {
    if (outcome) expect(() => api.rejectErrorReply(data, FALLBACK)).toThrow(outcome)
    else expect(api.rejectErrorReply(data, FALLBACK)).toBe(data)
  })

  it('agentReplyErrorCode reads only a text `error` of a plain object', () => {
    expect(api.agentReplyErrorCode({ error: 'x' })).toBe('x')
    expect(api.agentReplyErrorCode([{ error: 'x' }])).toBeUndefined()
    expect(api.agentReplyErrorCode(null)).toBeUndefined()
    expect(api.agentReplyErrorCode({ error: 1 })).toBeUndefined()
  })
})
