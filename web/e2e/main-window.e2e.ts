// The main page's game-mode loop and voice switch in Chromium: the built page under its real policy and
// frozen prototype, the real bridge.js over a recording native table, a fake agent of each test's own and,
// where time matters, the page's clock under the test's hand.
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  browserSuite,
  fakeBridge,
  nativeCaughtUp,
  ok,
  recordViolations,
  startFakeAgent,
  type NativeAnswer,
  type NativeCall,
} from './harness'

const suite = browserSuite()
let problems: string[] = []

const INSTALLED = {
  installed: true,
  configPath: '/steam/cfg/gamestate_integration_morvash.cfg',
  candidateDirs: [],
  dotaRunning: true,
  dotaRestartRequired: false,
}

function liveStatus(lastPayloadAt: number | null, phase = 'in_progress') {
  return {
    gsi: {
      connected: lastPayloadAt !== null,
      lastPayloadAt: lastPayloadAt === null ? null : new Date(lastPayloadAt).toISOString(),
    },
    game: { phase, gameTimeSec: 600, matchId: '8000000001' },
  }
}

type Stamped = NativeCall & { at: number }

/** A page of window `main` with the agent's state set first and every native call stamped with real time. */
async function openMain(
  path: string,
  status: unknown,
  answers: Record<string, NativeAnswer> = {},
  clockAt?: number,
): Promise<{ page: Page; calls: Stamped[] }> {
  suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
  await suite.agent.control('state', { status })
  suite.context = await suite.browser.newContext()
  await recordViolations(suite.context)
  await suite.context.addInitScript({ content: COUNT_SOCKET_MESSAGES })
  if (clockAt !== undefined) await suite.context.clock.install({ time: clockAt })
  const calls: Stamped[] = []
  const table: Record<string, NativeAnswer> = {
    agent_connection: ok({ endpoint: suite.agent.endpoint, localApiToken: suite.agent.token }),
    gsi_config_status: ok(INSTALLED),
    enter_game_mode: ok(true),
    ...answers,
  }
  await fakeBridge(suite.context, (_label, cmd, args) => {
    calls.push({ label: 'main', cmd, args, at: Date.now() })
    return table[cmd] ?? ok()
  })
  const page = await suite.context.newPage()
  problems = []
  page.on('pageerror', (error) => problems.push(error.message))
  page.on('console', (message) => {
    // Failed loads are judged by their address below: a test page has no icon, and Chromium asks for one.
    if (message.text().startsWith('Failed to load resource')) return
    if (message.type() === 'error' || message.type() === 'warning') problems.push(message.text())
  })
  page.on('response', (response) => {
    if (response.status() >= 400 && new URL(response.url()).pathname !== '/favicon.ico')
      problems.push(`${response.status()} ${response.url()}`)
  })
  await page.goto(`${suite.server.origin}${path}`)
  return { page, calls }
}

const count = (calls: Stamped[], cmd: string) => calls.filter((c) => c.cmd === cmd).length

async function pushStatus(status: unknown) {
  await suite.agent!.control('state', { status })
}

/** Counts in `window.__socketMessages` the agent's events that reached the page's socket. */
const COUNT_SOCKET_MESSAGES = `window.__socketMessages = 0;
window.WebSocket = class extends WebSocket {
  constructor(...args) {
    super(...args);
    this.addEventListener('message', () => { window.__socketMessages += 1; });
  }
};`

const socketMessages = (page: Page) =>
  page.evaluate(() => (window as unknown as { __socketMessages: number }).__socketMessages)

/**
 * Pushes a status and waits until the page's socket has taken it. A status that starts no entry is decided in the
 * same task; a last call through the bridge comes back after every call the page made before it.
 */
async function pushTaken(page: Page, status: unknown) {
  // A push before the page's socket is in reaches nobody.
  await expect
    .poll(() => suite.agent!.log().some((r) => r.event === 'upgrade' && r.accepted), { timeout: 10_000 })
    .toBe(true)
  const before = await socketMessages(page)
  await pushStatus(status)
  await expect.poll(() => socketMessages(page), { timeout: 10_000 }).toBeGreaterThan(before)
  await nativeCaughtUp(page)
}

async function noProblems(page: Page) {
  const violations = await page.evaluate(
    () => (window as unknown as { __violations: unknown[] }).__violations,
  )
  const frozen = await page.evaluate(() => Object.isFrozen(Object.prototype))
  expect({ violations, frozen, problems }).toEqual({ violations: [], frozen: true, problems: [] })
}

describe('game mode from the main page', () => {
  it('a stream of live payloads enters once; the leave comes 35.0-36.2 s after the last payload', async () => {
    const t0 = Date.now()
    const { page, calls } = await openMain('/index.html', liveStatus(t0 - 500), {}, t0)
    await page.waitForSelector('#app .client-window .app-titlebar')
    await expect.poll(() => count(calls, 'enter_game_mode'), { timeout: 15000 }).toBe(1)
    // From here the page's time moves only when the test moves it.
    let now = (await page.evaluate(() => Date.now())) + 500
    await page.clock.pauseAt(now)
    let last = now
    for (let i = 0; i < 5; i += 1) {
      last = now
      await pushTaken(page, liveStatus(last))
      await page.clock.runFor(1000)
      now += 1000
    }
    expect(count(calls, 'enter_game_mode')).toBe(1)
    expect(count(calls, 'leave_game_mode')).toBe(0)
    let leftAfter: number | undefined
    while (leftAfter === undefined && now - last < 40_000) {
      await page.clock.runFor(100)
      now += 100
      // The leave is sent at once, in the timer's task.
      if (now - last >= 34_900) await nativeCaughtUp(page)
      if (count(calls, 'leave_game_mode') > 0) leftAfter = now - last
    }
    expect(leftAfter).toBeGreaterThanOrEqual(35_000)
    expect(leftAfter).toBeLessThanOrEqual(36_200)
    await page.clock.runFor(10_000)
    expect([count(calls, 'leave_game_mode'), count(calls, 'enter_game_mode')]).toEqual([1, 1])
    await noProblems(page)
  })

  it.each([
    ['the first status from GET /status', true],
    ['the first status from an event', false],
  ])(
    '%s: after the resume event the same payload never enters, a newer one at once',
    async (_name, viaGet) => {
      const t0 = Date.now()
      const payload = t0 - 1000
      const { page, calls } = await openMain(
        '/index.html',
        viaGet ? liveStatus(payload) : liveStatus(null),
        {},
        t0,
      )
      await page.waitForSelector('#app .client-window')
      if (!viaGet) {
        await pushTaken(page, liveStatus(null))
        expect(count(calls, 'enter_game_mode')).toBe(0)
        await pushStatus(liveStatus(payload))
      }
      await expect.poll(() => count(calls, 'enter_game_mode'), { timeout: 15000 }).toBe(1)
      await page.evaluate(() => window.dispatchEvent(new Event('morvash:game-mode-resumed')))
      for (let i = 0; i < 3; i += 1) await pushTaken(page, liveStatus(payload))
      expect(count(calls, 'enter_game_mode')).toBe(1)
      const newer = Date.now() - 500
      await pushStatus(liveStatus(newer))
      await expect.poll(() => count(calls, 'enter_game_mode'), { timeout: 3000 }).toBe(2)
      await noProblems(page)
    },
  )

  it('post-game heartbeats start no entry', async () => {
    const { page, calls } = await openMain('/index.html', liveStatus(Date.now() - 500, 'post_game'))
    await page.waitForSelector('#app .client-window')
    for (let i = 0; i < 4; i += 1) await pushTaken(page, liveStatus(Date.now(), 'post_game'))
    expect(count(calls, 'enter_game_mode')).toBe(0)
    await noProblems(page)
  })
})

describe('voice switch', () => {
  it('off blocks before the save; on saves before lifting the block (one bridge and agent log)', async () => {
    const { page, calls } = await openMain('/test-pages/main-switches.html?window=main', liveStatus(null))
    await page.waitForSelector('#voice-off')
    await expect.poll(() => count(calls, 'set_overlay_voice_blocked')).toBe(1)
    // The agent keeps a log of its own; both are stamped with this machine's clock.
    const joint = () => {
      const bridge = calls
        .filter((c) => c.cmd === 'set_overlay_voice_blocked')
        .map((c) => ({ at: c.at, what: `block ${String(c.args.blocked)}` }))
      const puts = (suite.agent?.requests() ?? [])
        .filter((r) => r.method === 'PUT' && r.path === '/settings')
        .map((r) => ({
          at: Date.parse((r as unknown as { time: string }).time),
          what: `PUT ${JSON.stringify(r.body)}`,
        }))
      return [...bridge, ...puts].sort((a, b) => a.at - b.at).map((e) => e.what)
    }
    await page.click('#voice-off')
    await expect.poll(() => joint().length).toBe(3)
    await page.click('#voice-on')
    await expect.poll(() => joint().length).toBe(5)
    expect(joint()).toEqual([
      'block false', // the mount aligns the block with the saved setting
      'block true',
      'PUT {"tts":{"enabled":false}}',
      'PUT {"tts":{"enabled":true}}',
      'block false',
    ])
    expect(await page.textContent('#banner')).toBe('')
    await noProblems(page)
  })
})
