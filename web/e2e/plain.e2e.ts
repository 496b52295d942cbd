// The pages opened in a plain browser, without the shell: the fallback connection to port 3000 without
// credentials. Runs in a network namespace of its own, so port 3000 is always free.
import { describe, expect, it } from 'vitest'
import { browserSuite, startFakeAgent } from './harness'

const suite = browserSuite()

describe('plain browser', () => {
  it("the wrapper page's requests go to :3000 without authorization and its socket offers only quellix-v1", async () => {
    const agent = await startFakeAgent({ origins: [suite.server.origin], noAuth: true })
    const context = await suite.browser.newContext()
    try {
      const page = await context.newPage()
      await page.goto(`${suite.server.origin}/test-pages/wrappers.html`)
      await page.waitForFunction(() => window.__wrapperReport !== undefined)
      const report = (await page.evaluate(() => window.__wrapperReport)) as Record<string, unknown>
      expect(report.endpoint).toBe('http://127.0.0.1:3000')
      expect(report.events).toEqual({ open: true, protocol: 'quellix-v1', firstType: 'settings' })
      const byName = Object.fromEntries((report.wrappers as Array<{ name: string }>).map((w) => [w.name, w]))
      expect(byName.getOverlayPanelState).toEqual({ name: 'getOverlayPanelState', ok: true, value: false })
      expect(byName.claimTtsAdvice).toEqual({ name: 'claimTtsAdvice', ok: true, value: true })
      expect(byName.enterGameMode).toEqual({ name: 'enterGameMode', ok: true, value: false })
      expect(byName.getGsiConfigStatus).toEqual({
        name: 'getGsiConfigStatus',
        ok: true,
        value: { installed: true, candidateDirs: [], dotaRunning: false, dotaRestartRequired: false },
      })

      const requests = agent.requests().filter((r) => r.method !== 'OPTIONS')
      expect(requests.length).toBe(6)
      for (const r of requests) {
        expect(r.auth).toBe('absent')
        expect(r.headers?.authorization).toBeUndefined()
        expect(r.headers?.host).toBe('127.0.0.1:3000')
      }
      const upgrades = agent.log().filter((r) => r.event === 'upgrade')
      expect(upgrades.map((u) => [u.protocols, u.accepted])).toEqual([[['quellix-v1'], true]])

      // The product page mounts on the fallback connection too.
      const index = await context.newPage()
      await index.goto(`${suite.server.origin}/index.html`)
      await index.waitForSelector('#app .client-window')
    } finally {
      await context.close()
      agent.stop()
    }
  })
})
