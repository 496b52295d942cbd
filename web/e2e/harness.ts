// The browser bench: the embedded pages from the asset server, Debian's Chromium driven by playwright-core,
// a fake agent of their own per test, and in fake-bridge mode the shell's real bridge.js over a transport
// that hands every command to a recording table in the test.
import { spawn, type ChildProcess } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, expect, vi } from 'vitest'

const repo = resolve(import.meta.dirname, '../..')
const bridgeScript = readFileSync(join(repo, 'src/shell/bridge.js'), 'utf8')

function required(name: string): string {
  const value = process.env[name]
  if (!value)
    throw new Error(`${name} must name ${name === 'QUELLIX_ASSET_SERVER' ? 'the asset server' : 'a folder'}`)
  return value
}

async function firstLine(child: ChildProcess, pattern: RegExp, what: string): Promise<RegExpMatchArray> {
  return new Promise((resolvePromise, reject) => {
    let seen = ''
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${seen}`)), 15000)
    child.stdout!.on('data', (chunk: Buffer) => {
      seen += chunk.toString()
      const match = seen.match(pattern)
      if (match) {
        clearTimeout(timer)
        resolvePromise(match)
      }
    })
    child.on('exit', (code) => reject(new Error(`${what} ended with ${code}: ${seen}`)))
  })
}

export interface AssetServer {
  origin: string
  stop(): void
}

/** The embedded table (and the test-only pages) over HTTP, with the shell's bytes and headers. */
export async function startAssetServer(): Promise<AssetServer> {
  const child = spawn(
    required('QUELLIX_ASSET_SERVER'),
    ['--port', '0', '--pages', required('QUELLIX_TEST_PAGES')],
    {
      stdio: ['ignore', 'pipe', 'inherit'],
    },
  )
  const [, port] = await firstLine(child, /listening (\d+)\n/, 'the asset server')
  return { origin: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGKILL') }
}

export interface LogRecord {
  event: string
  method?: string
  path?: string
  origin?: string | null
  auth?: string
  headers?: Record<string, string>
  body?: unknown
  status?: number | null
  protocols?: string[]
  accepted?: boolean
  type?: string
}

export interface FakeAgent {
  endpoint: string
  token: string
  log(): LogRecord[]
  requests(): LogRecord[]
  control(path: string, body: unknown): Promise<unknown>
  stop(): void
}

/**
 * Presses until what the press makes the page say shows in `shown`. The main page's initial load and its
 * socket's open each empty the error line, as they must: the press waits for both to have reached the agent,
 * and goes again should one of their replies still land just after it on a loaded machine.
 */
export async function pressUntilShown(
  agent: FakeAgent,
  shown: Locator,
  press: () => Promise<unknown>,
): Promise<void> {
  await expect
    .poll(
      () =>
        agent.requests().some((r) => r.method === 'GET' && r.path === '/settings') &&
        agent.log().some((r) => r.event === 'upgrade' && r.accepted),
      { timeout: 10_000 },
    )
    .toBe(true)
  await vi.waitFor(
    async () => {
      await press()
      await shown.waitFor({ timeout: 2000 })
    },
    { timeout: 20_000, interval: 100 },
  )
}

/** A fake agent in a fresh folder with a fresh token; `noAuth` is the plain-browser fallback on port 3000. */
export async function startFakeAgent(options: { origins: string[]; noAuth?: boolean }): Promise<FakeAgent> {
  const dir = mkdtempSync(join(tmpdir(), 'quellix-e2e-agent-'))
  const token = options.noAuth ? '' : randomBytes(32).toString('hex')
  const logPath = join(dir, 'fake-agent-requests.jsonl')
  const child = spawn(join(repo, 'tools/fake-agent/fake-agent'), options.noAuth ? ['--no-auth'] : [], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env: {
      PATH: process.env.PATH,
      GSI_AGENT_PORT: options.noAuth ? '3000' : '0',
      GSI_AGENT_LOCAL_API_TOKEN: token,
      GSI_AGENT_DATA_DIR: dir,
      FAKE_AGENT_ALLOWED_ORIGINS: options.origins.join(','),
    },
  })
  const log = (): LogRecord[] => {
    try {
      return readFileSync(logPath, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((line) => JSON.parse(line) as LogRecord)
    } catch {
      return []
    }
  }
  const deadline = Date.now() + 15000
  let port: number | undefined
  while (port === undefined) {
    const listening = log().find((r) => r.event === 'listening') as { port?: number } | undefined
    port = listening?.port
    if (port !== undefined) break
    if (Date.now() > deadline || child.exitCode !== null) throw new Error('the fake agent did not start')
    await new Promise((r) => setTimeout(r, 50))
  }
  const endpoint = `http://127.0.0.1:${port}`
  return {
    endpoint,
    token,
    log,
    requests: () => log().filter((r) => r.event === 'request' && !r.path?.startsWith('/__control/')),
    async control(path, body) {
      const reply = await fetch(`${endpoint}/__control/${path}`, {
        method: 'POST',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify(body),
      })
      return reply.json()
    },
    stop() {
      child.kill('SIGKILL')
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

export function launchChromium(): Promise<Browser> {
  // Debian's Chromium only: the bench never downloads a browser.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-sync'],
  })
}

/** What a test file shares: one browser and asset server, and the current test's agent and context. */
export interface BrowserSuite {
  readonly browser: Browser
  readonly server: AssetServer
  /** Stopped after each test. */
  agent?: FakeAgent
  /** Closed after each test. */
  context?: BrowserContext
}

/** Registers the file's hooks: the browser and asset server live for the file, a test's agent and context for the test. */
export function browserSuite(): BrowserSuite {
  let browser: Browser | undefined
  let server: AssetServer | undefined
  const suite: BrowserSuite = {
    get browser() {
      if (!browser) throw new Error('the browser is not started yet')
      return browser
    },
    get server() {
      if (!server) throw new Error('the asset server is not started yet')
      return server
    },
  }
  beforeAll(async () => {
    // Both are kept when one of them fails to start, so afterAll still ends the other.
    const [launched, started] = await Promise.allSettled([launchChromium(), startAssetServer()])
    if (launched.status === 'fulfilled') browser = launched.value
    if (started.status === 'fulfilled') server = started.value
    if (launched.status === 'rejected') throw launched.reason
    if (started.status === 'rejected') throw started.reason
  })
  afterAll(async () => {
    await browser?.close()
    server?.stop()
  })
  afterEach(async () => {
    await suite.context?.close()
    suite.agent?.stop()
    suite.context = suite.agent = undefined
  })
  return suite
}

export type NativeAnswer = { ok: true; value: unknown } | { ok: false; error: string }
export type NativeTable = (
  label: string,
  cmd: string,
  args: Record<string, unknown>,
) => NativeAnswer | Promise<NativeAnswer>

export interface NativeCall {
  label: string
  cmd: string
  args: Record<string, unknown>
}

const LABELS: Record<string, string> = {
  '/index.html': 'main',
  '/overlay.html': 'overlay',
  '/overlay-controls.html': 'overlay-control',
}

/** The window a page stands for: its page path, or `?window=` for a test page. */
export function windowLabel(url: string): string {
  const parsed = new URL(url)
  return parsed.searchParams.get('window') ?? LABELS[parsed.pathname] ?? 'main'
}

/**
 * Installs the shell's bridge.js in every page of `context`, over a transport shim whose messages reach
 * `table` with the calling window's label. Every call is recorded.
 */
export async function fakeBridge(context: BrowserContext, table: NativeTable): Promise<NativeCall[]> {
  const calls: NativeCall[] = []
  await context.exposeBinding(
    '__quellixFakeNative',
    async ({ page }, message: { cmd: string; args: Record<string, unknown> }) => {
      const label = windowLabel((page as Page).url())
      calls.push({ label, cmd: message.cmd, args: message.args })
      // As the shell replies: the envelope's JSON text.
      return JSON.stringify(await table(label, message.cmd, message.args))
    },
  )
  await context.addInitScript({
    content: `window.webkit = { messageHandlers: { quellix: { postMessage: (m) => window.__quellixFakeNative(m) } } };\n${bridgeScript}`,
  })
  return calls
}

/**
 * Returns once every native call that `page` made before has been recorded: the bindings' calls come in
 * order, so a last one through the same channel comes back after them. Its command is `test_caught_up`.
 */
export async function nativeCaughtUp(page: Page): Promise<void> {
  await page.evaluate(() =>
    (
      window as unknown as { __quellixFakeNative: (m: { cmd: string; args: object }) => Promise<unknown> }
    ).__quellixFakeNative({ cmd: 'test_caught_up', args: {} }),
  )
}

/** Records the page's policy violations in `window.__violations`. */
export async function recordViolations(context: BrowserContext): Promise<void> {
  await context.addInitScript({
    content: `window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__violations.push({ directive: e.effectiveDirective, uri: e.blockedURI }));`,
  })
}

/**
 * Waits until what lies under `selector` stands still: no Vue transition class on it or below it, and no
 * finite animation or transition running there (an endless one, a pulse or a spinner, never ends).
 */
export async function stillUnder(page: Page, selector = 'body'): Promise<void> {
  await page.waitForFunction((rootSelector) => {
    const root = document.querySelector(rootSelector)
    if (root === null) return false
    const moving = /-(enter|leave)-(from|active|to)$/
    const nodes = [root, ...Array.from(root.querySelectorAll('*'))]
    if (nodes.some((node) => Array.from(node.classList).some((name) => moving.test(name)))) return false
    return root
      .getAnimations({ subtree: true })
      .every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity)
  }, selector)
}

/** Returns once the page has drawn two more frames and run what those frames scheduled at once. */
export async function framesLater(page: Page): Promise<void> {
  await page.evaluate(
    () =>
      new Promise<void>((resolveFrames) =>
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolveFrames, 0))),
      ),
  )
}

export const ok = (value: unknown = null): NativeAnswer => ({ ok: true, value })
export const fail = (error: string): NativeAnswer => ({ ok: false, error })

declare global {
  interface Window {
    __wrapperReport?: Record<string, unknown>
  }
}
