import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The first dynamic import of Vue and an application module is transformed on demand.
vi.setConfig({ testTimeout: 45000 })
const slow = { timeout: 30000 }

beforeEach(async () => {
  vi.resetModules()
  // The main page talks to the agent once mounted; nothing here may reach a real port.
  vi.stubGlobal('fetch', () => Promise.reject(new TypeError('offline')))
  vi.stubGlobal('WebSocket', (await import('./fakes')).FakeWebSocket)
  document.documentElement.className = ''
  document.body.innerHTML = '<div id="app"></div>'
})

afterEach(() => {
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
  delete window.__QUELLIX_BRIDGE__
})

const BOOTSTRAP_TEXT = 'Не удалось подключить локальный сервис. Перезапустите Quellix.'

const entries = [
  { entry: '../main/main.ts', classes: [], selector: '.client-window', surface: null },
  {
    entry: '../overlay/overlay.ts',
    classes: ['overlay-document'],
    selector: '[data-overlay-surface="content"]',
    surface: 'content',
  },
  {
    entry: '../overlay-controls/overlayControls.ts',
    classes: ['overlay-document', 'overlay-controls-document'],
    selector: '[data-overlay-surface="controls"]',
    surface: 'controls',
  },
]

function bridgeAnswering(connection: () => Promise<unknown>) {
  const invoke = vi.fn(async (cmd: string) => (cmd === 'agent_connection' ? connection() : null))
  window.__QUELLIX_BRIDGE__ = { invoke }
  return invoke
}

describe('page entries', () => {
  it.each(entries)(
    '$entry mounts outside the shell with the fallback connection',
    async ({ entry, classes, selector }) => {
      await import(/* @vite-ignore */ entry)
      await vi.waitFor(() => expect(document.querySelector(`#app ${selector}`)).not.toBeNull(), slow)
      expect([...document.documentElement.classList].sort()).toEqual([...classes].sort())
    },
  )

  it.each(entries)(
    '$entry mounts only after the shell gave a valid connection',
    async ({ entry, selector }) => {
      let answer!: (value: unknown) => void
      const invoke = bridgeAnswering(() => new Promise((resolve) => (answer = resolve)))
      await import(/* @vite-ignore */ entry)
      await new Promise((resolve) => setTimeout(resolve, 20))
      expect(document.querySelector(`#app ${selector}`)).toBeNull()
      // One ask before the mount; the page asks again before each request and event stream.
      expect(invoke.mock.calls.filter(([cmd]) => cmd === 'agent_connection')).toHaveLength(1)
      answer({ endpoint: 'http://127.0.0.1:4567', localApiToken: 'k'.repeat(64) })
      await vi.waitFor(() => expect(document.querySelector(`#app ${selector}`)).not.toBeNull(), slow)
    },
  )

  it.each([
    {
      why: 'the command fails',
      connection: () => Promise.reject('Локальный агент не успел инициализировать защищённое соединение.'),
    },
    {
      why: 'the endpoint is not loopback',
      connection: async () => ({ endpoint: 'http://127.0.0.2:1', localApiToken: 'k' }),
    },
    {
      why: 'the token is blank',
      connection: async () => ({ endpoint: 'http://127.0.0.1:1', localApiToken: '   ' }),
    },
  ])(
    'when $why the main page shows only the bootstrap text and the overlay pages report their surface',
    async ({ connection }) => {
      for (const { entry, surface, selector } of entries) {
        vi.resetModules()
        document.documentElement.className = ''
        document.body.innerHTML = '<div id="app"></div>'
        const invoke = bridgeAnswering(connection)
        await import(/* @vite-ignore */ entry)
        if (surface === null) {
          await vi.waitFor(() => expect(document.querySelector('#app')!.children).toHaveLength(1), slow)
          const only = document.querySelector('#app')!.firstElementChild!
          expect(only.tagName).toBe('P')
          expect(only.className).toBe('desktop-bootstrap-error')
          expect(only.textContent).toBe(BOOTSTRAP_TEXT)
        } else {
          await vi.waitFor(
            () => expect(invoke).toHaveBeenCalledWith('overlay_surface_failed', { surface }),
            slow,
          )
          expect(invoke.mock.calls.filter(([cmd]) => cmd === 'overlay_surface_failed')).toHaveLength(1)
          expect(document.querySelector(`#app ${selector}`)).toBeNull()
          expect(document.documentElement.classList).toHaveLength(0)
        }
      }
    },
  )

  it('an overlay page whose failure report fails stays quiet', async () => {
    const invoke = vi.fn(async (cmd: string) => {
      throw cmd === 'agent_connection' ? 'no connection' : 'Overlay surface identity mismatch'
    })
    window.__QUELLIX_BRIDGE__ = { invoke }
    const { bootOverlayPage } = await import('../overlay/overlay.ts')
    await expect(bootOverlayPage()).resolves.toBeUndefined()
  })

  it('the main page without a mount point shows nothing and does not throw', async () => {
    document.body.innerHTML = ''
    const { bootMainPage } = await import('../main/main.ts')
    await expect(bootMainPage()).resolves.toBeUndefined()
    expect(document.body.innerHTML).toBe('')
  })
})

describe('main page', () => {
  it('shows the title bar with the product name and the bundled icon', async () => {
    await import('../main/main.ts')
    await vi.waitFor(() => expect(document.querySelector('#app .client-window')).not.toBeNull(), slow)
    const bar = document.querySelector('#app .client-window .app-titlebar')!
    expect(bar.querySelector('.titlebar-name')?.textContent).toBe('Quellix')
    expect(bar.querySelector('img')?.getAttribute('src')).toMatch(/quellix-app-icon\.png$/)
  })
})
