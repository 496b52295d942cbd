// The content page under a burst of advice from the agent (1,000 a second for 10 s), in Chromium: it keeps
// answering input, shows the latest advice, and is back to rest and to its memory soon after; and the end of
// a match lets go of what the match drew and kept.
import { describe, expect, it } from 'vitest'
import type { CDPSession, Page } from 'playwright-core'
import { browserSuite, fakeBridge, ok, startFakeAgent, type NativeAnswer } from './harness'

const suite = browserSuite()

const FLOOD_MS = 10_000
const PER_SECOND = 1000
const WARM_UP_MS = 2000

// One of each card, in turn: macro, purchase and micro cards all come and go.
const payloads = [
  { id: 'macro', channel: 'macro', text: 'Иди в лес', priority: 'high', category: 'plan' },
  {
    id: 'micro-a',
    channel: 'micro',
    adviceRuleId: 'a',
    text: 'Смотри на карту',
    priority: 'normal',
    category: 'vision',
  },
  { id: 'buy', channel: 'purchase', text: 'Купи ботинки', priority: 'normal', category: 'item' },
  {
    id: 'micro-b',
    channel: 'micro',
    adviceRuleId: 'b',
    text: 'Отходи',
    priority: 'emergency',
    category: 'danger',
  },
  {
    id: 'micro-c',
    channel: 'micro',
    adviceRuleId: 'c',
    text: 'Стакай лагерь',
    priority: 'normal',
    category: 'farm',
  },
]

interface Snapshot {
  heap: number
  nodes: number
  shownNodes: number
  cards: number
  running: number
}

/** After a full collection: the JS heap in use, the renderer's node count, the page's own elements. */
async function snapshot(page: Page, cdp: CDPSession): Promise<Snapshot> {
  await cdp.send('HeapProfiler.collectGarbage')
  const { usedSize } = await cdp.send('Runtime.getHeapUsage')
  const { nodes } = await cdp.send('Memory.getDOMCounters')
  const shown = await page.evaluate(() => ({
    shownNodes: document.getElementsByTagName('*').length,
    cards: document.querySelectorAll('.advice-card').length,
    running: document.getAnimations().filter((a) => a.playState === 'running').length,
  }))
  return { heap: usedSize, nodes, ...shown }
}

/** The content page with the fake agent in `status` and the native side answering as the host does. */
async function openOverlay(status: unknown, initScript?: string) {
  suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
  await suite.agent.control('state', {
    status,
    settings: { tts: { enabled: false }, overlay: { enabled: true }, account: {} },
  })
  suite.context = await suite.browser.newContext({ viewport: { width: 1920, height: 1080 } })
  const answers: Record<string, NativeAnswer> = {
    agent_connection: ok({ endpoint: suite.agent.endpoint, localApiToken: suite.agent.token }),
    overlay_panel_state: ok(false),
    overlay_playback_state: ok({ lifecycleBlocked: false, panelBlocked: false, voiceBlocked: false }),
    dota_hud_layout: ok({ minimapSide: 'left', minimapSize: 'standard', detected: true }),
  }
  await fakeBridge(suite.context, (_label, cmd) => answers[cmd] ?? ok())
  if (initScript) await suite.context.addInitScript({ content: initScript })
  const page = await suite.context.newPage()
  const errors: string[] = []
  page.on('pageerror', (error) => errors.push(error.message))
  await page.goto(`${suite.server.origin}/overlay.html`)
  await page.waitForSelector('#overlay-advice-stack')
  const cdp = await suite.context.newCDPSession(page)
  return { page, errors, cdp }
}

/** Wall time from a click to the page's own record of it. */
async function clickRoundTrip(page: Page): Promise<number> {
  const before = await page.evaluate(() => (window as unknown as { __clicks: number }).__clicks)
  const started = Date.now()
  await page.mouse.click(5, 5)
  await page.waitForFunction((n) => (window as unknown as { __clicks: number }).__clicks > n, before, {
    polling: 'raf',
    timeout: 5000,
  })
  return Date.now() - started
}

describe('advice flood', () => {
  it('1,000 advices a second for 10 s: input answered within 1 s, the latest advice shown, rest and memory back', async () => {
    const { page, errors, cdp } = await openOverlay(
      {
        gsi: { connected: true, lastPayloadAt: new Date(Date.now() + 600_000).toISOString() },
        game: { phase: 'in_progress', gameTimeSec: 600, matchId: 'M1' },
      },
      `window.__clicks = 0; addEventListener('click', () => { window.__clicks += 1 }, true);`,
    )

    // The same cards as after the flood, settled: the level to come back to.
    // Once the page's socket is open (a push before it reaches nobody), each card once.
    const push = async (payload: unknown) =>
      ((await suite.agent!.control('push', { type: 'advice_message', payload })) as { sent: number }).sent
    await expect.poll(() => push(payloads[0]), { timeout: 10_000 }).toBeGreaterThan(0)
    for (const advice of payloads.slice(1)) await push(advice)
    await expect.poll(() => page.locator('.advice-card').count(), { timeout: 10_000 }).toBe(5)
    // A first short burst warms the page's code up (compiled once, about 1 MB of heap that stays); what the
    // long burst then adds is what a flood keeps.
    const floods = () => suite.agent!.log().filter((r) => r.event === 'flood-ended') as { sent?: number }[]
    const flood = (durationMs: number) =>
      suite.agent!.control('flood', { type: 'advice_message', payloads, perSecond: PER_SECOND, durationMs })
    await flood(WARM_UP_MS)
    await expect.poll(() => floods().length, { timeout: 10_000 }).toBe(1)
    await expect.poll(async () => (await snapshot(page, cdp)).running, { timeout: 5000 }).toBe(0)
    const before = await snapshot(page, cdp)

    await flood(FLOOD_MS)
    const during: number[] = []
    while (floods().length < 2) {
      during.push(await clickRoundTrip(page))
      await page.waitForTimeout(250)
    }
    const ended = floods()[1]
    const endedAt = Date.now()
    expect(ended?.sent).toBe((FLOOD_MS / 1000) * PER_SECOND)
    expect(during.length).toBeGreaterThan(5)
    expect(Math.max(...during)).toBeLessThan(1000)

    // At rest within a second of the burst's end: the latest advice of each kind shown, nothing leaving.
    await expect
      .poll(
        () =>
          page.evaluate(() => ({
            titles: Array.from(
              document.querySelectorAll('.advice-card .advice-title'),
              (el) => el.textContent,
            ),
            running: document.getAnimations().filter((a) => a.playState === 'running').length,
          })),
        { timeout: 1000, interval: 50 },
      )
      .toEqual({
        titles: ['Иди в лес', 'Купи ботинки', 'Стакай лагерь', 'Отходи', 'Смотри на карту'],
        running: 0,
      })
    expect(Date.now() - endedAt).toBeLessThan(1500)
    expect(await clickRoundTrip(page)).toBeLessThan(1000)
    // The newest micro card is the flood's last push.
    expect(await page.locator('.micro-advice-card').first().textContent()).toContain('Стакай лагерь')

    const after = await snapshot(page, cdp)
    expect(after.cards).toBe(before.cards)
    expect(after.shownNodes).toBe(before.shownNodes)
    // Detached nodes and kept records are gone once collected; a little slack for the heap's own noise.
    expect(after.nodes).toBeLessThanOrEqual(before.nodes * 1.1 + 20)
    expect(after.heap).toBeLessThanOrEqual(before.heap * 1.15 + 512 * 1024)
    expect(errors).toEqual([])
  })
})

describe('the end of a match', () => {
  it('gives back what the match took: the page is at its level from before the match', async () => {
    const stamp = () => new Date(Date.now() + 600_000).toISOString()
    const status = (phase: string, matchId: string) => ({
      gsi: { connected: true, lastPayloadAt: stamp() },
      game: { phase, gameTimeSec: 600, matchId },
      mapReactions:
        phase === 'in_progress'
          ? [
              {
                kind: 'isolated_ally_gank',
                severity: 'critical',
                action: 'help',
                position: { x: 3000, y: -4000 },
                cooldownKey: 'g1',
              },
            ]
          : [],
      enemyLastSeen:
        phase === 'in_progress'
          ? [
              {
                heroName: 'npc_dota_hero_pudge',
                position: { x: 0, y: 0 },
                lastSeenAtGameTimeSec: 590,
                expiresAtGameTimeSec: 99_999,
              },
            ]
          : [],
    })
    const { page, errors, cdp } = await openOverlay(status('post_game', 'M0'))
    const floods = () => suite.agent!.log().filter((r) => r.event === 'flood-ended')
    const cards = () => page.locator('.advice-card, .map-reaction-minimap-layer').count()

    // A match with every card and the map's markers; over once its status says so.
    const playMatch = async (matchId: string, durationMs: number) => {
      const live = status('in_progress', matchId)
      await suite.agent!.control('state', { status: live })
      // Pushed until the page shows it: a push before its socket is open reaches nobody, and the answer to
      // its first requests, if later, puts the older status back.
      await expect
        .poll(
          async () => {
            await suite.agent!.control('push', { type: 'status', payload: live })
            return page.locator('.map-reaction-minimap-layer').count()
          },
          { timeout: 10_000 },
        )
        .toBe(1)
      const ended = floods().length
      await suite.agent!.control('flood', {
        type: 'advice_message',
        payloads,
        perSecond: PER_SECOND,
        durationMs,
      })
      await expect.poll(() => floods().length, { timeout: durationMs + 10_000 }).toBe(ended + 1)
      await expect.poll(cards, { timeout: 5000 }).toBeGreaterThan(1)
      await suite.agent!.control('state', { status: status('post_game', matchId) })
      await expect.poll(cards, { timeout: 5000 }).toBe(0)
      await expect.poll(async () => (await snapshot(page, cdp)).running, { timeout: 5000 }).toBe(0)
    }
    // The first matches compile and optimise the page's code (some 600 KB of heap that stays, more the longer
    // they ran); from the third on a match leaves the heap where it found it.
    await playMatch('M1', 1000)
    const before = await snapshot(page, cdp)
    const after: Snapshot[] = []
    for (const id of ['M2', 'M3', 'M4']) {
      await playMatch(id, FLOOD_MS)
      after.push(await snapshot(page, cdp))
    }
    for (const level of after) {
      expect(level.shownNodes).toBe(before.shownNodes)
      expect(level.nodes).toBeLessThanOrEqual(before.nodes + 20)
    }
    // 10,000 advices a match: 26 bytes kept of each would pass this.
    expect(after[2]!.heap).toBeLessThanOrEqual(after[1]!.heap + 256 * 1024)
    expect(errors).toEqual([])
  })
})
