// The updater's retries in Chromium against the shell's real update plugin: the update control and its
// controller over the real bridge.js, whose update commands reach the plugin of quellix_update_plugin_bench
// (a copied program, a local HTTPS feed with a test CA and key). What the plugin keeps, removes and fetches
// is the plugin's own doing, so the page is tested against it, not against a fake's idea of it.
import { spawn, type ChildProcessByStdio } from 'node:child_process'
import { createInterface } from 'node:readline'
import type { Readable, Writable } from 'node:stream'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { browserSuite, fakeBridge, ok, type NativeAnswer } from './harness'

const suite = browserSuite()

const DOWNLOAD_REMOVED =
  'Скачанное обновление повреждено и удалено. Нажмите «Повторить», чтобы скачать его заново'
const INSTALL_FAILED = 'Не удалось установить обновление. Попробуйте ещё раз'

interface BenchState {
  artifactFetches: number
  staged: number
  installed: boolean
}

/** The bench's plugin; requests go one at a time, as the bench answers them in order. */
class Bench {
  private lines: AsyncIterator<string>
  private queue: Promise<unknown> = Promise.resolve()

  private constructor(private child: ChildProcessByStdio<Writable, Readable, null>) {
    this.lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]()
  }

  static async start(): Promise<Bench> {
    const path = process.env.QUELLIX_UPDATE_PLUGIN_BENCH
    if (!path) throw new Error('QUELLIX_UPDATE_PLUGIN_BENCH must name quellix_update_plugin_bench')
    const bench = new Bench(spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] }))
    const first = await bench.next()
    if (!first.ready) throw new Error(`the bench did not start: ${JSON.stringify(first)}`)
    return bench
  }

  private async next(): Promise<Record<string, unknown>> {
    const { value, done } = await this.lines.next()
    if (done) throw new Error('the bench ended')
    return JSON.parse(value) as Record<string, unknown>
  }

  /** One request; the scripts the plugin sent to the window meanwhile go to `onScript` first. */
  request(cmd: string, args: unknown, onScript: (script: string) => Promise<void>): Promise<NativeAnswer> {
    const run = async () => {
      this.child.stdin.write(`${JSON.stringify({ cmd, args })}\n`)
      for (;;) {
        const line = await this.next()
        if (typeof line.script === 'string') await onScript(line.script)
        else return line.reply as NativeAnswer
      }
    }
    const answer = this.queue.then(run)
    this.queue = answer.catch(() => {})
    return answer
  }

  async control(cmd: string): Promise<unknown> {
    const answer = await this.request(cmd, {}, async () => {})
    if (!answer.ok) throw new Error(answer.error)
    return answer.value
  }

  state = () => this.control('bench:state') as Promise<BenchState>

  /** Closing its input ends it, and its feed server with it. */
  stop(): Promise<void> {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) return resolve()
      this.child.once('exit', () => resolve())
      this.child.stdin.end()
    })
  }
}

const PLUGIN = /^plugin:(updater\||resources\|close$)/

async function openUpdater(bench: Bench): Promise<{ page: Page; pluginCalls: string[] }> {
  suite.context = await suite.browser.newContext()
  const pluginCalls: string[] = []
  const opened: { page?: Page } = {}
  await fakeBridge(suite.context, (_label, cmd, args) => {
    if (!PLUGIN.test(cmd)) return ok()
    pluginCalls.push(cmd)
    // The download's events reach the page as the shell sends them: scripts run in the window.
    return bench.request(cmd, args, async (script) => void (await opened.page!.evaluate(script)))
  })
  const page = (opened.page = await suite.context.newPage())
  await page.goto(`${suite.server.origin}/test-pages/updater.html?window=main`)
  return { page, pluginCalls }
}

const control = (page: Page) => page.locator('.client-update-control')
const actionButton = (page: Page) => page.locator('.client-update-action')

async function downloadedAndWaiting(page: Page, bench: Bench) {
  await expect.poll(() => control(page).getAttribute('data-state'), { timeout: 30000 }).toBe('waiting')
  expect(await bench.state()).toEqual({ artifactFetches: 1, staged: 1, installed: false })
}

describe('the updater against the real plugin', () => {
  it('an install that fails keeps the download: "Обновить" installs it without fetching it again', async () => {
    const bench = await Bench.start()
    try {
      const { page, pluginCalls } = await openUpdater(bench)
      await downloadedAndWaiting(page, bench)
      await bench.control('bench:block-install')
      await page.locator('#match-over').click()
      await expect.poll(() => actionButton(page).textContent(), { timeout: 30000 }).toContain('Обновить')
      expect(await actionButton(page).getAttribute('title')).toBe(INSTALL_FAILED)
      expect(await bench.state()).toEqual({ artifactFetches: 1, staged: 1, installed: false })

      await bench.control('bench:unblock-install')
      await actionButton(page).click()
      await expect
        .poll(() => bench.state(), { timeout: 30000 })
        .toEqual({
          artifactFetches: 1,
          staged: 0,
          installed: true,
        })
      expect(pluginCalls).toEqual([
        'plugin:updater|check',
        'plugin:updater|download',
        'plugin:updater|install',
        'plugin:updater|install',
      ])
    } finally {
      await bench.stop()
    }
  })

  it('a download that no longer verifies is removed; the page releases it and "Повторить" downloads anew', async () => {
    const bench = await Bench.start()
    try {
      const { page, pluginCalls } = await openUpdater(bench)
      await downloadedAndWaiting(page, bench)
      await bench.control('bench:tamper')
      await page.locator('#match-over').click()
      await expect.poll(() => actionButton(page).textContent(), { timeout: 30000 }).toContain('Повторить')
      expect(await actionButton(page).getAttribute('title')).toBe(DOWNLOAD_REMOVED)
      expect(await bench.state()).toEqual({ artifactFetches: 1, staged: 0, installed: false })

      await actionButton(page).click()
      await expect
        .poll(() => bench.state(), { timeout: 30000 })
        .toEqual({
          artifactFetches: 2,
          staged: 0,
          installed: true,
        })
      expect(pluginCalls).toEqual([
        'plugin:updater|check',
        'plugin:updater|download',
        'plugin:updater|install',
        'plugin:resources|close',
        'plugin:updater|check',
        'plugin:updater|download',
        'plugin:updater|install',
      ])
    } finally {
      await bench.stop()
    }
  })
})
