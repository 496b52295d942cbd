import { describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import type { AgentApi, AgentReply } from '../../main/agent-api'
import {
  accountTitle,
  clientState,
  createAccountPairWatch,
  createStratzRefresher,
  dotaCard,
  mentionsStatistics,
  stratzErrorText,
} from '../../main/home/home-state'
import { createHomeActions } from '../../main/home/home-actions'
import { roleShortLabel } from '../../main/roles/roles'

describe('client state', () => {
  const base = { roleRequired: false, gsiLive: false, setupNeeded: false, connected: true }
  it.each([
    ['role unknown while live', { roleRequired: true, gsiLive: true }, 'setup'],
    ['live', { gsiLive: true, setupNeeded: true }, 'live'],
    ['no configuration in the shell', { setupNeeded: true }, 'setup'],
    ['connected', {}, 'ready'],
    ['the event stream closed', { connected: false }, 'offline'],
  ])('%s', (_name, extra, state) => {
    expect(clientState({ ...base, ...extra })).toBe(state)
  })
})

describe('Dota 2 card', () => {
  const base = { restartRequired: false, gsiLive: false, gsiInstalled: true, roleRequired: false }
  it.each([
    [{ restartRequired: true, gsiLive: true }, 'setup', 'Перезапустите Dota 2'],
    [{ gsiLive: true, roleRequired: true }, 'live', 'Тренер подключён к матчу'],
    [{ roleRequired: true }, 'waiting', 'Выбери роль перед матчем'],
    [{}, 'waiting', 'Ожидаем начало матча'],
    [{ gsiInstalled: false, roleRequired: true }, 'setup', 'Подключи Dota 2'],
  ])('%j: %s, %s', (extra, state, title) => {
    expect(dotaCard({ ...base, ...extra })).toMatchObject({ state, title })
  })
})

describe('labels', () => {
  it.each([
    [{ steamId: '7656', personaName: '  Lina  ' }, 'Lina'],
    [{ steamId: '7656', personaName: '   ' }, '7656'],
    [{ steamId: '7656' }, '7656'],
    [undefined, 'Аккаунт'],
  ])('account title of %j is %s', (steam, title) => {
    expect(accountTitle(steam)).toBe(title)
  })

  it('short role captions, and an unknown value captions itself', () => {
    expect(['carry', 'offlane', 'soft_support', 'hard_support', 'jungle'].map(roleShortLabel)).toEqual([
      'Керри',
      'Офф',
      'Сапп',
      'Хард',
      'jungle',
    ])
  })

  it.each([
    [{ error: 'stratz_token_missing' }, 'Статистика временно недоступна'],
    [{ error: 'steam_not_connected' }, 'Сначала подключи Steam'],
    [{ error: 'stratz_unavailable' }, 'Сервис статистики сейчас не отдал данные. Попробуйте обновить позже'],
    [{ error: 'rate_limited' }, 'rate_limited'],
    [{ error: 7 }, undefined],
    [[], undefined],
    [null, undefined],
  ])('the STRATZ code %j reads %j', (body, text) => {
    expect(stratzErrorText(body)).toBe(text)
  })

  it.each([
    ['Статистика временно недоступна', true],
    ['rate_limited by STRATZ', true],
    ['Не удалось обновить СТАТИСТИКУ', true],
    ['Неверный код', false],
  ])('"%s" speaks of the statistics: %s', (text, yes) => {
    expect(mentionsStatistics(text)).toBe(yes)
  })
})

describe('automatic statistics refresh', () => {
  function refresher(options: { fail?: boolean; profile?: boolean } = {}) {
    let clock = 1_000_000
    const refreshing = ref(false)
    const releases: Array<() => void> = []
    const refresh = vi.fn(
      // eslint-disable-next-line @typescript-eslint/no-unused-vars -- the mock records the flag
      (force: boolean) =>
        new Promise<void>((resolve, reject) => {
          releases.push(() =>
            options.fail ? reject(new Error('Статистика временно недоступна')) : resolve(),
          )
        }),
    )
    const showError = vi.fn()
    const due = createStratzRefresher({
      canRefresh: () => true,
      hasProfile: () => options.profile ?? true,
      refreshing,
      refresh,
      showError,
      now: () => clock,
    })
    const run = async (force: boolean) => {
      const pending = due(force)
      releases.shift()?.()
      await pending
    }
    return {
      run,
      due,
      refresh,
      refreshing,
      showError,
      releases,
      at: (ms: number) => (clock = 1_000_000 + ms),
    }
  }

  it('focus at 0 and 30 s refreshes once, at 61 s again; a forced one 5 s later neither waits nor moves the mark', async () => {
    const r = refresher()
    await r.run(false)
    r.at(30_000)
    await r.run(false)
    expect(r.refresh).toHaveBeenCalledTimes(1)
    r.at(61_000)
    await r.run(false)
    r.at(66_000)
    await r.run(true)
    expect(r.refresh.mock.calls.map(([force]) => force)).toEqual([false, false, true])
    r.at(121_000)
    await r.run(false)
    expect(r.refresh).toHaveBeenCalledTimes(4)
  })

  it('a focus during a manual refresh starts nothing and keeps the mark', async () => {
    const r = refresher()
    r.refreshing.value = true
    await r.due(false)
    r.refreshing.value = false
    r.at(1_000)
    await r.run(false)
    expect(r.refresh).toHaveBeenCalledTimes(1)
  })

  it('a failure shows only while no profile is on screen', async () => {
    const silent = refresher({ fail: true, profile: true })
    await silent.run(false)
    expect(silent.showError).not.toHaveBeenCalled()
    expect(silent.refreshing.value).toBe(false)
    const shown = refresher({ fail: true, profile: false })
    await shown.run(true)
    expect(shown.showError).toHaveBeenCalledWith('Статистика временно недоступна')
  })

  it('nothing runs unless signed in with Steam linked', async () => {
    const refresh = vi.fn(async () => undefined)
    const due = createStratzRefresher({
      canRefresh: () => false,
      hasProfile: () => false,
      refreshing: ref(false),
      refresh,
      showError: vi.fn(),
      now: () => 0,
    })
    await due(true)
    expect(refresh).not.toHaveBeenCalled()
  })
})

describe('account and Steam pair', () => {
  it('refreshes for a new signed-in pair with a Steam id, and again after a sign-out', () => {
    const refresh = vi.fn()
    const seen = createAccountPairWatch(refresh)
    const steps: Array<[boolean, string, string]> = [
      [true, 'a1', ''],
      [true, 'a1', '765'],
      [true, 'a1', '765'],
      [true, '', '765'],
      [false, '', ''],
      [true, '', '765'],
      [true, 'a2', '765'],
    ]
    const refreshed = steps.map((step) => {
      const before = refresh.mock.calls.length
      seen(...step)
      return refresh.mock.calls.length > before
    })
    expect(refreshed).toEqual([false, true, false, true, false, true, true])
  })
})

// --- store actions ---

function api(table: Record<string, AgentReply<unknown>>) {
  const calls: Array<[string, unknown]> = []
  const answer = (route: string) => async (body?: unknown) => {
    calls.push([route, body])
    return table[route] ?? { data: null, error: { status: 503, value: new TypeError('Failed to fetch') } }
  }
  const client = {
    auth: { steam: { start: { post: answer('POST /auth/steam/start') } } },
    account: { stratz: { refresh: { post: answer('POST /account/stratz/refresh') } } },
  } as unknown as AgentApi
  return { client, calls }
}

describe('Steam and STRATZ store actions', () => {
  it.each([
    [{ data: null, error: { status: 400, value: { error: 'steam_disabled' } } }, 'steam_disabled'],
    [{ data: { error: 'steam_disabled' } }, 'steam_disabled'],
    [{ data: null, error: { status: 500, value: null } }, 'Не удалось начать авторизацию Steam'],
    [undefined, 'Не удалось начать авторизацию Steam'],
    [{ data: null }, 'Не удалось начать авторизацию Steam'],
  ])('the Steam start failing with %j reads %s', async (reply, text) => {
    const { client } = api(reply ? { 'POST /auth/steam/start': reply } : {})
    const actions = createHomeActions({ settings: undefined, error: '' }, client)
    await expect(actions.startSteamAuth()).rejects.toThrow(new RegExp(`^${text}$`))
  })

  it('a refresh sends force false by default and takes the whole settings record', async () => {
    const settings = { tts: { enabled: true }, overlay: { enabled: true }, account: {} }
    const { client, calls } = api({ 'POST /account/stratz/refresh': { data: settings } })
    const state = { settings: undefined, error: 'old' }
    await createHomeActions(state, client).refreshStratzProfile()
    expect(calls).toEqual([['POST /account/stratz/refresh', { force: false }]])
    expect(state).toEqual({ settings, error: '' })
  })

  it.each([
    [
      { data: null, error: { status: 400, value: { error: 'steam_not_connected' } } },
      'Сначала подключи Steam',
    ],
    [undefined, 'Не удалось обновить статистику'],
  ])('a refresh failing with %j reads %s and keeps the settings', async (reply, text) => {
    const { client } = api(reply ? { 'POST /account/stratz/refresh': reply } : {})
    const state = { settings: undefined, error: 'old' }
    await expect(createHomeActions(state, client).refreshStratzProfile({ force: true })).rejects.toThrow(text)
    expect(state).toEqual({ settings: undefined, error: 'old' })
  })
})
