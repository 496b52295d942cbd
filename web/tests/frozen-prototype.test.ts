// The shell freezes Object.prototype before any page script runs. Freeze it here before the
// page code and its libraries are even evaluated, so top-level assignments are caught too.
// Vitest runs each test file in its own context, so the freeze stays in this file.
import { beforeAll, describe, expect, it, vi } from 'vitest'
import type { Component } from 'vue'

// The overlay page starts its requests and its event socket as it mounts. happy-dom's own network classes
// assign to `constructor` and fail under the freeze, which the web view's do not: here the page's requests
// go nowhere.
globalThis.fetch = () => new Promise<Response>(() => {})
globalThis.WebSocket = class {
  readyState = 0
  close() {}
} as unknown as typeof WebSocket

Object.freeze(Object.prototype)

let vue: typeof import('vue')
let pinia: typeof import('pinia')
const roots: Record<string, Component> = {}

beforeAll(async () => {
  // The agent stays out of reach: this file is about the freeze, and happy-dom's own network code is
  // not written for a frozen prototype (the browser tests run the real one).
  vi.stubGlobal('fetch', () => Promise.reject(new TypeError('offline')))
  vi.stubGlobal('WebSocket', (await import('./fakes')).FakeWebSocket)
  vue = await import('vue')
  pinia = await import('pinia')
  roots.App = (await import('../main/App.vue')).default
  roots.OverlayApp = (await import('../overlay/OverlayApp.vue')).default
  roots.OverlayControlsApp = (await import('../overlay-controls/OverlayControlsApp.vue')).default
  // Most of it is compiling the pages, which a loaded machine does slowly.
}, 120_000)

describe('root components with Object.prototype frozen', () => {
  it.each([
    { name: 'App', selector: '.client-window .titlebar-name', text: 'Quellix' },
    { name: 'OverlayApp', selector: '[data-overlay-surface="content"]', text: '' },
    { name: 'OverlayControlsApp', selector: '[data-overlay-surface="controls"]', text: '' },
  ])('$name mounts with Pinia and renders', ({ name, selector, text }) => {
    expect(Object.isFrozen(Object.prototype)).toBe(true)
    const host = document.createElement('div')
    document.body.append(host)
    const app = vue.createApp(roots[name]!).use(pinia.createPinia())
    app.mount(host)
    try {
      const rendered = host.querySelector(selector)
      expect(rendered).not.toBeNull()
      expect(rendered!.textContent).toContain(text)
    } finally {
      app.unmount()
      host.remove()
    }
  })
})
