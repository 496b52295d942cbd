import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeWebSocket, settle, stubAgentFetch, type Route } from './fakes'

type StoreModule = typeof import('../main/stores/runtime')
let mod: StoreModule

const SETTINGS = { tts: { enabled: false }, overlay: { enabled: true }, account: {} }
const SIGNED_IN = { authenticated: true, account: { id: 'a1' } }
const STATUS = { gsi: { connected: true, lastPayloadAt: '2026-12-16T10:00:00.000Z' } }

beforeEach(async () => {
  vi.resetModules()
  vi.useFakeTimers()
  localStorage.clear()
  FakeWebSocket.install()
  const theme = await import('../shared/theme')
  theme.applyAgentConnection({ endpoint: 'http://127.0.0.1:4300', localApiToken: 't'.repeat(40) })
  mod = await import('../main/stores/runtime')
  setActivePinia(createPinia())
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const agentUp: Record<string, Route> = {
  'GET /account/session': { body: SIGNED_IN },
  'GET /status': { body: STATUS },
  'GET /settings': { body: SETTINGS },
  'GET /coaching/progress': { body: { nextFocus: { title: 'f' } } },
}

describe('runtime store: initial load', () => {
  it('loads session, status, settings and the review, and copies tts.enabled to storage', async () => {
    const requests = stubAgentFetch(agentUp)
    const store = mod.useRuntimeStore()
    store.error = 'old'
    await store.fetchInitial()
    expect(requests.map((r) => r.key)).toEqual([
      'GET /account/session',
      'GET /status',
      'GET /settings',
      'GET /coaching/progress',
    ])
    expect(store.accountSession).toEqual(SIGNED_IN)
    // The typed client reads the date-time as a date.
    expect(store.status?.gsi?.lastPayloadAt).toBeInstanceOf(Date)
    expect(store.settings).toEqual(SETTINGS)
    expect(store.coachingProgress).toEqual({ nextFocus: { title: 'f' } })
    expect([store.coachingProgressLoading, store.coachingProgressError, store.error]).toEqual([false, '', ''])
    expect(localStorage.getItem('morvash.localTtsEnabled')).toBe('false')
  })

  it('signed out: no review request, and the old review is gone', async () => {
    const requests = stubAgentFetch({
      ...agentUp,
      'GET /account/session': { body: { authenticated: false } },
    })
    const store = mod.useRuntimeStore()
    store.coachingProgress = { nextFocus: undefined }
    await store.fetchInitial()
    expect(requests.map((r) => r.key)).not.toContain('GET /coaching/progress')
    expect(store.coachingProgress).toBeUndefined()
  })

  it('a failed settings read fails the load after storing the status; the review reply is dropped', async () => {
    stubAgentFetch({ ...agentUp, 'GET /settings': { status: 500, body: { error: 'boom' } } })
    const store = mod.useRuntimeStore()
    store.error = 'kept'
    await expect(store.fetchInitial()).rejects.toThrow('boom')
    expect(store.status).toBeDefined()
    expect(store.coachingProgress).toBeUndefined()
    expect([store.coachingProgressLoading, store.error]).toEqual([false, 'kept'])
    expect(localStorage.getItem('morvash.localTtsEnabled')).toBeNull()
  })

  it('a failed review request gives its own text whatever the agent said', async () => {
    stubAgentFetch({ ...agentUp, 'GET /coaching/progress': { status: 500, body: { error: 'x' } } })
    const store = mod.useRuntimeStore()
    await store.fetchInitial()
    expect(store.coachingProgressError).toBe('Не удалось загрузить разбор последнего матча')
  })
})

describe('runtime store: socket', () => {
  it('agent down: the load fails quietly, and one socket is tried every 2 s', async () => {
    const requests = stubAgentFetch({})
    const store = mod.useRuntimeStore()
    await expect(store.fetchInitial()).rejects.toThrow()
    expect(store.accountSession).toBeUndefined()
    store.connect()
    expect(FakeWebSocket.sockets).toHaveLength(1)
    expect(FakeWebSocket.last().url).toBe('ws://127.0.0.1:4300/events')
    expect(FakeWebSocket.last().protocols).toEqual(['quellix-v1', `quellix-auth.${'t'.repeat(40)}`])
    for (let i = 0; i < 3; i += 1) {
      FakeWebSocket.last().fail()
      await vi.advanceTimersByTimeAsync(1999)
      expect(FakeWebSocket.sockets).toHaveLength(i + 1)
      await vi.advanceTimersByTimeAsync(1)
      expect(FakeWebSocket.sockets).toHaveLength(i + 2)
    }
    expect(store.error).toBe('')
    expect(store.connected).toBe(false)
    // Once the agent answers, opening the socket fills the page without a reload.
    requests.length = 0
    stubAgentFetch(agentUp)
    FakeWebSocket.last().open()
    await settle()
    await vi.waitFor(() => expect(store.settings).toEqual(SETTINGS))
    expect(store.connected).toBe(true)
    expect(store.accountSession).toEqual(SIGNED_IN)
  })

  it('a reconnect with session and settings held makes no request', async () => {
    const requests = stubAgentFetch(agentUp)
    const store = mod.useRuntimeStore()
    await store.fetchInitial()
    requests.length = 0
    store.connect()
    FakeWebSocket.last().open()
    FakeWebSocket.last().close()
    await vi.advanceTimersByTimeAsync(2000)
    FakeWebSocket.last().open()
    await settle()
    expect(FakeWebSocket.sockets).toHaveLength(2)
    expect(requests).toEqual([])
  })

  it('a second connect while one socket is connecting or open opens nothing', () => {
    stubAgentFetch({})
    const store = mod.useRuntimeStore()
    store.connect()
    store.connect()
    FakeWebSocket.last().open()
    store.connect()
    expect(FakeWebSocket.sockets).toHaveLength(1)
  })

  it('a constructor that throws counts as a closed socket and is retried', async () => {
    stubAgentFetch({})
    const store = mod.useRuntimeStore()
    FakeWebSocket.refuse = "The subprotocol 'quellix-auth.a/b=' is invalid."
    expect(() => store.connect()).not.toThrow()
    expect(store.connected).toBe(false)
    expect(store.socket).toBeUndefined()
    FakeWebSocket.refuse = undefined
    await vi.advanceTimersByTimeAsync(2000)
    expect(FakeWebSocket.sockets).toHaveLength(1)
  })
})

describe('runtime store: events', () => {
  async function openStore() {
    const requests = stubAgentFetch(agentUp)
    const store = mod.useRuntimeStore()
    await store.fetchInitial()
    store.connect()
    FakeWebSocket.last().open()
    requests.length = 0
    return { store, requests, socket: FakeWebSocket.last() }
  }

  it.each([
    ['null', 'Некорректное событие gsi-agent'],
    ['{', 'Некорректное событие gsi-agent'],
    ['5', ''],
    ['{"type":"gossip","payload":{}}', ''],
    ['{"type":"advice_message","payload":{"id":"x"}}', ''],
    ['{"type":"error","payload":{"message":"Агент упал"}}', 'Агент упал'],
  ])('message %s gives error %j', async (data, error) => {
    const { store, socket } = await openStore()
    socket.receive(data)
    expect(store.error).toBe(error)
  })

  it('status and settings events replace the records; settings are copied to storage', async () => {
    const { store, socket } = await openStore()
    socket.receive(JSON.stringify({ type: 'status', payload: { gsi: { lastPayloadAt: 'x' } } }))
    // Events stay texts: only the typed client reads dates.
    expect(store.status).toEqual({ gsi: { lastPayloadAt: 'x' } })
    socket.receive(JSON.stringify({ type: 'settings', payload: { ...SETTINGS, tts: { enabled: true } } }))
    expect(store.settings?.tts.enabled).toBe(true)
    expect(localStorage.getItem('morvash.localTtsEnabled')).toBe('true')
  })

  it('a settings event without tts is kept as sent and reported', async () => {
    const { store, socket } = await openStore()
    socket.receive('{"type":"settings","payload":{"overlay":{"enabled":false}}}')
    expect(store.settings).toEqual({ overlay: { enabled: false } })
    expect(store.error).toBe('Некорректное событие gsi-agent')
  })

  it('match_reset reloads the review when signed in and clears it without a request when signed out', async () => {
    const { store, socket, requests } = await openStore()
    socket.receive('{"type":"match_reset","payload":null}')
    await settle()
    expect(requests.map((r) => r.key)).toEqual(['GET /coaching/progress'])
    requests.length = 0
    store.accountSession = { authenticated: false }
    store.coachingProgressError = 'x'
    socket.receive('{"type":"match_reset"}')
    await settle()
    expect(requests).toEqual([])
    expect([store.coachingProgress, store.coachingProgressError]).toEqual([undefined, ''])
  })
})

describe('runtime store: saves', () => {
  it('sends only the partial record and takes the full one back', async () => {
    const saved = { ...SETTINGS, tts: { enabled: true } }
    const requests = stubAgentFetch({ 'PUT /settings': { body: saved } })
    const store = mod.useRuntimeStore()
    store.error = 'old'
    await store.updateSettings({ tts: { enabled: true } })
    expect(requests).toEqual([{ key: 'PUT /settings', body: { tts: { enabled: true } } }])
    expect(store.settings).toEqual(saved)
    expect(store.error).toBe('')
    expect(localStorage.getItem('morvash.localTtsEnabled')).toBe('true')
  })

  it.each([
    ['a refusal without code', { status: 500, body: {} }, 'Не удалось сохранить настройки'],
    ['a refusal with code', { status: 400, body: { error: 'bad_role' } }, 'bad_role'],
    ['a 2xx error reply', { body: { error: 'locked' } }, 'locked'],
    ['an unreachable agent', undefined, 'Не удалось сохранить настройки'],
  ])('%s fails with its text and changes nothing', async (_why, route, text) => {
    stubAgentFetch(route === undefined ? {} : { 'PUT /settings': route })
    const store = mod.useRuntimeStore()
    store.settings = SETTINGS
    await expect(store.updateSettings({ playerRole: 'mid' })).rejects.toThrow(text)
    expect(store.settings).toEqual(SETTINGS)
  })
})
