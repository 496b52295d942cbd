// The advice window's geometry and the bounds it reports, on the built page in Chromium: the real bridge.js
// over a recording native table, a fake agent with a live match, and the image CDN routed to the test.
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  browserSuite,
  fakeBridge,
  framesLater,
  ok,
  startFakeAgent,
  stillUnder,
  type NativeAnswer,
  type NativeCall,
} from './harness'

const suite = browserSuite()

const CDN = 'https://cdn.cloudflare.steamstatic.com'

const macro = { id: 'm1', channel: 'macro', text: 'Иди в лес...', priority: 'high', category: 'plan' }

interface Options {
  status?: Record<string, unknown>
  overlay?: Record<string, unknown>
  viewport?: { width: number; height: number }
  deviceScaleFactor?: number
  reducedMotion?: 'reduce' | 'no-preference'
  hud?: { minimapSide: string; minimapSize: string }
  desktop?: boolean
}

interface Overlay {
  page: Page
  calls: NativeCall[]
  cdn: string[]
}

function liveStatus(extra: Record<string, unknown> = {}) {
  return {
    gsi: { connected: true, lastPayloadAt: new Date(Date.now() + 600_000).toISOString() },
    game: { phase: 'in_progress', gameTimeSec: 600, matchId: 'M1' },
    ...extra,
  }
}

/** The content page at its size over a live match; it has reported its bounds once when this returns. */
async function openOverlay(options: Options = {}): Promise<Overlay> {
  const desktop = options.desktop ?? true
  suite.agent = await startFakeAgent({ origins: [suite.server.origin], noAuth: !desktop })
  await suite.agent.control('state', {
    status: liveStatus(options.status),
    settings: {
      tts: { enabled: false, provider: 'windows_native' },
      overlay: { enabled: true, ...options.overlay },
      account: {},
    },
  })
  suite.context = await suite.browser.newContext({
    viewport: options.viewport ?? { width: 1920, height: 1080 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    reducedMotion: options.reducedMotion ?? 'no-preference',
  })
  const answers: Record<string, NativeAnswer> = {
    agent_connection: ok({ endpoint: suite.agent.endpoint, localApiToken: suite.agent.token }),
    overlay_panel_state: ok(false),
    overlay_playback_state: ok({ lifecycleBlocked: false, panelBlocked: false, voiceBlocked: false }),
    dota_hud_layout: ok({
      ...(options.hud ?? { minimapSide: 'left', minimapSize: 'standard' }),
      detected: true,
    }),
  }
  const calls = desktop ? await fakeBridge(suite.context, (_label, cmd) => answers[cmd] ?? ok()) : []
  // No image host is reachable here: every game image fails, as on this machine's real shell.
  const cdn: string[] = []
  await suite.context.route(`${CDN}/**`, (route) => {
    cdn.push(new URL(route.request().url()).pathname)
    return route.fulfill({ status: 404, body: '' })
  })
  const page = await suite.context.newPage()
  await page.goto(`${suite.server.origin}/overlay.html`)
  await page.waitForSelector('#overlay-advice-stack')
  if (desktop) await expect.poll(() => boundsReports(calls).length, { timeout: 10_000 }).toBeGreaterThan(0)
  return { page, calls, cdn }
}

const boundsReports = (calls: NativeCall[]) =>
  calls.filter((c) => c.cmd === 'overlay_advice_bounds').map((c) => c.args.bounds as Record<string, unknown>)

const box = (page: Page, selector: string) =>
  page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect()
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }
  })

const nextFrame = (page: Page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))))

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(
    ([name, text]) => {
      const bridge = (window as unknown as { __QUELLIX_BRIDGE__: { __dispatch(n: string, p: string): void } })
        .__QUELLIX_BRIDGE__
      bridge.__dispatch(name!, text!)
    },
    [event, JSON.stringify(payload)],
  )

const invisible = { x: 0, y: 0, width: 0, height: 0, visible: false }

describe('advice window layout', () => {
  it('defaults: the stack 24 from the top, its right edge at 1840, 360 wide; the gauge at 108 and 37 from the right', async () => {
    const { page } = await openOverlay({
      status: { activeAdvice: { macro }, matchAdvantage: { state: 'ahead', winProbability: 0.6 } },
    })
    await page.waitForSelector('.macro-card')
    expect(await box(page, '#overlay-advice-stack')).toMatchObject({ top: 24, right: 1840, width: 360 })
    expect(await box(page, '.match-advantage-gauge')).toMatchObject({
      top: 108,
      right: 1883,
      width: 14,
      height: 144,
    })
    expect(await page.$eval('.macro-card .advice-title', (el) => el.textContent)).toBe('Иди в лес')

    await suite.agent!.control('state', {
      settings: { tts: { enabled: false }, overlay: { enabled: true, offsetX: 40 }, account: {} },
    })
    await page.waitForFunction(
      () => document.getElementById('overlay-advice-stack')!.style.getPropertyValue('--overlay-x') === '40px',
    )
    await nextFrame(page)
    expect((await box(page, '#overlay-advice-stack')).right).toBe(1824)
  })

  it('bottom-centre at scale 1.5 grows around its bottom centre and keeps its bottom 24 px up', async () => {
    const { page } = await openOverlay({
      status: { activeAdvice: { macro } },
      overlay: { position: 'bottom_center', scale: 1.5 },
    })
    await page.waitForSelector('.macro-card')
    const stack = await box(page, '#overlay-advice-stack')
    expect(stack.bottom).toBeCloseTo(1056, 3)
    expect((stack.left + stack.right) / 2).toBeCloseTo(960 + 24, 3)
    expect(stack.width).toBeCloseTo(540, 3)
  })

  it('an empty expanded stack is 12 px high', async () => {
    const { page } = await openOverlay()
    expect((await box(page, '#overlay-advice-stack')).height).toBe(12)
  })

  it('the minimap square follows the window height and the HUD size; a marker sits on its projection', async () => {
    const sides: Record<string, number[]> = {}
    for (const minimapSize of ['standard', 'extra_large']) {
      const { page } = await openOverlay({
        status: {
          mapReactions: [
            {
              kind: 'enemy_teleport_threat',
              severity: 'warning',
              action: 'x',
              position: { x: 0, y: 0 },
              cooldownKey: 'K',
            },
          ],
        },
        hud: { minimapSide: 'left', minimapSize },
      })
      await page.waitForSelector('.map-reaction-marker')
      sides[minimapSize] = []
      for (const height of [700, 1080, 1600]) {
        await page.setViewportSize({ width: 1920, height })
        await nextFrame(page)
        const square = await box(page, '.map-reaction-minimap-layer')
        expect([square.left, square.bottom, square.width]).toEqual([0, height, square.height])
        sides[minimapSize]!.push(square.width)
        const marker = await box(page, '.map-reaction-marker')
        expect((marker.left + marker.right) / 2).toBeCloseTo(square.width / 2, 1)
        expect((marker.top + marker.bottom) / 2).toBeCloseTo(height - square.width / 2, 1)
      }
      await suite.context!.close()
      suite.agent!.stop()
    }
    // Layout rounds to 1/64 px.
    const expected = { standard: [210, 239.76, 320], extra_large: [224, 267.84, 360] }
    for (const [size, lengths] of Object.entries(expected))
      lengths.forEach((length, i) => expect(sides[size]![i]).toBeCloseTo(length, 1))
  })

  it('minimap-right mirrors the square and the alert', async () => {
    const mapReaction = {
      kind: 'isolated_ally_gank',
      severity: 'critical',
      action: 'help',
      position: { x: 8288, y: 8288 },
      text: 'Помоги союзнику',
    }
    const { page } = await openOverlay({
      status: {
        activeAdvice: {
          micro: [{ ...macro, id: 'r1', channel: 'micro', text: 'Союзника ловят.', meta: { mapReaction } }],
        },
      },
      hud: { minimapSide: 'right', minimapSize: 'standard' },
    })
    await page.waitForSelector('.map-reaction-alert')
    // Past its entering motion.
    await stillUnder(page)
    const square = await box(page, '.map-reaction-minimap-layer')
    const alert = await box(page, '.map-reaction-alert')
    expect([square.right, square.bottom]).toEqual([1920, 1080])
    expect(alert.right).toBe(1920)
    expect(alert.bottom).toBeCloseTo(1080 - 239.76 - 14, 1)
    expect(alert.width).toBe(332)
    const marker = await box(page, '.map-reaction-marker')
    expect([(marker.left + marker.right) / 2, (marker.top + marker.bottom) / 2]).toEqual([
      1920,
      1080 - square.height,
    ])
    expect(await page.$eval('.map-reaction-alert', (el) => el.textContent!.trim())).toBe('Союзника ловят')
  })

  it("the host's hover fades the stack to 0.12; under reduced motion transitions take 0.01 ms", async () => {
    const { page } = await openOverlay({ status: { activeAdvice: { macro } }, reducedMotion: 'reduce' })
    const opacity = () => page.$eval('#overlay-advice-stack', (el) => getComputedStyle(el).opacity)
    expect(await opacity()).toBe('1')
    expect(await page.$eval('#overlay-advice-stack', (el) => getComputedStyle(el).transitionDuration)).toBe(
      '1e-05s',
    )
    await emit(page, 'overlay:advice-hover-state', { hovered: true })
    await page.waitForSelector('.cursor-over-advice')
    await expect.poll(opacity).toBe('0.12')
    expect(await page.$eval('.macro-card', (el) => getComputedStyle(el).pointerEvents)).toBe('none')
  })

  it('an image is tried at both addresses, then the picture, and never again', async () => {
    const hint = { level: 2, abilityName: 'antimage_blink', readableName: 'Blink' }
    const { page, cdn } = await openOverlay({ status: { skillBuildHints: [hint] } })
    await page.waitForSelector('.skill-build-fallback')
    expect(cdn).toEqual([
      '/apps/dota2/images/dota_react/abilities/antimage_blink.png',
      '/apps/dota2/images/abilities/antimage_blink_hp1.png',
    ])
    await suite.agent!.control('state', { status: liveStatus({ skillBuildHints: [{ ...hint, level: 6 }] }) })
    await page.waitForFunction(() =>
      document.querySelector('.skill-build-micro-item')?.textContent?.includes('Blink'),
    )
    // The old card has left and the new one stands: it asked for no image.
    await stillUnder(page)
    await framesLater(page)
    expect(cdn).toHaveLength(2)
    expect(await page.$$('.skill-build-cell img')).toHaveLength(0)
  })
})

describe('advice bounds', () => {
  it('at ratio 1.5 reports the drawn rectangle in physical pixels', async () => {
    const { page, calls } = await openOverlay({ status: { activeAdvice: { macro } }, deviceScaleFactor: 1.5 })
    await page.waitForSelector('.macro-card')
    await nextFrame(page)
    await expect
      .poll(async () => {
        const stack = await box(page, '#overlay-advice-stack')
        return (
          JSON.stringify(boundsReports(calls).at(-1)) ===
          JSON.stringify({
            x: stack.left * 1.5,
            y: 36,
            width: 540,
            height: stack.height * 1.5,
            visible: true,
          })
        )
      })
      .toBe(true)
    expect(boundsReports(calls).at(-1)!.x).toBe(2220)
  })

  it('scale 1.2 reports the drawn width; ten resizes in one turn give one report', async () => {
    const { page, calls } = await openOverlay({ overlay: { scale: 1.2 } })
    await expect.poll(() => boundsReports(calls).at(-1)).toMatchObject({ width: 432, visible: true })
    await stillUnder(page)
    await framesLater(page)
    const before = boundsReports(calls).length
    await page.evaluate(() => {
      for (let i = 0; i < 10; i++) window.dispatchEvent(new Event('resize'))
    })
    await expect.poll(() => boundsReports(calls).length).toBeGreaterThan(before)
    // Whatever the burst would report more comes within the next frames.
    await framesLater(page)
    expect(boundsReports(calls)).toHaveLength(before + 1)
  })

  it('collapsing sends the invisible form, and so does closing the page, last', async () => {
    const { page, calls } = await openOverlay({ status: { activeAdvice: { macro } } })
    await emit(page, 'overlay:panel-state', { collapsed: true })
    await expect.poll(() => boundsReports(calls).at(-1)).toEqual(invisible)
    expect(await page.$('#overlay-advice-stack')).toBeNull()
    await emit(page, 'overlay:panel-state', { collapsed: false })
    await expect.poll(() => boundsReports(calls).at(-1)?.visible).toBe(true)
    const reports = boundsReports(calls).length
    await page.close({ runBeforeUnload: true })
    await expect.poll(() => boundsReports(calls).length).toBe(reports + 1)
    expect(boundsReports(calls).at(-1)).toEqual(invisible)
  })

  it('what the page draws is reported in physical pixels: cards, gauge and markers, without the collapsed panel', async () => {
    const { page, calls } = await openOverlay({
      deviceScaleFactor: 1.5,
      viewport: { width: 1280, height: 720 },
      status: {
        activeAdvice: { macro },
        matchAdvantage: { state: 'ahead', winProbability: 0.6 },
        mapReactions: [
          {
            kind: 'enemy_teleport_threat',
            severity: 'warning',
            action: 'x',
            position: { x: 0, y: 0 },
            cooldownKey: 'K',
          },
        ],
      },
    })
    await page.waitForSelector('.macro-card')
    await page.waitForSelector('.map-reaction-marker')
    const regions = () =>
      calls.filter((c) => c.cmd === 'overlay_drawn_regions').map((c) => c.args.regions as number[])
    const scaled = async (selector: string) => {
      const b = await box(page, selector)
      return [b.left * 1.5, b.top * 1.5, b.width * 1.5, b.height * 1.5]
    }
    const rects = (flat: number[] | undefined) =>
      Array.from({ length: (flat?.length ?? 0) / 4 }, (_, i) => flat!.slice(4 * i, 4 * i + 4))
    // Settled once the entering transitions have ended and moved nothing more.
    const settled = async () => {
      const wanted = [
        await scaled('.macro-card'),
        await scaled('.match-advantage'),
        await scaled('.map-reaction-marker'),
      ]
      const last = rects(regions().at(-1))
      return wanted.every((w) => last.some((r) => r.every((v, i) => Math.abs(v - w[i]!) < 0.01)))
    }
    await expect.poll(settled, { timeout: 10_000 }).toBe(true)

    await emit(page, 'overlay:panel-state', { collapsed: true })
    await expect.poll(() => rects(regions().at(-1)).length, { timeout: 10_000 }).toBe(1)
    expect(rects(regions().at(-1))[0]).toEqual(await scaled('.map-reaction-marker'))
    await page.close({ runBeforeUnload: true })
    await expect.poll(() => regions().at(-1)).toEqual([])
  })

  it('a stack reaching past the left and top edges is reported clipped', async () => {
    const { page, calls } = await openOverlay({
      status: { activeAdvice: { macro } },
      overlay: { position: 'custom', offsetX: -100, offsetY: -10 },
    })
    await page.waitForSelector('.macro-card')
    await stillUnder(page)
    await framesLater(page)
    const stack = await box(page, '#overlay-advice-stack')
    expect(stack.left).toBe(-100)
    expect(boundsReports(calls).at(-1)).toEqual({
      x: 0,
      y: 0,
      width: 260,
      height: stack.height - 10,
      visible: true,
    })
  })
})

describe('control page', () => {
  it('two stacked 38x37 buttons in a 40x76 group, the voice button muted once the voice is off', async () => {
    suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
    await suite.agent.control('state', {
      settings: { tts: { enabled: false }, overlay: { enabled: true }, account: {} },
    })
    suite.context = await suite.browser.newContext({ viewport: { width: 40, height: 76 } })
    const calls = await fakeBridge(suite.context, (_label, cmd) =>
      cmd === 'agent_connection'
        ? ok({ endpoint: suite.agent!.endpoint, localApiToken: suite.agent!.token })
        : ok(false),
    )
    const page = await suite.context.newPage()
    await page.goto(`${suite.server.origin}/overlay-controls.html`)
    await page.waitForSelector('.voice-toggle.muted')
    expect(await box(page, '.overlay-panel-toggle-window')).toMatchObject({
      left: 0,
      top: 0,
      width: 40,
      height: 76,
    })
    const buttons = await page.$$eval('.overlay-panel-toggle', (all) =>
      all.map((b) => [
        b.getBoundingClientRect().top,
        b.getBoundingClientRect().width,
        b.getBoundingClientRect().height,
      ]),
    )
    expect(buttons).toEqual([
      [1, 38, 37],
      [38, 38, 37],
    ])
    expect(calls.filter((c) => c.cmd === 'set_overlay_voice_blocked').map((c) => c.args)).toEqual([
      { blocked: true },
    ])
    if (process.env.QUELLIX_E2E_OUT)
      await page.screenshot({ path: `${process.env.QUELLIX_E2E_OUT}/controls.png` })
  })
})

describe('outside the shell', () => {
  it('the stack is hovered from its left and top edges on, not on its right and bottom edges', async () => {
    const { page } = await openOverlay({ status: { activeAdvice: { macro } }, desktop: false })
    await page.waitForSelector('.macro-card')
    const stack = await box(page, '#overlay-advice-stack')
    const hoveredAt = async (x: number, y: number) => {
      await page.mouse.move(x, y)
      return page.$eval('#overlay-advice-stack', (el) => el.classList.contains('cursor-over-advice'))
    }
    expect(await hoveredAt(stack.left, stack.top)).toBe(true)
    expect(await hoveredAt(stack.right, stack.top + 5)).toBe(false)
    expect(await hoveredAt(stack.right - 1, stack.bottom - 1)).toBe(true)
    expect(await hoveredAt(stack.left + 5, stack.bottom)).toBe(false)
    expect(await hoveredAt(stack.left - 1, stack.top)).toBe(false)
  })
})
