// The pages in Chromium against what a buggy or hostile agent sends, and the keyboard's focus ring on every
// control. With QUELLIX_E2E_OUT set, one picture per button variant with its ring goes there.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  browserSuite,
  fail,
  fakeBridge,
  ok,
  pressUntilShown,
  recordViolations,
  startFakeAgent,
  type NativeAnswer,
  type NativeCall,
} from './harness'

const suite = browserSuite()

const INSTALLED = {
  installed: true,
  configPath: '/steam/cfg/gamestate_integration_morvash.cfg',
  candidateDirs: [],
  dotaRunning: false,
  dotaRestartRequired: false,
}
const SIGNED_OUT = { authenticated: false, account: null }
const SIGNED_IN = { authenticated: true, account: { id: 'acc-1', email: 'player@example.com' } }
const SETTINGS = { tts: { enabled: true }, overlay: { enabled: true }, playerRole: 'mid', account: {} }
const LIVE = () => ({
  gsi: { connected: true, lastPayloadAt: new Date().toISOString() },
  game: { phase: 'in_progress', gameTimeSec: 600, matchId: 'M1' },
})
const WORD_1MB = 'Ж'.repeat(1 << 20)
const WORD_20KB = 'x'.repeat(20_000)

interface Opened {
  page: Page
  calls: NativeCall[]
  errors: string[]
}

async function open(
  path: string,
  state: Record<string, unknown>,
  native: Record<string, NativeAnswer | (() => NativeAnswer)> = {},
): Promise<Opened> {
  suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
  await suite.agent.control('state', state)
  // Transitions end at once, so a style read right after a key press is the style that stays.
  suite.context = await suite.browser.newContext({
    viewport: { width: 1180, height: 760 },
    reducedMotion: 'reduce',
  })
  await recordViolations(suite.context)
  const answers: Record<string, NativeAnswer | (() => NativeAnswer)> = {
    agent_connection: ok({ endpoint: suite.agent.endpoint, localApiToken: suite.agent.token }),
    gsi_config_status: ok(INSTALLED),
    enter_game_mode: ok(false),
    overlay_panel_state: ok(false),
    overlay_playback_state: ok({ lifecycleBlocked: false, panelBlocked: false, voiceBlocked: false }),
    dota_hud_layout: ok({ minimapSide: 'left', minimapSize: 'standard', detected: false }),
    claim_tts_advice: ok(false),
    ...native,
  }
  const calls = await fakeBridge(suite.context, (_label, cmd) => {
    const answer = answers[cmd]
    return typeof answer === 'function' ? answer() : (answer ?? ok())
  })
  const page = await suite.context.newPage()
  const errors: string[] = []
  page.on('pageerror', (error) => errors.push(error.message))
  await page.goto(`${suite.server.origin}${path}`)
  return { page, calls, errors }
}

/** The script heap after a full collection, in bytes. */
async function heapAfterCollection(page: Page): Promise<number> {
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('HeapProfiler.collectGarbage')
  const { usedSize } = await cdp.send('Runtime.getHeapUsage')
  await cdp.detach()
  return usedSize
}

/** Milliseconds from now until the page has drawn its next frame. */
const nextFrameMs = (page: Page) =>
  page.evaluate(
    () =>
      new Promise<number>((resolve) => {
        const start = performance.now()
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)))
      }),
  )

type Box = { x: number; y: number; width: number; height: number }
const box = async (page: Page, selector: string): Promise<Box> => {
  const found = await page.locator(selector).first().boundingBox()
  if (found === null) throw new Error(`${selector} is not laid out`)
  return found
}
/** A picture of the page for a look by eye, only with QUELLIX_E2E_OUT. */
async function picture(page: Page, name: string) {
  const out = process.env.QUELLIX_E2E_OUT
  if (!out) return
  mkdirSync(out, { recursive: true })
  await page.screenshot({ path: join(out, `${name}.png`) })
}

const inside = (inner: Box, outer: Box) =>
  inner.x >= outer.x - 0.5 &&
  inner.y >= outer.y - 0.5 &&
  inner.x + inner.width <= outer.x + outer.width + 0.5 &&
  inner.y + inner.height <= outer.y + outer.height + 0.5

// --- focus rings ---

interface Ring {
  name: string
  ring: boolean
}

/**
 * Tabs through the page once and, for each control that takes the focus, tells whether the focus shows:
 * an outline drawn, or a shadow that the control does not carry unfocused.
 */
async function focusRings(page: Page): Promise<Ring[]> {
  await page.evaluate(() => {
    ;(document.activeElement as HTMLElement | null)?.blur()
    const resting = new Map<Element, string>()
    for (const el of Array.from(document.querySelectorAll('button, input, summary, a[href], [tabindex]')))
      resting.set(el, getComputedStyle(el).boxShadow)
    ;(window as unknown as { __resting: Map<Element, string> }).__resting = resting
  })
  const seen: Ring[] = []
  const names = new Set<string>()
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab')
    const ring = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null
      if (el === null || el === document.body) return undefined
      const style = getComputedStyle(el)
      const resting = (window as unknown as { __resting: Map<Element, string> }).__resting.get(el)
      const outline =
        style.outlineStyle !== 'none' &&
        parseFloat(style.outlineWidth) > 0 &&
        !/, 0\)$/.test(style.outlineColor)
      const name =
        el.getAttribute('aria-label') ||
        el.textContent?.trim() ||
        el.getAttribute('placeholder') ||
        el.getAttribute('name') ||
        el.tagName
      return { name: `${el.tagName.toLowerCase()} ${name}`, ring: outline || style.boxShadow !== resting }
    })
    if (ring === undefined) continue
    if (names.has(ring.name)) break
    names.add(ring.name)
    seen.push(ring)
  }
  return seen
}

describe('keyboard focus', () => {
  it('every control of the account screen and the home screen shows its ring', async () => {
    const { page, errors } = await open('/index.html', { session: SIGNED_OUT, settings: SETTINGS })
    await page.getByRole('heading', { name: 'Вход' }).waitFor()
    const login = await focusRings(page)
    expect(login.map((r) => r.name)).toEqual(
      expect.arrayContaining(['button Регистрация', 'button Забыли пароль?', 'button Войти']),
    )
    await page.getByRole('button', { name: 'Забыли пароль?' }).click()
    await page.getByRole('heading', { name: 'Восстановление пароля' }).waitFor()
    const reset = await focusRings(page)
    expect(reset.map((r) => r.name)).toContain('button Вернуться ко входу')
    await page.getByRole('button', { name: 'Вернуться ко входу' }).click()
    await page.getByRole('tab', { name: 'Регистрация' }).click()
    await page.locator('input[type=email]').fill('new@example.com')
    await page.locator('input[autocomplete=new-password]').first().fill('password1')
    await page.locator('input[placeholder="Еще раз"]').fill('password1')
    await page.locator('input[placeholder="Еще раз"]').press('Enter')
    await page.getByRole('heading', { name: 'Подтверди email' }).waitFor()
    const confirm = await focusRings(page)
    expect(confirm.map((r) => r.name)).toEqual(
      expect.arrayContaining(['button Назад', 'button Выйти из аккаунта']),
    )

    await suite.agent!.control('state', {
      session: SIGNED_IN,
      settings: { ...SETTINGS, account: { steam: { steamId: '76561198000000042', personaName: 'Lina' } } },
    })
    await page.reload()
    await page.getByText('Роль на матч').waitFor()
    await page.locator('.client-account-card').getByText('Сменить Steam').waitFor()
    const home = await focusRings(page)
    expect(home.map((r) => r.name)).toEqual(
      expect.arrayContaining(['button Выйти', 'button Сменить Steam', 'button Обновить статистику']),
    )
    expect([...login, ...reset, ...confirm, ...home].filter((r) => !r.ring)).toEqual([])
    expect(errors).toEqual([])
  })

  it('each button variant draws the ring around itself', async () => {
    suite.context = await suite.browser.newContext({
      viewport: { width: 1180, height: 760 },
      reducedMotion: 'reduce',
    })
    const page = await suite.context.newPage()
    await page.goto(`${suite.server.origin}/test-pages/gallery.html`)
    await page.waitForSelector('#button-default')
    const out = process.env.QUELLIX_E2E_OUT
    if (out) mkdirSync(out, { recursive: true })
    for (const variant of ['default', 'secondary', 'outline', 'ghost', 'sm', 'icon']) {
      const id = `button-${variant}`
      let focused = ''
      for (let i = 0; i < 40 && focused !== id; i++) {
        await page.keyboard.press('Tab')
        focused = await page.evaluate(() => document.activeElement?.id ?? '')
      }
      expect(focused).toBe(id)
      // The ring: a 2 px outline (the gallery keeps the transitions, so its width settles first).
      await expect
        .poll(() =>
          page.$eval(`#${id}`, (el) => [
            getComputedStyle(el).outlineStyle,
            getComputedStyle(el).outlineWidth,
          ]),
        )
        .toEqual(['solid', '2px'])
      if (out) {
        const b = await box(page, `#${id}`)
        await page.screenshot({
          path: join(out, `focus-ring-${variant}.png`),
          clip: { x: b.x - 8, y: b.y - 8, width: b.width + 16, height: b.height + 16 },
        })
      }
    }
  })
})

// --- hostile payloads ---

describe('what the agent sends', () => {
  it('a one-megabyte word in an advice is drawn at once, cut, and leaves the heap as it was', async () => {
    const { page, errors } = await open('/overlay.html', {
      status: LIVE(),
      settings: { ...SETTINGS, tts: { enabled: false } },
      session: SIGNED_IN,
    })
    await expect
      .poll(() => suite.agent!.log().some((r) => r.event === 'upgrade' && r.accepted), { timeout: 10_000 })
      .toBe(true)
    const push = (id: string, text: string) =>
      suite.agent!.control('push', {
        type: 'advice_message',
        payload: {
          id,
          channel: 'macro',
          text,
          priority: 'high',
          category: 'plan',
          createdAt: new Date().toISOString(),
        },
      })
    await push('warm', 'Иди на Рошана')
    await page.locator('.macro-card').getByText('Иди на Рошана').waitFor()
    const before = await heapAfterCollection(page)

    const started = Date.now()
    await push('huge', WORD_1MB)
    await page.locator('.macro-card .advice-title', { hasText: 'ЖЖЖ' }).waitFor({ timeout: 5000 })
    const frame = await nextFrameMs(page)
    const drawnMs = Date.now() - started
    await picture(page, 'overlay-1mb-word')
    console.info(`1 MB word: drawn after ${drawnMs} ms, next frame ${Math.round(frame)} ms`)
    const title = await page.locator('.macro-card .advice-title').textContent()
    expect(title!.length).toBeLessThanOrEqual(1000)
    expect(title!.endsWith('…')).toBe(true)
    // The card stays in the stack's width.
    expect(inside(await box(page, '.macro-card'), await box(page, '#overlay-advice-stack'))).toBe(true)

    await push('after', 'Купи варды')
    await page.locator('.macro-card').getByText('Купи варды').waitFor()
    const after = await heapAfterCollection(page)
    console.info(`1 MB word: heap after collection ${before} before, ${after} after`)
    expect({ drawnBelow1s: drawnMs < 1000, frameBelow1s: frame < 1000 }).toEqual({
      drawnBelow1s: true,
      frameBelow1s: true,
    })
    // Only the cut text stays in the history; the megabyte is gone.
    expect(after - before).toBeLessThan(1.5 * (1 << 20))
    expect(errors).toEqual([])
  })

  it('a 20 KB error from the agent stays in the banner box, and the page answers a click at once', async () => {
    const { page, errors } = await open('/index.html', { session: SIGNED_IN, settings: SETTINGS })
    await page.getByText('Роль на матч').waitFor()
    await suite.agent!.control('fail', {
      'POST /account/session/logout': { status: 500, body: { error: WORD_20KB } },
    })
    const before = await heapAfterCollection(page)
    const banner = page.locator('.error-line')
    const side = await box(page, '.client-side-stack')
    const left = await box(page, '.client-hero-card')

    const cases: Array<[string, () => Promise<unknown>]> = [
      ['sign-out refused', () => page.getByRole('button', { name: 'Выйти' }).click()],
      [
        "the socket's error event",
        () => suite.agent!.control('push', { type: 'error', payload: { message: `${WORD_20KB}y` } }),
      ],
    ]
    for (const [name, send] of cases) {
      await pressUntilShown(suite.agent!, banner, send)
      await picture(page, `banner-20kb-${cases.findIndex((c) => c[0] === name)}`)
      const shown = await box(page, '.error-line')
      const geometry = {
        name,
        inWindow: inside(shown, { x: 0, y: 34, width: 1180, height: 726 }),
        overSideColumn: shown.x >= side.x - 0.5 && shown.x + shown.width <= side.x + side.width + 0.5,
        clearOfLeftPanel: shown.x >= left.x + left.width,
        short: shown.height <= 140,
        textBounded: ((await banner.textContent()) ?? '').length <= 1000,
        wrapped: await banner.evaluate((el) => el.scrollWidth <= el.clientWidth),
      }
      expect(geometry).toEqual({
        name,
        inWindow: true,
        overSideColumn: true,
        clearOfLeftPanel: true,
        short: true,
        textBounded: true,
        wrapped: true,
      })
      // A click while the banner shows: the review opens within a second.
      const clicked = Date.now()
      await page.locator('.coaching-review-summary').click()
      await expect
        .poll(() => page.locator('details.coaching-review').evaluate((d) => (d as HTMLDetailsElement).open))
        .toBe(true)
      console.info(`20 KB error (${name}): a click answered after ${Date.now() - clicked} ms`)
      expect(Date.now() - clicked).toBeLessThan(1000)
      await page.locator('.coaching-review-summary').click()
      await banner.waitFor({ state: 'detached', timeout: 10_000 })
    }
    const after = await heapAfterCollection(page)
    console.info(`20 KB error: heap after collection ${before} before, ${after} after`)
    expect(after - before).toBeLessThan(1.5 * (1 << 20))
    expect(errors).toEqual([])
  })

  it('a failed GSI install names what is missing, above the dialog, and the dialog keeps its line', async () => {
    const missing =
      'Не нашёл Dota 2 cfg/gamestate_integration. Открой Steam/Dota или задай путь вручную позже.'
    const { page, calls } = await open(
      '/index.html',
      { session: SIGNED_IN, settings: SETTINGS, status: LIVE() },
      {
        gsi_config_status: ok({ ...INSTALLED, installed: false, configPath: null }),
        install_gsi_config: fail(missing),
      },
    )
    const dialog = page.getByRole('dialog')
    await dialog.getByText('Подключим Quellix к Dota 2').waitFor()
    const text = `Не удалось установить подключение к Dota 2. Перезапусти Quellix и попробуй снова. ${missing}`
    await pressUntilShown(suite.agent!, page.locator('.error-line').getByText(text), () =>
      dialog.getByRole('button', { name: 'Подключить к игре' }).click(),
    )
    await dialog.locator('.modal-error').getByText(text).waitFor()
    await picture(page, 'gsi-install-failed')
    // The banner is drawn over the dimming: what is under its centre is the banner itself.
    // It takes no pointer, so it takes one for the look-up.
    const onTop = await page.locator('.error-line').evaluate((el: HTMLElement) => {
      el.style.pointerEvents = 'auto'
      const r = el.getBoundingClientRect()
      const hit = document.elementsFromPoint(r.x + r.width / 2, r.y + r.height / 2)
      el.style.pointerEvents = ''
      const overlay = hit.findIndex((e) => e.matches('[data-slot=dialog-overlay]'))
      return hit.indexOf(el) >= 0 && overlay >= 0 && hit.indexOf(el) < overlay
    })
    expect(onTop).toBe(true)
    // Two polls later the dialog's line is still there.
    const polls = calls.filter((c) => c.cmd === 'gsi_config_status').length
    await expect
      .poll(() => calls.filter((c) => c.cmd === 'gsi_config_status').length, { timeout: 10_000 })
      .toBeGreaterThanOrEqual(polls + 2)
    expect(await dialog.locator('.modal-error').textContent()).toBe(text)
  })
})

// --- smaller look faults ---

describe('long and odd values', () => {
  it('a long name and id stay in the account card, a huge count in its ring, emoji draw in colour', async () => {
    const name = `🔥 ${'ОченьДлинноеИмяИгрока'.repeat(12)}`
    const stratz = {
      updatedAt: '2026-05-15T18:30:00Z',
      recentResults: ['win', 'loss'],
      roleStats: [{ role: 'mid', matches: 1_234_567_890, wins: 617_283_945, winRate: 50 }],
    }
    const { page } = await open('/index.html', {
      session: SIGNED_IN,
      settings: { ...SETTINGS, account: { steam: { steamId: '7'.repeat(300), personaName: name, stratz } } },
    })
    await page.locator('.client-account-card').getByText('Сменить Steam').waitFor()
    const card = await box(page, '.client-account-card')
    expect(inside(await box(page, '.client-account-card .side-title'), card)).toBe(true)
    expect(inside(await box(page, '.client-account-card .account-status-value'), card)).toBe(true)
    await page.locator('.progress-context-ring').waitFor()
    await picture(page, 'long-name-huge-count')
    expect(
      inside(await box(page, '.progress-context-ring strong'), await box(page, '.progress-context-ring')),
    ).toBe(true)
    // An emoji glyph from a colour font: some pixel it draws is neither grey nor the text colour.
    const coloured = await page.evaluate(() => {
      const canvas = document.createElement('canvas')
      canvas.width = canvas.height = 40
      const context = canvas.getContext('2d')!
      context.font = `32px ${getComputedStyle(document.body).fontFamily}`
      context.fillStyle = '#ffffff'
      context.fillText('🔥', 2, 32)
      const data = context.getImageData(0, 0, 40, 40).data
      for (let i = 0; i < data.length; i += 4) {
        const [r, g, b, a] = [data[i]!, data[i + 1]!, data[i + 2]!, data[i + 3]!]
        if (a > 128 && Math.max(r, g, b) - Math.min(r, g, b) > 60) return true
      }
      return false
    })
    expect(coloured).toBe(true)
  })

  it('settings, status and review of the wrong types leave the home screen standing', async () => {
    const { page, errors } = await open('/index.html', {
      session: SIGNED_IN,
      status: { gsi: 'x', game: [], currentState: { phase: 5 }, gsiConnected: 'yes' },
      settings: {
        tts: 'x',
        overlay: [],
        playerRole: 5,
        account: { steam: { steamId: 42, personaName: ['Lina'], stratz: 'x' } },
      },
      coaching: {
        latestMatch: { heroName: [], outcome: {}, learned: 7, moments: [null, 'x'], nextFocus: 'x' },
      },
    })
    await page.getByText('Роль на матч').waitFor()
    await page.locator('details.coaching-review[data-state=ready]').waitFor()
    expect(await page.locator('.client-account-card .side-title').textContent()).toBe('Аккаунт')
    expect(errors).toEqual([])
  })

  it('the sign-in panel stays where it is while the error box comes and goes', async () => {
    const { page } = await open('/index.html', { session: SIGNED_OUT, settings: SETTINGS })
    await page.getByRole('heading', { name: 'Вход' }).waitFor()
    const top = async () => (await box(page, '.auth-panel')).y
    const resting = await top()
    await pressUntilShown(suite.agent!, page.getByRole('alert').getByText('Укажи email и пароль'), () =>
      page.getByRole('button', { name: 'Войти' }).click(),
    )
    expect(await top()).toBe(resting)
    await page.getByRole('alert').waitFor({ state: 'detached', timeout: 10_000 })
    expect(await top()).toBe(resting)
  })
})
