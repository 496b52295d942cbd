import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

beforeEach(() => {
  vi.resetModules()
  document.documentElement.className = ''
  document.body.innerHTML = '<div id="app"></div>'
})

afterEach(() => {
  document.body.innerHTML = ''
})

describe('page entries', () => {
  it.each([
    { entry: '../main/main.ts', classes: [], selector: '.boot-screen' },
    {
      entry: '../overlay/overlay.ts',
      classes: ['overlay-document'],
      selector: '[data-overlay-surface="content"]',
    },
    {
      entry: '../overlay-controls/overlayControls.ts',
      classes: ['overlay-document', 'overlay-controls-document'],
      selector: '[data-overlay-surface="controls"]',
    },
  ])('$entry tags the document and mounts into #app', async ({ entry, classes, selector }) => {
    await import(/* @vite-ignore */ entry)
    expect([...document.documentElement.classList].sort()).toEqual([...classes].sort())
    expect(document.querySelector(`#app ${selector}`)).not.toBeNull()
  })

  it('fails loudly when the shell lacks the mount point', async () => {
    document.body.innerHTML = ''
    await expect(import('../overlay/overlay.ts')).rejects.toThrow(/#app/)
  })
})

describe('main page', () => {
  it('shows the product name, the loading line and the bundled icon', async () => {
    await import('../main/main.ts')
    const screen = document.querySelector('#app .boot-screen')!
    expect(screen.querySelector('h1')?.textContent).toBe('Quellix')
    expect(screen.querySelector('[role="status"]')?.textContent).toBe('Загрузка…')
    expect(screen.querySelector('img')?.getAttribute('src')).toMatch(/quellix-app-icon\.png$/)
  })
})
