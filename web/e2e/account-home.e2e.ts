// The account flows, the home screen, the statistics and the review in Chromium: the built page under its
// real policy and frozen prototype, the real bridge.js over a recording native table, a fake agent of each
// test's own and, where time matters, the page's clock. QUELLIX_SCREENSHOTS names a folder for the
// pictures of the states.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  browserSuite,
  fakeBridge,
  framesLater,
  ok,
  pressUntilShown,
  recordViolations,
  startFakeAgent,
  stillUnder,
  type NativeCall,
} from './harness'

const suite = browserSuite()
let problems: string[] = []

const INSTALLED = {
  installed: true,
  configPath: '/steam/cfg/gamestate_integration_morvash.cfg',
  candidateDirs: [],
  dotaRunning: false,
  dotaRestartRequired: false,
}
const SIGNED_OUT = { authenticated: false, account: null }
const SIGNED_IN = { authenticated: true, account: { id: 'acc-1', email: 'player@example.com' } }
const BASE_SETTINGS = {
  tts: { enabled: true },
  overlay: { enabled: true },
  playerRole: 'mid',
  account: {},
}

const results = (pattern: string) => [...pattern].map((c) => (c === 'w' ? 'win' : 'loss'))

function steamWith(stratz: unknown) {
  return {
    ...BASE_SETTINGS,
    account: { steam: { steamId: '76561198000000042', personaName: 'Lina', stratz } },
  }
}

interface Opened {
  page: Page
  calls: NativeCall[]
}

async function openMain(
  state: Record<string, unknown>,
  options: {
    clockAt?: number
    scale?: number
    paths?: Record<string, unknown>
    gsi?: Partial<typeof INSTALLED>
  } = {},
): Promise<Opened> {
  suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
  await suite.agent.control('state', state)
  if (options.paths) await suite.agent.control('fail', options.paths)
  suite.context = await suite.browser.newContext({
    viewport: { width: 1180, height: 760 },
    deviceScaleFactor: options.scale ?? 1,
  })
  await recordViolations(suite.context)
  if (options.clockAt !== undefined) await suite.context.clock.install({ time: options.clockAt })
  const calls = await fakeBridge(suite.context, (_label, cmd) => {
    if (cmd === 'agent_connection')
      return ok({ endpoint: suite.agent!.endpoint, localApiToken: suite.agent!.token })
    if (cmd === 'gsi_config_status') return ok({ ...INSTALLED, ...options.gsi })
    if (cmd === 'enter_game_mode') return ok(false)
    return ok()
  })
  const page = await suite.context.newPage()
  problems = []
  page.on('pageerror', (error) => problems.push(error.message))
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text())
  })
  await page.goto(`${suite.server.origin}/index.html`)
  return { page, calls }
}

/** The page's own failures; an agent reply outside 2xx that a test asked for is logged by the browser. */
async function noProblems(page: Page, options: { refusedReplies?: boolean } = {}) {
  const violations = await page.evaluate(
    () => (window as unknown as { __violations: unknown[] }).__violations,
  )
  const frozen = await page.evaluate(() => Object.isFrozen(Object.prototype))
  const own = problems.filter((p) => !(options.refusedReplies && p.startsWith('Failed to load resource')))
  expect({ violations, frozen, problems: own }).toEqual({ violations: [], frozen: true, problems: [] })
}

async function shot(page: Page, name: string) {
  const dir = process.env.QUELLIX_SCREENSHOTS
  if (!dir) return
  mkdirSync(dir, { recursive: true })
  await page.screenshot({ path: join(dir, `${name}.png`) })
}

const posts = (path: string) => suite.agent!.requests().filter((r) => r.method === 'POST' && r.path === path)

describe('account flows', () => {
  it('registers, confirms with the code the agent returned and lands on the home screen', async () => {
    const { page } = await openMain({ session: SIGNED_OUT, settings: BASE_SETTINGS })
    await page.getByRole('heading', { name: 'Вход' }).waitFor()
    await shot(page, 'account-login')
    await page.getByRole('tab', { name: 'Регистрация' }).click()
    await page.locator('input[type=email]').fill('  new@example.com  ')
    await page.locator('input[autocomplete=new-password]').first().fill('password1')
    await page.locator('input[placeholder="Еще раз"]').fill('password1')
    await shot(page, 'account-register')
    await page.locator('input[placeholder="Еще раз"]').press('Enter')
    await page.getByRole('heading', { name: 'Подтверди email' }).waitFor()
    // The agent's log never keeps a password.
    expect(posts('/account/register')[0]?.body).toEqual({
      email: 'new@example.com',
      password: 'redacted',
      language: 'ru',
    })
    await expect.poll(() => page.locator('input[name=code]').inputValue()).toBe('123456')
    expect(await page.locator('input[type=email]').inputValue()).toBe('new@example.com')
    await page.getByRole('button', { name: 'Подтвердить' }).click()
    await page.getByText('Роль на матч').waitFor()
    expect(posts('/account/register/confirm')[0]?.body).toEqual({ email: 'new@example.com', code: '123456' })
    await noProblems(page)
  })

  it('a login answered ok false shows the confirmation with the resend held back for 61 s', async () => {
    const { page } = await openMain(
      { session: SIGNED_OUT, settings: BASE_SETTINGS },
      { clockAt: Date.UTC(2026, 11, 16, 12, 0, 0) },
    )
    await page.getByRole('heading', { name: 'Вход' }).waitFor()
    // From here the page's time moves only when the test moves it.
    const at = (await page.evaluate(() => Date.now())) + 500
    await page.clock.pauseAt(at)
    await suite.agent!.control('fail', {
      'POST /account/session/login': {
        status: 200,
        body: {
          ok: false,
          error: 'email_not_verified',
          verification: { devCode: '222333', resendAvailableAt: new Date(at + 60_400).toISOString() },
        },
      },
    })
    await page.locator('input[type=email]').fill('late@example.com')
    await page.locator('input[type=password]').fill('password1')
    await page.locator('input[type=password]').press('Enter')
    await page.getByRole('heading', { name: 'Подтверди email' }).waitFor()
    const resend = page.getByRole('button', { name: 'Повтор через 61 с' })
    await resend.waitFor()
    expect(await resend.isDisabled()).toBe(true)
    expect(await page.locator('input[name=code]').inputValue()).toBe('222333')
    await shot(page, 'account-confirm-held-back')
    // The number is not counted down; 250 ms after the time the button frees itself.
    await page.clock.runFor(60_600)
    expect(await resend.count()).toBe(1)
    await page.clock.runFor(100)
    await page.getByRole('button', { name: 'Отправить код еще раз' }).waitFor()
    await noProblems(page)
  })

  it('resets the password in two steps with both notices', async () => {
    const { page } = await openMain({ session: SIGNED_OUT, settings: BASE_SETTINGS })
    await page.getByRole('button', { name: 'Забыли пароль?' }).click()
    await page.getByRole('heading', { name: 'Восстановление пароля' }).waitFor()
    await page.locator('input[type=email]').fill('player@example.com')
    await page.getByRole('button', { name: 'Отправить код' }).click()
    await page.getByText('Если аккаунт с такой почтой существует, код восстановления уже отправлен').waitFor()
    await page.getByRole('heading', { name: 'Новый пароль' }).waitFor()
    expect(await page.locator('input[type=email]').isDisabled()).toBe(true)
    await shot(page, 'account-reset-code')
    await page.locator('input[name=code]').fill('123456')
    await page.locator('input[name=new-password]').fill('password2')
    await page.getByRole('button', { name: 'Изменить пароль' }).click()
    await page.getByText('Пароль изменён. Теперь можно войти').waitFor()
    await page.getByRole('heading', { name: 'Вход' }).waitFor()
    expect(posts('/account/password/reset/confirm')[0]?.body).toEqual({
      email: 'player@example.com',
      code: '123456',
      newPassword: 'redacted',
    })
  })

  it('refuses bad input locally without a request', async () => {
    const { page } = await openMain({ session: SIGNED_OUT, settings: BASE_SETTINGS })
    await page.getByRole('tab', { name: 'Регистрация' }).click()
    await page.locator('input[type=email]').fill('a@example.com')
    await page.locator('input[autocomplete=new-password]').first().fill('short')
    await pressUntilShown(
      suite.agent!,
      page.getByRole('alert').getByText('Пароль должен быть не короче 8 символов'),
      () => page.getByRole('button', { name: 'Зарегистрироваться' }).click(),
    )
    await shot(page, 'account-error')
    await page.getByRole('tab', { name: 'Вход' }).click()
    await page.locator('input[type=email]').fill('')
    await page.getByRole('button', { name: 'Войти' }).click()
    await page.getByRole('alert').getByText('Укажи email и пароль').waitFor()
    expect(suite.agent!.requests().filter((r) => r.method === 'POST')).toEqual([])
  })

  it('an error banner can be selected for a bug report; the title bar and the buttons cannot', async () => {
    const { page } = await openMain({ session: SIGNED_OUT, settings: BASE_SETTINGS })
    const banner = page.getByRole('alert')
    await pressUntilShown(suite.agent!, banner.getByText('Укажи email и пароль'), () =>
      page.getByRole('button', { name: 'Войти' }).click(),
    )
    const selectedAfterTripleClick = async (target: ReturnType<Page['locator']>) => {
      await page.evaluate(() => window.getSelection()?.removeAllRanges())
      await target.click({ clickCount: 3 })
      return page.evaluate(() => window.getSelection()?.toString().trim() ?? '')
    }
    expect(await selectedAfterTripleClick(banner)).toBe('Укажи email и пароль')
    expect(await selectedAfterTripleClick(page.locator('.titlebar-brand').getByText('Quellix'))).toBe('')
    expect(await selectedAfterTripleClick(page.getByRole('button', { name: 'Войти' }))).toBe('')
  })

  it('the revoked-device notice stays on the home error line for 5.6 s', async () => {
    const { page } = await openMain(
      { session: SIGNED_OUT, settings: BASE_SETTINGS },
      { clockAt: Date.UTC(2026, 11, 16, 12, 0, 0) },
    )
    await page.getByRole('heading', { name: 'Вход' }).waitFor()
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500)
    // The sign-in itself signs the agent in: a read of the page's start that a loaded machine answers late
    // still finds it signed out.
    await suite.agent!.control('state', { revoked: { machineName: 'GAMING-PC' } })
    await page.locator('input[type=email]').fill('player@example.com')
    await page.locator('input[type=password]').fill('password1')
    await page.getByRole('button', { name: 'Войти' }).click()
    const line = page.locator('.error-line')
    await line.getByText('Предыдущее устройство GAMING-PC разлогинено').waitFor()
    await shot(page, 'home-error-line')
    await page.clock.runFor(5000)
    expect(await line.count()).toBe(1)
    await page.clock.runFor(700)
    await expect.poll(() => line.count()).toBe(0)
  })
})

describe('home screen', () => {
  it('the Steam link opens the agent address through the bridge; a pushed link refreshes the statistics', async () => {
    const { page, calls } = await openMain({ session: SIGNED_IN, settings: BASE_SETTINGS })
    await page.getByRole('heading', { name: 'Подключите Steam, чтобы увидеть винрейт' }).waitFor()
    await shot(page, 'dashboard-connect-steam')
    await page.locator('.client-account-card').getByRole('button', { name: 'Подключить Steam' }).click()
    await expect
      .poll(() => calls.filter((c) => c.cmd === 'open_external_url').map((c) => c.args))
      .toEqual([{ url: 'https://steamcommunity.com/openid/login?fake=1' }])
    expect(posts('/account/stratz/refresh')).toEqual([])
    await suite.agent!.control('state', { settings: steamWith(undefined) })
    await expect.poll(() => posts('/account/stratz/refresh').map((r) => r.body)).toEqual([{ force: false }])
    await page.locator('.client-account-card').getByText('Сменить Steam').waitFor()
    await noProblems(page)
  })

  it('shows the dashboard figures of the profile', async () => {
    const stratz = {
      updatedAt: '2026-05-15T18:30:00Z',
      recentResults: results('wwwwlll'),
      totalWinRate: 51.2,
      seasonRank: 54,
      roleStats: [{ role: 'hard_support', matches: 1000, wins: 520, winRate: 52 }],
    }
    const { page } = await openMain({
      session: SIGNED_IN,
      settings: steamWith(stratz),
      status: { gsi: { connected: false, lastPayloadAt: null } },
    })
    const ring = page.locator('.progress-primary-ring')
    await ring.waitFor()
    expect(await ring.innerText()).toContain('57,1%')
    expect(await ring.innerText()).toContain('готовность среза')
    expect(await ring.getAttribute('data-tone')).toBe('positive')
    expect(await page.locator('.progress-metrics').innerText()).toContain('Легенда 4')
    expect(await page.locator('.progress-context-legend').textContent()).toContain('1\u00A0000 матчей')
    const backgrounds = await page.evaluate(() =>
      Array.from(
        document.querySelectorAll('.progress-chart-ring'),
        (e) => getComputedStyle(e).backgroundImage,
      ),
    )
    expect(backgrounds).toHaveLength(2)
    for (const background of backgrounds) expect(background).toMatch(/^conic-gradient\(/)
    // The primary ring's sweep ends at 4/7 of the circle in the high win-rate colour.
    expect(backgrounds[0]).toContain('rgb(184, 217, 122) 0%, rgb(184, 217, 122) 57.143%')
    await shot(page, 'dashboard-forming')
    await page.getByRole('tab', { name: 'Хард-саппорт' }).click()
    await page.locator('.progress-context-panel[data-kind=role_results]').waitFor()
    await shot(page, 'dashboard-role-results')
    await noProblems(page)
  })

  for (const scale of [1, 2]) {
    it(`draws the first positive IMP bar in the ward colour at ratio ${scale}`, async () => {
      const performance = results('wlwwlwlwww').map((result, i) => ({ result, imp: i === 0 ? 60 : -20 + i }))
      const stratz = {
        updatedAt: '2026-05-15T18:30:00Z',
        recentResults: results('wlwwlwlwww'),
        recentMatchPerformance: performance,
        roleStats: [],
      }
      const { page } = await openMain({ session: SIGNED_IN, settings: steamWith(stratz) }, { scale })
      const canvas = page.locator('.progress-trend-canvas')
      await canvas.waitFor()
      await page.waitForFunction(() => {
        const c = document.querySelector<HTMLCanvasElement>('.progress-trend-canvas')
        return c !== null && c.width > 300
      })
      const probe = await page.evaluate(() => {
        const c = document.querySelector<HTMLCanvasElement>('.progress-trend-canvas')!
        const ratio = window.devicePixelRatio
        const width = c.clientWidth
        const height = c.clientHeight
        const column = width / 10
        const mid = Math.round(height / 2) + 0.5
        const x = Math.floor((column / 2) * ratio)
        const y = Math.floor((mid - 3) * ratio)
        const [r, g, b] = c.getContext('2d')!.getImageData(x, y, 1, 1).data
        return { ratio, width, backing: c.width, expected: Math.round(width * ratio), rgb: [r, g, b] }
      })
      expect(probe.ratio).toBe(scale)
      expect(probe.backing).toBe(probe.expected)
      const [r, g, b] = probe.rgb as [number, number, number]
      for (const [seen, want] of [
        [r, 185],
        [g, 162],
        [b, 232],
      ]) {
        expect(Math.abs(seen! - want!)).toBeLessThanOrEqual(2)
      }
      if (scale === 1) await shot(page, 'dashboard-ready-imp')
      else await shot(page, 'dashboard-ready-imp-x2')
      await noProblems(page)
    })
  }

  it('the review shows its ready state and keeps it under the stale note when a reload fails', async () => {
    const coaching = {
      latestMatch: {
        completedAt: '2026-05-15T18:30:00Z',
        outcome: 'loss',
        heroName: 'npc_dota_hero_queenofpain',
        playerRole: 'mid',
        learned: 'Держать вард на реке',
        nextFocus: {
          title: 'Смотри на миникарту',
          ifThen: 'Если враг пропал — отходи',
          confidence: 'possible_pattern',
          matchCount: 3,
          opportunityCount: 5,
          skill: 'map',
        },
        moments: [
          {
            response: 'done',
            skill: 'map',
            gameTimeSec: 300,
            title: 'Отошёл вовремя',
            action: 'Так держать',
          },
          {
            response: 'not_done',
            skill: 'map',
            gameTimeSec: 754,
            title: 'Пропустил ганк',
            action: 'Смотри карту',
          },
        ],
      },
    }
    const { page } = await openMain({ session: SIGNED_IN, settings: BASE_SETTINGS, coaching })
    const review = page.locator('details.coaching-review')
    await page.locator('details.coaching-review[data-state=ready]').waitFor()
    await shot(page, 'review-collapsed-ready')
    await review.locator('summary').click()
    const examples = review.locator('.coaching-review-example')
    await examples.first().waitFor()
    expect(await examples.evaluateAll((list) => list.map((e) => (e as HTMLElement).dataset.kind))).toEqual([
      'improvement',
      'strength',
    ])
    expect(await examples.first().textContent()).toContain('Что стоит изменить')
    expect(await examples.first().textContent()).toContain('12:34')
    expect(await review.locator('.coaching-review-meta').textContent()).toContain('Queen of Pain')
    await shot(page, 'review-expanded-ready')
    await suite.agent!.control('fail', {
      'GET /coaching/progress': { status: 500, body: { error: 'coach_down' } },
    })
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    await review.getByText('Не удалось обновить разбор. Показываем последние доступные данные.').waitFor()
    expect(await review.locator('.coaching-review-example').count()).toBe(2)
    expect(await page.locator('.error-line').count()).toBe(0)
    await shot(page, 'review-stale')
    await noProblems(page, { refusedReplies: true })
  })
})

// Pictures of the states the tests above do not reach, for a look by eye; only with QUELLIX_SCREENSHOTS.
describe.runIf(Boolean(process.env.QUELLIX_SCREENSHOTS))('state pictures', () => {
  const IMP_PATTERN = 'wlwwlwlwwwlwwlllwwlwlwwlw'
  const readyProfile = {
    updatedAt: '2026-05-15T18:30:00Z',
    recentResults: results(IMP_PATTERN),
    recentMatchPerformance: results(IMP_PATTERN).map((result, i) => ({
      result,
      imp: result === 'win' ? 8 + ((i * 7) % 30) : -6 - ((i * 5) % 25),
    })),
    totalWinRate: 53.4,
    seasonRank: 54,
    roleStats: [
      { role: 'mid', matches: 420, wins: 231, winRate: 55 },
      { role: 'carry', matches: 180, wins: 86, winRate: 47.8 },
    ],
  }
  const home = (page: Page) => page.getByText('Роль на матч').waitFor()

  it('the dashboard while the settings are loading', async () => {
    const { page } = await openMain(
      { session: SIGNED_IN, settings: BASE_SETTINGS },
      { paths: { 'GET /settings': { hang: true } } },
    )
    await page.locator('.progress-loading-state').waitFor()
    await shot(page, 'dashboard-loading')
  })

  it('the dashboard with Steam linked and no profile', async () => {
    const { page } = await openMain(
      { session: SIGNED_IN, settings: steamWith(undefined) },
      { paths: { 'POST /account/stratz/refresh': { status: 200, body: steamWith(undefined) } } },
    )
    await page.locator('.progress-source-state').waitFor()
    await shot(page, 'dashboard-no-profile')
  })

  it('a role tab without a win rate', async () => {
    const stratz = {
      ...readyProfile,
      roleStats: [...readyProfile.roleStats, { role: 'offlane', matches: 6 }],
    }
    const { page } = await openMain({ session: SIGNED_IN, settings: steamWith(stratz) })
    await page.getByRole('tab', { name: 'Оффлейн' }).click()
    await page.locator('.progress-ready-state[data-status=role_empty]').waitFor()
    await shot(page, 'dashboard-role-empty')
  })

  for (const width of [680, 460]) {
    it(`the dashboard in a ${width} px container`, async () => {
      const { page } = await openMain({ session: SIGNED_IN, settings: steamWith(readyProfile) })
      const dashboard = page.locator('.player-progress-dashboard')
      await page.locator('.progress-ready-state').waitFor()
      await dashboard.evaluate((e, w) => {
        ;(e as HTMLElement).style.width = `${w}px`
        ;(e as HTMLElement).style.flex = 'none'
      }, width)
      // Laid out and drawn again at the new width.
      await framesLater(page)
      await stillUnder(page)
      const dir = process.env.QUELLIX_SCREENSHOTS!
      await dashboard.screenshot({ path: join(dir, `dashboard-${width}.png`) })
    })
  }

  it('home offline: the agent refuses the socket after the start', async () => {
    const { page } = await openMain({ session: SIGNED_IN, settings: steamWith(readyProfile) })
    await home(page)
    await suite.agent!.control('sockets', { refuse: true })
    await suite.agent!.control('sockets', { close: true })
    await page.locator('.client-hero-card[data-state=offline]').waitFor({ timeout: 20_000 })
    await shot(page, 'home-offline')
  })

  it('home with Dota 2 waiting for a restart', async () => {
    const { page } = await openMain(
      { session: SIGNED_IN, settings: steamWith(readyProfile) },
      { gsi: { dotaRunning: true, dotaRestartRequired: true } },
    )
    await page.getByText('Перезапустите Dota 2').first().waitFor()
    await shot(page, 'home-restart')
  })

  it('home with a role button hovered and its tooltip', async () => {
    const { page } = await openMain({ session: SIGNED_IN, settings: steamWith(readyProfile) })
    await home(page)
    // The Dota card settles first; a card that changes height under the pointer moves the button away.
    await page.getByText('Ожидаем начало матча').waitFor()
    await page.locator('[data-role=carry]').hover()
    await page.locator('[data-slot="tooltip-content"]').waitFor()
    await stillUnder(page)
    await shot(page, 'home-role-hover')
  })

  const reviews: Array<[string, Record<string, unknown>]> = [
    ['loading', { 'GET /coaching/progress': { hang: true } }],
    ['error', { 'GET /coaching/progress': { status: 500, body: { error: 'coach_down' } } }],
    ['empty', {}],
  ]
  for (const [state, paths] of reviews) {
    it(`the review collapsed while ${state}`, async () => {
      const { page } = await openMain(
        { session: SIGNED_IN, settings: steamWith(readyProfile), coaching: {} },
        { paths },
      )
      await page.locator(`details.coaching-review[data-state=${state}]`).waitFor()
      await stillUnder(page)
      await shot(page, `review-collapsed-${state}`)
    })
  }

  it('the ready dashboard at ratio 2 on the win-rate line', async () => {
    const stratz = {
      ...readyProfile,
      recentMatchPerformance: undefined,
      recentWinRateTrend: [...IMP_PATTERN].map((_c, i) => 40 + ((i * 9) % 25)),
    }
    const { page } = await openMain({ session: SIGNED_IN, settings: steamWith(stratz) }, { scale: 2 })
    await page.locator('.progress-match-history[data-trend-metric=win_rate]').waitFor()
    await stillUnder(page)
    await shot(page, 'dashboard-ready-win-rate-x2')
  })
})
