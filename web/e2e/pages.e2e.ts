// The product pages and the wrapper test page in Chromium with the real bridge.js over a recording native
// table, against a fake agent of each test's own.
import { createServer, type Server } from 'node:net'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  browserSuite,
  fail,
  fakeBridge,
  nativeCaughtUp,
  ok,
  recordViolations,
  startFakeAgent,
  stillUnder,
  type NativeTable,
} from './harness'

const BOOTSTRAP = 'Не удалось подключить локальный сервис. Перезапустите Quellix.'
const PAGES = [
  { path: '/index.html', surface: null },
  { path: '/overlay.html', surface: 'content' },
  { path: '/overlay-controls.html', surface: 'controls' },
] as const

const suite = browserSuite()

// A listener on another loopback address, to show that nothing reaches it.
async function foreignListener(): Promise<{ port: number; connections: () => number; close: () => void }> {
  let connections = 0
  const listener: Server = createServer((socket) => {
    connections += 1
    socket.destroy()
  })
  await new Promise<void>((resolve) => listener.listen(0, '127.0.0.2', resolve))
  const address = listener.address()
  return {
    port: typeof address === 'object' && address ? address.port : 0,
    connections: () => connections,
    close: () => listener.close(),
  }
}

function connectionTable(connection: () => ReturnType<NativeTable>): NativeTable {
  return (_label, cmd) => (cmd === 'agent_connection' ? connection() : ok())
}

async function mounted(page: Page, path: string) {
  const selector = path === '/index.html' ? '#app .client-window' : '#app [data-overlay-surface]'
  await page.waitForSelector(selector, { state: 'attached' })
}

describe('fake bridge', () => {
  it("the wrapper page's requests carry the bearer and its socket both subprotocols", async () => {
    suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
    suite.context = await suite.browser.newContext()
    const agentConnection = { endpoint: `${suite.agent.endpoint}/`, localApiToken: `  ${suite.agent.token} ` }
    const answers: Record<string, ReturnType<NativeTable>> = {
      agent_connection: ok(agentConnection),
      overlay_panel_state: ok(true),
      toggle_overlay_panel: ok(false),
      overlay_playback_state: ok({ lifecycleBlocked: true, panelBlocked: false, voiceBlocked: true }),
      claim_tts_advice: ok(false),
      open_external_url: fail('Можно открыть только http/https ссылку.'),
      gsi_config_status: ok({
        installed: false,
        configPath: null,
        candidateDirs: ['/steam/cfg'],
        dotaRunning: false,
        dotaRestartRequired: false,
      }),
      dota_hud_layout: ok({ minimapSide: 'left', minimapSize: 'standard', detected: false }),
      enter_game_mode: fail('overlay host is not connected'),
    }
    const calls = await fakeBridge(suite.context, (_label, cmd) => answers[cmd] ?? ok())
    const page = await suite.context.newPage()
    await page.goto(`${suite.server.origin}/test-pages/wrappers.html?window=main`)
    await page.waitForFunction(() => window.__wrapperReport !== undefined)
    const report = (await page.evaluate(() => window.__wrapperReport)) as Record<string, unknown>

    expect(report.connection).toEqual({
      name: 'loadAgentConnection',
      ok: true,
      value: { endpoint: suite.agent.endpoint, localApiToken: suite.agent.token },
    })
    expect(report.endpoint).toBe(suite.agent.endpoint)
    expect(report.requests).toEqual([
      { name: 'agentFetch', ok: true, value: 200 },
      { name: 'getAgentStatus', ok: true, value: true },
      { name: 'getAccountSession', ok: true, value: true },
      { name: 'agentApi', ok: true, value: true },
      { name: 'putAgentSettings', ok: true, value: false },
      { name: 'getAgentSettings', ok: true, value: false },
    ])
    expect(report.events).toEqual({ open: true, protocol: 'quellix-v1', firstType: 'settings' })

    const byName = Object.fromEntries((report.wrappers as Array<{ name: string }>).map((w) => [w.name, w]))
    expect(byName.getOverlayPanelState).toEqual({ name: 'getOverlayPanelState', ok: true, value: true })
    expect(byName.claimTtsAdvice).toEqual({ name: 'claimTtsAdvice', ok: true, value: false })
    expect(byName.openExternalUrl).toEqual({
      name: 'openExternalUrl',
      ok: false,
      error: 'Можно открыть только http/https ссылку.',
    })
    expect(byName.enterGameMode).toEqual({
      name: 'enterGameMode',
      ok: false,
      error: 'overlay host is not connected',
    })
    expect(byName.reportAdviceBounds).toEqual({ name: 'reportAdviceBounds', ok: true })
    // The boot's ask, then the page's own commands; the asks before each request and socket are left out.
    const own = calls.filter((c, i) => i === 0 || c.cmd !== 'agent_connection')
    expect(own.map((c) => [c.cmd, c.args])).toEqual([
      ['agent_connection', {}],
      ['overlay_surface_ready', { surface: 'content' }],
      ['overlay_surface_ready', { surface: 'controls' }],
      ['overlay_surface_heartbeat', { surface: 'content' }],
      ['overlay_surface_heartbeat', { surface: 'controls' }],
      ['overlay_runtime_state', { state: { userEnabled: true, authenticated: true, gsiMatchActive: false } }],
      ['overlay_advice_bounds', { bounds: { x: 10, y: 20, width: 300, height: 120, visible: true } }],
      ['overlay_panel_state', {}],
      ['toggle_overlay_panel', {}],
      ['overlay_playback_state', {}],
      ['set_overlay_voice_blocked', { blocked: true }],
      [
        'claim_tts_advice',
        { adviceMessageId: 'advice-1', text: 'Купи варды', ttsDedupePolicy: 'message_and_text' },
      ],
      ['minimize_main_window', {}],
      ['start_main_window_drag', {}],
      ['open_external_url', { url: 'ftp://example.com' }],
      ['gsi_config_status', {}],
      ['dota_hud_layout', {}],
      ['enter_game_mode', {}],
      ['leave_game_mode', {}],
      ['plugin:app|version', {}],
      ['plugin:updater|check', {}],
      ['plugin:window|start_dragging', {}],
      ['plugin:menu|new', {}],
      ['speak_text', { text: ' ' }],
      ['cancel_speech', {}],
    ])

    const requests = suite.agent.requests()
    const real = requests.filter((r) => r.method !== 'OPTIONS')
    expect(real.map((r) => `${r.method} ${r.path}`)).toEqual([
      'GET /status',
      'GET /status',
      'GET /account/session',
      'GET /coaching/progress',
      'PUT /settings',
      'GET /settings',
    ])
    for (const r of real) expect([r.auth, r.origin, r.status]).toEqual(['match', suite.server.origin, 200])
    expect(requests.some((r) => r.method === 'OPTIONS' && r.status === 204)).toBe(true)
    expect(real.find((r) => r.method === 'PUT')?.body).toEqual({ tts: { enabled: false } })
    const upgrades = suite.agent.log().filter((r) => r.event === 'upgrade')
    expect(upgrades).toHaveLength(1)
    expect(upgrades[0]).toMatchObject({
      path: '/events',
      protocols: ['quellix-v1', 'quellix-auth.match'],
      accepted: true,
    })
  })

  it('a refused connection leaves each page with its failure and sends no request', async () => {
    suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
    const foreign = await foreignListener()
    try {
      const cases: Array<[string, () => ReturnType<NativeTable>]> = [
        ['the command fails', () => fail('Локальный агент не успел инициализировать защищённое соединение.')],
        [
          'the endpoint is not loopback',
          () => ok({ endpoint: `http://127.0.0.2:${foreign.port}`, localApiToken: suite.agent!.token }),
        ],
        ['the token is blank', () => ok({ endpoint: suite.agent!.endpoint, localApiToken: '   ' })],
      ]
      for (const [why, answer] of cases) {
        suite.context = await suite.browser.newContext()
        const calls = await fakeBridge(suite.context, connectionTable(answer))
        for (const { path, surface } of PAGES) {
          const page = await suite.context.newPage()
          await page.goto(`${suite.server.origin}${path}`)
          if (surface === null) {
            await page.waitForSelector('#app p.desktop-bootstrap-error')
            expect(await page.locator('#app').innerHTML(), why).toBe(
              `<p class="desktop-bootstrap-error">${BOOTSTRAP}</p>`,
            )
          } else {
            await expect
              .poll(() => calls.filter((c) => c.cmd === 'overlay_surface_failed').length)
              .toBeGreaterThan(0)
            // The boot reports its failure once, on its way out: every call it made is recorded now.
            await nativeCaughtUp(page)
            const failed = calls.filter((c) => c.cmd === 'overlay_surface_failed')
            expect(failed, `${why} ${path}`).toEqual([
              {
                label: path === '/overlay.html' ? 'overlay' : 'overlay-control',
                cmd: 'overlay_surface_failed',
                args: { surface },
              },
            ])
            expect(await page.locator('#app').innerHTML()).toBe('')
          }
          calls.splice(0)
          await page.close()
        }
        await suite.context.close()
        suite.context = undefined
      }
      expect(suite.agent.requests()).toEqual([])
      expect(suite.agent.log().filter((r) => r.event === 'upgrade')).toEqual([])
      expect(foreign.connections()).toBe(0)
    } finally {
      foreign.close()
    }
  })

  it('a style sheet that fails to load fails the boot', async () => {
    suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
    suite.context = await suite.browser.newContext()
    const calls = await fakeBridge(
      suite.context,
      connectionTable(() => ok({ endpoint: suite.agent!.endpoint, localApiToken: suite.agent!.token })),
    )
    await suite.context.route(/\/assets\/(App|OverlayApp|OverlayControlsApp)-[a-z0-9]+\.css$/, (route) =>
      route.abort(),
    )
    for (const { path, surface } of PAGES) {
      const page = await suite.context.newPage()
      await page.goto(`${suite.server.origin}${path}`)
      if (surface === null) {
        await page.waitForSelector('#app p.desktop-bootstrap-error')
      } else {
        await expect
          .poll(() => calls.some((c) => c.cmd === 'overlay_surface_failed' && c.args.surface === surface))
          .toBe(true)
      }
    }
  })

  it('the pages boot under the frozen prototype with no policy violation or page error', async () => {
    suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
    suite.context = await suite.browser.newContext()
    await recordViolations(suite.context)
    await fakeBridge(
      suite.context,
      connectionTable(() => ok({ endpoint: suite.agent!.endpoint, localApiToken: suite.agent!.token })),
    )
    const errors: string[] = []
    for (const path of [...PAGES.map((p) => p.path), '/test-pages/gallery.html']) {
      const page = await suite.context.newPage()
      page.on('pageerror', (error) => errors.push(`${path}: ${error.message}`))
      page.on('console', (message) => {
        if (message.type() === 'error' || message.type() === 'warning')
          errors.push(`${path}: ${message.text()}`)
      })
      await page.goto(`${suite.server.origin}${path}`)
      if (path === '/test-pages/gallery.html') await page.waitForSelector('#button-default')
      else await mounted(page, path)
      if (path === '/test-pages/gallery.html') {
        // The tooltip opens after its delay; its content and animation run under the policy too.
        await page.hover('#tip-a')
        await page.locator('[data-slot="tooltip-content"]').first().waitFor()
        await stillUnder(page, '[data-slot="tooltip-content"]')
      } else {
        await page.hover('body')
      }
      const probe = await page.evaluate(() => {
        'use strict'
        let assignment = 'assigned'
        try {
          ;(Object.prototype as Record<string, unknown>).injected = 1
        } catch (error) {
          assignment = error instanceof TypeError ? 'TypeError' : String(error)
        }
        return {
          frozen: Object.isFrozen(Object.prototype),
          assignment,
          violations: (window as unknown as { __violations: unknown[] }).__violations,
        }
      })
      expect(probe, path).toEqual({ frozen: true, assignment: 'TypeError', violations: [] })
    }
    expect(errors).toEqual([])
  })

  it('images come only from the image CDN and requests only from the loopback address', async () => {
    suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
    const foreign = await foreignListener()
    try {
      suite.context = await suite.browser.newContext()
      await recordViolations(suite.context)
      await fakeBridge(
        suite.context,
        connectionTable(() => ok({ endpoint: suite.agent!.endpoint, localApiToken: suite.agent!.token })),
      )
      const png = Buffer.from(
        'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=',
        'base64',
      )
      // Any host that the policy let through would answer with a picture; the policy is what refuses.
      await suite.context.route(/^https:\/\//, (route) =>
        route.fulfill({ status: 200, contentType: 'image/png', body: png }),
      )
      const page = await suite.context.newPage()
      await page.goto(`${suite.server.origin}/index.html`)
      await mounted(page, '/index.html')
      const outcome = await page.evaluate(
        async ({ foreignPort, agentUrl }) => {
          const image = (src: string) =>
            new Promise<string>((resolve) => {
              const img = new Image()
              img.onload = () => resolve('loaded')
              img.onerror = () => resolve('blocked')
              img.src = src
            })
          const request = (url: string) =>
            fetch(url).then(
              () => 'sent',
              () => 'blocked',
            )
          return {
            cdn: await image('https://cdn.cloudflare.steamstatic.com/apps/dota2/images/items/blink.png'),
            otherImage: await image('https://example.com/x.png'),
            loopbackImage: await image(`http://127.0.0.2:${foreignPort}/x.png`),
            foreignFetch: await request(`http://127.0.0.2:${foreignPort}/x`),
            agentFetch: await request(`${agentUrl}/status`),
            violations: (window as unknown as { __violations: Array<{ directive: string }> }).__violations
              .map((v) => v.directive)
              .sort(),
          }
        },
        { foreignPort: foreign.port, agentUrl: suite.agent.endpoint },
      )
      expect(outcome).toEqual({
        cdn: 'loaded',
        otherImage: 'blocked',
        loopbackImage: 'blocked',
        foreignFetch: 'blocked',
        agentFetch: 'sent',
        violations: ['connect-src', 'img-src', 'img-src'],
      })
      expect(foreign.connections()).toBe(0)
    } finally {
      foreign.close()
    }
  })
})
