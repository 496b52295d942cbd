import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { stubAgentFetch, type Route } from '../fakes'

type StoreModule = typeof import('../../main/stores/runtime')
let mod: StoreModule

beforeEach(async () => {
  vi.resetModules()
  localStorage.clear()
  const theme = await import('../../shared/theme')
  theme.applyAgentConnection({ endpoint: 'http://127.0.0.1:4300', localApiToken: 't'.repeat(40) })
  mod = await import('../../main/stores/runtime')
  setActivePinia(createPinia())
})

afterEach(() => vi.unstubAllGlobals())

const SETTINGS = { tts: { enabled: false }, overlay: { enabled: true }, account: {} }

describe('runtime store: account', () => {
  it('a confirmation signs in, reloads and leaves the store consistent', async () => {
    const requests = stubAgentFetch({
      'POST /account/register/confirm': { body: { session: { authenticated: true, account: { id: 'u1' } } } },
      'GET /account/session': { body: { authenticated: true, account: { id: 'u1' } } },
      'GET /status': { body: {} },
      'GET /settings': { body: SETTINGS },
      'GET /coaching/progress': { body: { nextFocus: null } },
    })
    const store = mod.useRuntimeStore()
    store.accountRegistration = { devCode: '123456' }
    await store.confirmAccountRegistration('a@b.c', '123456')
    expect(requests.map((r) => r.key)).toEqual([
      'POST /account/register/confirm',
      'GET /account/session',
      'GET /status',
      'GET /settings',
      'GET /coaching/progress',
    ])
    expect(store.accountSession).toEqual({ authenticated: true, account: { id: 'u1' } })
    expect(store.accountRegistration).toBeUndefined()
    expect(store.settings).toEqual(SETTINGS)
  })

  it('a login answered ok false keeps the account screen with the confirmation pending', async () => {
    stubAgentFetch({
      'POST /account/session/login': {
        body: {
          ok: false,
          error: 'email_not_verified',
          verification: { resendAvailableAt: '2026-12-16T10:00:00Z' },
        },
      },
    })
    const store = mod.useRuntimeStore()
    await store.loginAccountSession('a@b.c', 'password1')
    expect(store.accountSession).toEqual({ authenticated: false })
    // The typed client reads the time as a date.
    expect(store.accountRegistration?.resendAvailableAt).toEqual(new Date('2026-12-16T10:00:00Z'))
  })
})

describe('runtime store: statistics refresh', () => {
  it('takes the returned settings without touching the voice key', async () => {
    const requests = stubAgentFetch({ 'POST /account/stratz/refresh': { body: SETTINGS } })
    const store = mod.useRuntimeStore()
    store.error = 'old'
    await store.refreshStratzProfile({ force: true })
    expect(requests).toEqual([{ key: 'POST /account/stratz/refresh', body: { force: true } }])
    expect([store.settings, store.error]).toEqual([SETTINGS, ''])
    expect(localStorage.getItem(mod.LOCAL_TTS_ENABLED_KEY)).toBeNull()
  })
})

describe('runtime store: review', () => {
  const signedIn = async (routes: Record<string, Route>) => {
    stubAgentFetch(routes)
    const store = mod.useRuntimeStore()
    store.accountSession = { authenticated: true }
    store.coachingProgress = { nextFocus: null }
    return store
  }

  it.each([
    [{ status: 500, body: { error: 'coach_down' } }, 'coach_down'],
    [{ body: { error: 'coach_down' } }, 'coach_down'],
    [{ status: 502, body: null }, 'Не удалось загрузить разбор последнего матча'],
  ])('a failed reload %j keeps the review on screen and records %s', async (route, text) => {
    const store = await signedIn({ 'GET /coaching/progress': route })
    const pending = store.fetchCoachingProgress()
    expect(store.coachingProgressLoading).toBe(true)
    await expect(pending).rejects.toThrow(text)
    expect(store.coachingProgress).toEqual({ nextFocus: null })
    expect([store.coachingProgressError, store.coachingProgressLoading]).toEqual([text, false])
  })

  it('a reload replaces the review', async () => {
    const store = await signedIn({ 'GET /coaching/progress': { body: { nextFocus: { title: 'x' } } } })
    store.coachingProgressError = 'old'
    await store.fetchCoachingProgress()
    expect(store.coachingProgress).toEqual({ nextFocus: { title: 'x' } })
    expect(store.coachingProgressError).toBe('')
  })
})
