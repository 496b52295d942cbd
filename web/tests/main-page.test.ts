import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, type App } from 'vue'
import { createPinia } from 'pinia'
import {
  FakeWebSocket,
  installBridge,
  resetPageVisibility,
  setPageVisibility,
  settle,
  stubAgentFetch,
  type NativeReply,
  type Route,
} from './fakes'
import type { MainPage } from '../main/main-page'

const NOW = Date.parse('2026-12-16T10:00:00.000Z')
const SETTINGS = { tts: { enabled: true }, overlay: { enabled: true }, playerRole: 'mid', account: {} }
const SIGNED_IN = { authenticated: true, account: { id: 'a1' } }
const INSTALLED = {
  installed: true,
  configPath: '/cfg/x.cfg',
  candidateDirs: [],
  dotaRunning: false,
  dotaRestartRequired: false,
}
const NOT_INSTALLED = { ...INSTALLED, installed: false, configPath: null }
const liveStatus = (lastPayloadAt: string, phase?: string) => ({
  gsi: { connected: true, lastPayloadAt },
  ...(phase === undefined ? {} : { game: { phase } }),
})

// The first mount transforms the page's modules on demand, which takes seconds on a busy machine.
vi.setConfig({ testTimeout: 30000 })

let app: App | undefined
let page: MainPage

beforeEach(() => {
  vi.resetModules()
  vi.useFakeTimers({ now: NOW })
  FakeWebSocket.install()
  document.body.innerHTML = '<div id="app"></div>'
})

afterEach(() => {
  app?.unmount()
  app = undefined
  resetPageVisibility()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  delete window.__QUELLIX_BRIDGE__
})

async function mountPage(
  options: { routes?: Record<string, Route>; native?: Record<string, NativeReply>; homeFlows?: boolean } = {},
) {
  const connection = { endpoint: 'http://127.0.0.1:4300', localApiToken: 't'.repeat(40) }
  const calls = installBridge({
    agent_connection: connection,
    gsi_config_status: INSTALLED,
    enter_game_mode: true,
    ...options.native,
  })
  const requests = stubAgentFetch(
    options.routes ?? {
      'GET /account/session': { body: SIGNED_IN },
      'GET /status': { body: liveStatus(new Date(NOW - 1000).toISOString()) },
      'GET /settings': { body: SETTINGS },
      'GET /coaching/progress': { body: {} },
    },
  )
  const theme = await import('../shared/theme')
  theme.applyAgentConnection(connection)
  const { useMainPage } = await import('../main/main-page')
  const { useHomeFlows } = await import('../main/home/use-home-flows')
  const Probe = defineComponent({
    setup() {
      const hooks = {}
      page = useMainPage(hooks)
      if (options.homeFlows) useHomeFlows(page, hooks)
      return () => null
    },
  })
  app = createApp(Probe).use(createPinia())
  app.mount('#app')
  await settle(60)
  return { calls, requests, cmds: () => calls.map((c) => c.cmd).filter((c) => c !== 'gsi_config_status') }
}

function push(type: string, payload: unknown) {
  FakeWebSocket.last().receive(JSON.stringify({ type, payload }))
}

// Steps the clock in 100 ms until the page leaves game mode (or a minute has passed): when it left.
async function timeOfLeave(cmds: () => string[]): Promise<number | undefined> {
  while (Date.now() < NOW + 60_000) {
    await vi.advanceTimersByTimeAsync(100)
    if (cmds().includes('leave_game_mode')) return Date.now()
  }
  return undefined
}

describe('mount', () => {
  it('aligns the voice, connects and enters a live match once, whatever the status stream does', async () => {
    const { cmds } = await mountPage()
    expect(cmds()).toEqual(['agent_connection', 'set_overlay_voice_blocked', 'enter_game_mode'].slice(1))
    expect(FakeWebSocket.sockets).toHaveLength(1)
    expect(page.gameModeActive.value).toBe(true)
    FakeWebSocket.last().open()
    for (let i = 1; i <= 5; i += 1) {
      push('status', liveStatus(new Date(NOW + i * 1000).toISOString()))
      await vi.advanceTimersByTimeAsync(1000)
    }
    expect(cmds().filter((c) => c === 'enter_game_mode')).toHaveLength(1)
  })

  it('with the agent down: no banner, the account screen state, and the loop still ran', async () => {
    const { calls } = await mountPage({ routes: {} })
    expect(page.visibleError.value).toBe('')
    expect(page.authenticated.value).toBe(false)
    expect(calls.find((c) => c.cmd === 'set_overlay_voice_blocked')?.args).toEqual({ blocked: true })
    for (let i = 0; i < 2; i += 1) {
      FakeWebSocket.last().fail()
      await vi.advanceTimersByTimeAsync(2000)
    }
    expect(FakeWebSocket.sockets).toHaveLength(3)
    expect(page.visibleError.value).toBe('')
  })

  it('a socket constructor that throws does not stop the mount before the game-mode loop', async () => {
    FakeWebSocket.refuse = 'invalid subprotocol'
    const { cmds } = await mountPage()
    expect(cmds()).toContain('enter_game_mode')
    FakeWebSocket.refuse = undefined
    await vi.advanceTimersByTimeAsync(2000)
    expect(FakeWebSocket.sockets).toHaveLength(1)
  })

  it('leaves about a second after the last payload turns 35 s old', async () => {
    const { cmds } = await mountPage()
    const last = NOW - 1000
    const leftAt = await timeOfLeave(cmds)
    expect(leftAt! - last).toBeGreaterThanOrEqual(35_000)
    expect(leftAt! - last).toBeLessThanOrEqual(36_100)
    expect(page.gameModeActive.value).toBe(false)
  })
})

describe('page clock while no game state is live', () => {
  const routes = (status: unknown): Record<string, Route> => ({
    'GET /account/session': { body: SIGNED_IN },
    'GET /status': { body: status },
    'GET /settings': { body: SETTINGS },
    'GET /coaching/progress': { body: {} },
    'PUT /settings': { body: SETTINGS },
  })
  const ago = (ms: number) => new Date(Date.now() - ms).toISOString()

  it.each([
    ['the agent down', () => ({})],
    ['a payload 40 s old', () => routes(liveStatus(ago(40_000)))],
    ['Dota not connected', () => routes({ gsi: { connected: false, lastPayloadAt: ago(1000) } })],
  ])('%s: no tick and no timer of the clock, hidden to the tray or shown', async (_why, table) => {
    setPageVisibility('hidden')
    const { cmds } = await mountPage({ routes: table() })
    const rested = page.nowMs.value
    await vi.advanceTimersByTimeAsync(60_000)
    expect(page.nowMs.value).toBe(rested)
    expect(cmds()).not.toContain('enter_game_mode')
    // What is left armed after a minute at rest; showing the window adds nothing to it.
    const timers = vi.getTimerCount()
    setPageVisibility('visible')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(page.nowMs.value).toBe(rested)
    expect(vi.getTimerCount()).toBe(timers)
    expect(cmds()).not.toContain('enter_game_mode')
    setPageVisibility('hidden')
    await vi.advanceTimersByTimeAsync(5000)
    expect(page.nowMs.value).toBe(rested)
    expect(vi.getTimerCount()).toBe(timers)
  })

  it.each([
    ['hidden', '1 s old enters game mode and wakes the clock', 1000, true],
    ['hidden', '40 s old does not count', 40_000, false],
    ['visible', '1 s old enters game mode and wakes the clock', 1000, true],
    ['visible', '40 s old does not count', 40_000, false],
  ] as const)(
    'window %s: a status after a long rest, its payload %s',
    async (visibility, _why, ageMs, liveNow) => {
      setPageVisibility(visibility)
      const { cmds } = await mountPage({ routes: routes(liveStatus(ago(40_000))) })
      FakeWebSocket.last().open()
      await vi.advanceTimersByTimeAsync(600_000)
      push('status', liveStatus(ago(ageMs)))
      expect(page.nowMs.value).toBe(Date.now())
      expect(page.gsiLive.value).toBe(liveNow)
      await settle(60)
      expect(cmds().filter((c) => c === 'enter_game_mode')).toHaveLength(liveNow ? 1 : 0)
      const woke = page.nowMs.value
      await vi.advanceTimersByTimeAsync(1000)
      expect(page.nowMs.value).toBe(liveNow ? woke + 1000 : woke)
    },
  )

  it('while the game state is live the clock runs hidden: left about a second after 35 s, then rests', async () => {
    setPageVisibility('hidden')
    const { cmds } = await mountPage()
    expect(page.gameModeActive.value).toBe(true)
    const last = NOW - 1000
    const leftAt = await timeOfLeave(cmds)
    expect(leftAt! - last).toBeGreaterThanOrEqual(35_000)
    expect(leftAt! - last).toBeLessThanOrEqual(36_100)
    const rested = page.nowMs.value
    await vi.advanceTimersByTimeAsync(30_000)
    expect(page.nowMs.value).toBe(rested)
  })

  it('switching the overlay on after a rest judges the payload at the time of the switch', async () => {
    setPageVisibility('hidden')
    const { cmds } = await mountPage({ routes: routes(liveStatus(ago(1000))) })
    window.dispatchEvent(new Event('morvash:game-mode-resumed'))
    await settle(40)
    await vi.advanceTimersByTimeAsync(60_000)
    await page.setOverlayPresence(true)
    await settle(40)
    expect(page.gsiLive.value).toBe(false)
    expect(cmds().filter((c) => c === 'enter_game_mode')).toHaveLength(1)
  })
})

describe('after the resume event', () => {
  it.each([
    ['the first status from GET /status (a Date)', false],
    ['the first status from an event (a text)', true],
  ])('%s: the same payload never enters again, a newer one at once', async (_name, fromEvent) => {
    const payload = new Date(NOW - 1000).toISOString()
    const { cmds } = await mountPage()
    FakeWebSocket.last().open()
    if (fromEvent) push('status', liveStatus(payload))
    window.dispatchEvent(new Event('morvash:game-mode-resumed'))
    await settle(40)
    expect(page.gameModeActive.value).toBe(false)
    for (let i = 0; i < 3; i += 1) {
      push('status', liveStatus(payload))
      await vi.advanceTimersByTimeAsync(1000)
    }
    expect(cmds().filter((c) => c === 'enter_game_mode')).toHaveLength(1)
    push('status', liveStatus(new Date(NOW + 3000).toISOString()))
    await settle(40)
    expect(cmds().filter((c) => c === 'enter_game_mode')).toHaveLength(2)
  })

  it('a session of matches with no gap in the posts: each match enters once its phase allows', async () => {
    const { cmds } = await mountPage()
    FakeWebSocket.last().open()
    const entries = () => cmds().filter((c) => c === 'enter_game_mode').length
    // Dota posts every second; the host's match end becomes the resume event.
    const play = async (phases: string[]) => {
      for (const phase of phases) {
        push('status', liveStatus(new Date(Date.now()).toISOString(), phase))
        await vi.advanceTimersByTimeAsync(1000)
      }
    }
    await play(['game_in_progress', 'game_in_progress'])
    expect(entries()).toBe(1)
    await play(['post_game'])
    window.dispatchEvent(new Event('morvash:game-mode-resumed'))
    await play(['post_game', 'post_game', 'unknown', 'unknown', 'unknown'])
    expect(entries()).toBe(1)
    expect(page.gameModeActive.value).toBe(false)
    // A new match, its lobby phases first; a disconnect to the menus and a reconnect after it.
    await play(['hero_selection'])
    expect(entries()).toBe(2)
    await play(['strategy_time', 'pre_game', 'game_in_progress', 'unknown'])
    window.dispatchEvent(new Event('morvash:game-mode-resumed'))
    await play(['unknown', 'unknown'])
    expect(entries()).toBe(2)
    await play(['game_in_progress'])
    expect(entries()).toBe(3)
    expect(page.gameModeActive.value).toBe(true)
  })

  it('switching the overlay on clears the mark, so a fresh payload enters at once', async () => {
    const { cmds } = await mountPage({
      native: { gsi_config_status: INSTALLED, enter_game_mode: true },
      routes: {
        'GET /account/session': { body: SIGNED_IN },
        'GET /status': { body: liveStatus(new Date(NOW - 1000).toISOString()) },
        'GET /settings': { body: SETTINGS },
        'GET /coaching/progress': { body: {} },
        'PUT /settings': { body: SETTINGS },
      },
    })
    window.dispatchEvent(new Event('morvash:game-mode-resumed'))
    await settle(40)
    await page.setOverlayPresence(true)
    await settle(40)
    expect(cmds().filter((c) => c === 'enter_game_mode')).toHaveLength(2)
  })
})

describe('switches', () => {
  const failingSave = {
    'GET /account/session': { body: SIGNED_IN },
    'GET /status': { body: { gsi: { connected: false } } },
    'GET /settings': { body: SETTINGS },
    'GET /coaching/progress': { body: {} },
    'PUT /settings': { status: 500, body: {} },
  }

  it('overlay off with the leave and the save failing: both texts, the leave first', async () => {
    await mountPage({
      routes: failingSave,
      native: {
        gsi_config_status: INSTALLED,
        leave_game_mode: new Error('Оверлей не успел полностью скрыться.'),
      },
    })
    await page.setOverlayPresence(false)
    expect(page.overlaySwitchedOff.value).toBe(true)
    expect(page.visibleError.value).toBe(
      'Оверлей не успел полностью скрыться. Не удалось сохранить настройки',
    )
  })

  it('voice off with both steps failing shows the block; the block goes first', async () => {
    const { calls, requests } = await mountPage({
      routes: failingSave,
      native: {
        gsi_config_status: INSTALLED,
        set_overlay_voice_blocked: new Error('overlay host is not connected'),
      },
    })
    const before = calls.length
    await page.setVoiceEnabled(false)
    expect(page.visibleError.value).toBe('overlay host is not connected')
    expect(calls.slice(before).map((c) => [c.cmd, c.args])).toEqual([
      ['set_overlay_voice_blocked', { blocked: true }],
    ])
    expect(requests.filter((r) => r.key === 'PUT /settings').map((r) => r.body)).toEqual([
      { tts: { enabled: false } },
    ])
  })

  it('voice on with a failed save never lifts the block', async () => {
    const { calls } = await mountPage({ routes: failingSave })
    const before = calls.length
    await page.setVoiceEnabled(true)
    expect(calls.slice(before).map((c) => c.cmd)).not.toContain('set_overlay_voice_blocked')
    expect(page.visibleError.value).toBe('Не удалось сохранить настройки')
  })
})

describe('the linked Steam account as the agent sends it', () => {
  const PROFILE = { roleStats: [] }
  const UNAVAILABLE = 'Сервис статистики сейчас не отдал данные. Попробуйте обновить позже'
  // `null` for a member the agent does not have counts as absent, as a missing member does.
  it.each([
    ['no steam', {}, false, 'Не подключен', undefined, 0, ''],
    ['steam null', { steam: null }, false, 'Не подключен', undefined, 0, ''],
    ['account null', null, false, 'Не подключен', undefined, 0, ''],
    ['steam without stratz', { steam: { steamId: '7656' } }, true, '7656', undefined, 1, UNAVAILABLE],
    ['stratz null', { steam: { steamId: '7656', stratz: null } }, true, '7656', undefined, 1, UNAVAILABLE],
    ['a profile', { steam: { steamId: '7656', stratz: PROFILE } }, true, '7656', PROFILE, 1, ''],
  ])('%s', async (_name, account, linked, steamLabel, profile, refreshes, banner) => {
    const { requests } = await mountPage({
      homeFlows: true,
      routes: {
        'GET /account/session': { body: SIGNED_IN },
        'GET /status': { body: { gsi: { connected: false } } },
        'GET /settings': { body: { ...SETTINGS, account } },
        'GET /coaching/progress': { body: {} },
        'POST /account/stratz/refresh': { status: 503, body: { error: 'stratz_unavailable' } },
      },
    })
    const inputs = page.homeScreenInputs.value
    expect({
      linked: inputs.steamAccountConnected,
      action: inputs.steamActionLabel,
      steamLabel: inputs.steamLabel,
      title: inputs.accountTitle,
      profile: inputs.stratzProfile,
      refreshes: requests.filter((r) => r.key === 'POST /account/stratz/refresh').length,
      banner: page.visibleError.value,
    }).toEqual({
      linked,
      action: linked ? 'Сменить Steam' : 'Подключить Steam',
      steamLabel,
      title: linked ? '7656' : 'Аккаунт',
      profile,
      refreshes,
      banner,
    })
  })
})

describe('role press animation', () => {
  // Two role buttons with a glyph part inside, as the home screen draws them; each forwards its animation
  // ends with its own role, so the events carry the real target and current target.
  function roleButtons() {
    const buttons = Object.fromEntries(
      (['carry', 'mid'] as const).map((role) => {
        const button = document.createElement('button')
        const glyph = document.createElement('span')
        button.append(glyph)
        document.body.append(button)
        button.addEventListener('animationend', (event) => page.roleAnimationEnd(role, event))
        return [role, { button, glyph }]
      }),
    )
    return buttons as Record<'carry' | 'mid', { button: HTMLButtonElement; glyph: HTMLSpanElement }>
  }
  const animationEnd = (target: Element) => target.dispatchEvent(new Event('animationend', { bubbles: true }))

  it.each([
    ["a glyph part's animation bubbling up to the pressed button keeps the pulse", 'carry', 'glyph', 'carry'],
    ["another role button's own animation keeps it", 'mid', 'button', 'carry'],
    ["a glyph part's animation in another role button keeps it", 'mid', 'glyph', 'carry'],
    ["the pressed button's own animation clears it", 'carry', 'button', undefined],
  ] as const)('%s', async (_case, role, part, pulse) => {
    await mountPage({
      routes: {
        'GET /account/session': { body: SIGNED_IN },
        'GET /status': { body: { gsi: { connected: false } } },
        'GET /settings': { body: SETTINGS },
        'GET /coaching/progress': { body: {} },
        'PUT /settings': { body: { ...SETTINGS, playerRole: 'carry' } },
      },
    })
    const buttons = roleButtons()
    await page.setPlayerRole('carry')
    expect(page.rolePulse.value).toBe('carry')
    expect(page.homeScreenInputs.value.rolePulse).toBe('carry')
    animationEnd(buttons[role][part])
    expect(page.rolePulse.value).toBe(pulse)
  })

  it('a later press pulses again after the last one ended', async () => {
    await mountPage()
    const buttons = roleButtons()
    await page.setPlayerRole('carry')
    animationEnd(buttons.carry.button)
    expect(page.rolePulse.value).toBeUndefined()
    await page.setPlayerRole('mid')
    animationEnd(buttons.carry.button)
    expect(page.rolePulse.value).toBe('mid')
    animationEnd(buttons.mid.button)
    expect(page.rolePulse.value).toBeUndefined()
  })
})

describe('error banner', () => {
  it('a text set twice stays 5600 ms from its first setting, then both copies are emptied', async () => {
    await mountPage()
    page.runtime.error = 'A'
    await settle()
    await vi.advanceTimersByTimeAsync(3000)
    page.runtime.error = 'A'
    await vi.advanceTimersByTimeAsync(2599)
    expect(page.visibleError.value).toBe('A')
    await vi.advanceTimersByTimeAsync(1)
    expect([page.visibleError.value, page.runtime.error]).toEqual(['', ''])
  })

  it('a newer text gets its own 5600 ms and the older timer clears nothing', async () => {
    await mountPage()
    page.runtime.error = 'A'
    await vi.advanceTimersByTimeAsync(3000)
    page.runtime.error = 'B'
    await vi.advanceTimersByTimeAsync(5599)
    expect(page.visibleError.value).toBe('B')
    await vi.advanceTimersByTimeAsync(1)
    expect(page.visibleError.value).toBe('')
  })
})

describe('GSI setup', () => {
  const gsiCalls = (calls: Array<{ cmd: string }>) =>
    calls.filter((c) => c.cmd === 'gsi_config_status').length
  const signedOutDown = {}

  it('nothing before 2 s, then one call per 2 s until installed, then none', async () => {
    let status: unknown = NOT_INSTALLED
    const { calls } = await mountPage({
      routes: signedOutDown,
      native: { gsi_config_status: async () => status },
    })
    await vi.advanceTimersByTimeAsync(1999)
    expect(gsiCalls(calls)).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(gsiCalls(calls)).toBe(1)
    expect(page.gsi.dialogOpen.value).toBe(false)
    await vi.advanceTimersByTimeAsync(4000)
    expect(gsiCalls(calls)).toBe(3)
    status = INSTALLED
    await vi.advanceTimersByTimeAsync(2000)
    expect(gsiCalls(calls)).toBe(4)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(gsiCalls(calls)).toBe(4)
  })

  it('one foreground check per page life, shared by every caller', async () => {
    const { calls } = await mountPage({ routes: signedOutDown, native: { gsi_config_status: NOT_INSTALLED } })
    await Promise.all([
      page.pageActions.setupAuthenticatedDesktopRuntime(),
      page.pageActions.setupAuthenticatedDesktopRuntime(),
    ])
    expect(page.gsi.dialogOpen.value).toBe(true)
    page.gsi.dialogOpen.value = false
    await page.pageActions.setupAuthenticatedDesktopRuntime()
    expect(gsiCalls(calls)).toBe(1)
    expect(page.gsi.dialogOpen.value).toBe(false)
  })

  it('a failed check shows its text in banner and dialog and changes nothing', async () => {
    let fail = false
    const { calls } = await mountPage({
      routes: signedOutDown,
      native: {
        gsi_config_status: async () => {
          if (fail) throw 'marker unreadable'
          return { ...INSTALLED, dotaRestartRequired: true, dotaRunning: true }
        },
      },
    })
    await page.gsi.checkGsiStatus()
    expect([page.gsi.installedPath.value, page.gsi.restartRequired.value, page.gsi.dialogOpen.value]).toEqual(
      ['/cfg/x.cfg', true, true],
    )
    fail = true
    await page.gsi.checkGsiStatus()
    await settle()
    // The page's text, and beside it the native reason.
    const text = 'Не удалось проверить подключение к Dota 2. Перезапусти Quellix. marker unreadable'
    expect([page.visibleError.value, page.gsi.dialogError.value]).toEqual([text, text])
    expect([page.gsi.installedPath.value, page.gsi.restartRequired.value, page.gsi.dialogOpen.value]).toEqual(
      ['/cfg/x.cfg', true, true],
    )
    expect(gsiCalls(calls)).toBe(2)
  })

  it('an install while Dota runs turns into the restart request; a restarted Dota closes it by the poll', async () => {
    let status: unknown = NOT_INSTALLED
    await mountPage({
      routes: signedOutDown,
      native: { gsi_config_status: async () => status, install_gsi_config: async () => '/cfg/x.cfg' },
    })
    status = { ...INSTALLED, dotaRunning: true, dotaRestartRequired: true }
    await page.gsi.runGsiInstall()
    expect([page.gsi.installedPath.value, page.gsi.restartRequired.value, page.gsi.dialogOpen.value]).toEqual(
      ['/cfg/x.cfg', true, true],
    )
    status = INSTALLED
    await vi.advanceTimersByTimeAsync(2000)
    expect(page.gsi.dialogOpen.value).toBe(false)
  })

  it('a reply without a record counts as a failed check', async () => {
    await mountPage({ routes: signedOutDown, native: { gsi_config_status: null } })
    await page.gsi.checkGsiStatus()
    await settle()
    expect(page.visibleError.value).toBe('Не удалось проверить подключение к Dota 2. Перезапусти Quellix.')
    expect(page.gsi.installedPath.value).toBe('')
  })

  it('a failed install shows the install text and keeps the path', async () => {
    await mountPage({
      routes: signedOutDown,
      native: { install_gsi_config: new Error('Не нашёл Dota 2 cfg') },
    })
    await page.gsi.runGsiInstall()
    await settle()
    const text =
      'Не удалось установить подключение к Dota 2. Перезапусти Quellix и попробуй снова. Не нашёл Dota 2 cfg'
    expect([page.visibleError.value, page.gsi.dialogError.value, page.gsi.installing.value]).toEqual([
      text,
      text,
      false,
    ])
    expect(page.gsi.installedPath.value).toBe('')
  })

  it("the dialog's error line outlives the poll and goes when the user acts", async () => {
    const missing =
      'Не нашёл Dota 2 cfg/gamestate_integration. Открой Steam/Dota или задай путь вручную позже.'
    let installs = 0
    await mountPage({
      routes: signedOutDown,
      native: {
        gsi_config_status: NOT_INSTALLED,
        install_gsi_config: async () => {
          installs += 1
          throw missing
        },
      },
    })
    await page.pageActions.setupAuthenticatedDesktopRuntime()
    expect(page.gsi.dialogOpen.value).toBe(true)
    await page.gsi.runGsiInstall()
    const line = page.gsi.dialogError.value
    expect(line).toContain(missing)
    // Several polls later the line is still there, and so is the dialog.
    await vi.advanceTimersByTimeAsync(10_000)
    expect([page.gsi.dialogError.value, page.gsi.dialogOpen.value]).toEqual([line, true])
    // Acting: another try clears it before it runs, closing the dialog clears it.
    const trying = page.gsi.runGsiInstall()
    expect(page.gsi.dialogError.value).toBe('')
    await trying
    expect([page.gsi.dialogError.value, installs]).toEqual([line, 2])
    page.gsi.dialogOpen.value = false
    await settle()
    expect(page.gsi.dialogError.value).toBe('')
  })
})
