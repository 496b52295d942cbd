// Timings of the trend chart in Chromium, not a test: only with QUELLIX_CHART_BENCH set (a file for the JSON
// figures, or 1). The draw is timed between two resize observers made before and after the chart's own, so
// their callbacks bracket its redraw; a pushed profile is timed from the socket message to the end of the
// frame that shows it. Run it pinned, e.g. `taskset -c 0,1 npm run test:e2e -- e2e/chart-bench.e2e.ts`.
import { writeFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { browserSuite, fakeBridge, ok, startFakeAgent } from './harness'

const suite = browserSuite()
const ROUNDS = Number(process.env.QUELLIX_CHART_ROUNDS ?? 40)
const PATTERN = 'wlwwlwlwwwlwwlllwwlwlwwlw'

function profile(metric: 'imp' | 'win_rate', shift: number) {
  const recentResults = [...PATTERN].map((c) => (c === 'w' ? 'win' : 'loss'))
  return {
    updatedAt: '2026-05-15T18:30:00Z',
    recentResults,
    ...(metric === 'imp'
      ? {
          recentMatchPerformance: recentResults.map((result, i) => ({
            result,
            imp: result === 'win' ? 8 + ((i * 7 + shift) % 30) : -6 - ((i * 5 + shift) % 25),
          })),
        }
      : { recentWinRateTrend: recentResults.map((_r, i) => 40 + ((i * 9 + shift) % 25)) }),
    totalWinRate: 53.4 + shift / 10,
    seasonRank: 54,
    roleStats: [
      { role: 'mid', matches: 420 + shift, wins: 231, winRate: 55 },
      { role: 'carry', matches: 180, wins: 86, winRate: 47.8 },
    ],
  }
}

const settings = (stratz: unknown) => ({
  tts: { enabled: true },
  overlay: { enabled: true },
  playerRole: 'mid',
  account: { steam: { steamId: '76561198000000042', personaName: 'Lina', stratz } },
})

// Runs before the page's own scripts: the first resize observer, and a stamp on every socket message.
const PROBES = `
window.__bench = { before: [], after: [], messages: [], frames: [] };
window.__bench.first = new ResizeObserver(() => window.__bench.before.push(performance.now()));
{
  const Base = window.WebSocket;
  window.WebSocket = class extends Base {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', () => {
        const at = performance.now();
        window.__bench.messages.push(at);
        requestAnimationFrame(() => setTimeout(() => window.__bench.frames.push(performance.now() - at)));
      });
    }
  };
}`

interface Figures {
  median: number
  max: number
  samples: number
}
const figures = (values: number[]): Figures => {
  const sorted = [...values].sort((a, b) => a - b)
  return {
    median: +sorted[Math.floor(sorted.length / 2)]!.toFixed(2),
    max: +sorted[sorted.length - 1]!.toFixed(2),
    samples: sorted.length,
  }
}

describe.runIf(Boolean(process.env.QUELLIX_CHART_BENCH))('trend chart timings', () => {
  const results: Record<string, { draw: Figures; push: Figures }> = {}

  for (const scale of [1, 2])
    for (const metric of ['imp', 'win_rate'] as const) {
      it(`${metric} at ratio ${scale}`, async () => {
        suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
        await suite.agent.control('state', {
          session: { authenticated: true, account: { id: 'acc-1' } },
          settings: settings(profile(metric, 0)),
        })
        suite.context = await suite.browser.newContext({
          viewport: { width: 1180, height: 760 },
          deviceScaleFactor: scale,
        })
        await suite.context.addInitScript({ content: PROBES })
        const agent = suite.agent
        await fakeBridge(suite.context, (_label, cmd) => {
          if (cmd === 'agent_connection') return ok({ endpoint: agent.endpoint, localApiToken: agent.token })
          if (cmd === 'gsi_config_status')
            return ok({ installed: true, configPath: '/x.cfg', candidateDirs: [], dotaRunning: false })
          return ok(cmd === 'enter_game_mode' ? false : null)
        })
        const page = await suite.context.newPage()
        await page.goto(`${suite.server.origin}/index.html`)
        await page.locator(`.progress-match-history[data-trend-metric=${metric}]`).waitFor()
        await page.waitForTimeout(500)

        // Draws: the canvas's box alternates by one pixel; each frame's two stamps bracket the redraw.
        const draws = await page.evaluate(async (rounds) => {
          const bench = (window as unknown as { __bench: Record<string, unknown> }).__bench as {
            before: number[]
            after: number[]
            first: ResizeObserver
          }
          const canvas = document.querySelector<HTMLCanvasElement>('.progress-trend-canvas')!
          const history = canvas.parentElement!
          const second = new ResizeObserver(() => bench.after.push(performance.now()))
          bench.first.observe(canvas)
          second.observe(canvas)
          const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r)))
          await frame()
          bench.before.length = bench.after.length = 0
          const width = history.getBoundingClientRect().width
          const times: number[] = []
          for (let i = 0; i < rounds; i++) {
            history.style.width = `${width - (i % 2) - 1}px`
            await frame()
            if (bench.before.length === 1 && bench.after.length === 1)
              times.push(bench.after[0]! - bench.before[0]!)
            bench.before.length = bench.after.length = 0
          }
          history.style.width = ''
          return times
        }, ROUNDS)
        expect(draws.length).toBeGreaterThan(ROUNDS / 2)

        // Pushed profiles: a changed profile each time, through the agent's settings event.
        await page.evaluate(() => {
          const bench = (window as unknown as { __bench: { frames: number[] } }).__bench
          bench.frames.length = 0
        })
        for (let i = 1; i <= ROUNDS / 2; i++) {
          await agent.control('state', { settings: settings(profile(metric, i)) })
          await page.waitForFunction(
            (n) => (window as unknown as { __bench: { frames: number[] } }).__bench.frames.length >= n,
            i,
          )
          await page.waitForTimeout(50)
        }
        const pushes = await page.evaluate(
          () => (window as unknown as { __bench: { frames: number[] } }).__bench.frames,
        )
        results[`${metric} x${scale}`] = { draw: figures(draws), push: figures(pushes) }
        console.log(`${metric} x${scale}`, JSON.stringify(results[`${metric} x${scale}`]))
      })
    }

  it('writes the figures', () => {
    const out = process.env.QUELLIX_CHART_BENCH!
    if (out !== '1') writeFileSync(out, JSON.stringify(results, null, 2))
    console.log(JSON.stringify(results))
  })
})
