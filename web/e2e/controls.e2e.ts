// The shared controls in Chromium, on the test-only gallery page.
import { describe, expect, it } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { browserSuite, stillUnder } from './harness'

const suite = browserSuite()

async function gallery(
  options: { clock?: boolean; reducedMotion?: boolean } = {},
): Promise<[BrowserContext, Page]> {
  const context = await suite.browser.newContext({
    viewport: { width: 1180, height: 760 },
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
  })
  const page = await context.newPage()
  if (options.clock) await page.clock.install()
  await page.goto(`${suite.server.origin}/test-pages/gallery.html`)
  await page.waitForSelector('#button-default')
  // From here on the page's time moves only when the test moves it.
  if (options.clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000)
  return [context, page]
}

const style = (page: Page, selector: string, property: string) =>
  page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p), property)

describe('shared controls', () => {
  it("a caller's class wins over the control's own, and icons in a Button draw at 16 px", async () => {
    const [context, page] = await gallery()
    try {
      expect(await style(page, '#button-custom', 'height')).toBe('56px')
      expect(await style(page, '#button-custom', 'background-color')).toBe('rgb(200, 30, 40)')
      expect(await style(page, '#button-default', 'height')).toBe('40px')
      expect(await style(page, '#button-sm', 'height')).toBe('32px')
      const box = async (selector: string) =>
        page.$eval(selector, (el) => [el.getBoundingClientRect().width, el.getBoundingClientRect().height])
      expect(await box('#icon-in-button')).toEqual([16, 16])
      expect(await box('#icon-alone')).toEqual([24, 24])
      expect(await box('#button-icon')).toEqual([36, 36])
      if (process.env.QUELLIX_E2E_OUT)
        await page.screenshot({ path: `${process.env.QUELLIX_E2E_OUT}/gallery.png` })
    } finally {
      await context.close()
    }
  })

  it('a disabled Button takes no pointer', async () => {
    const [context, page] = await gallery()
    try {
      expect(await style(page, '#button-disabled', 'pointer-events')).toBe('none')
      const hit = await page.$eval('#button-disabled', (el) => {
        const r = el.getBoundingClientRect()
        return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === el
      })
      expect(hit).toBe(false)
    } finally {
      await context.close()
    }
  })

  it('a tooltip opens at 700 ms, not 699, and at once within 300 ms of another closing', async () => {
    const [context, page] = await gallery({ clock: true })
    try {
      const tip = (text: string) => page.locator('[data-slot="tooltip-content"]', { hasText: text })
      await page.hover('#tip-a')
      await page.clock.runFor(699)
      expect(await tip('Первая подсказка').count()).toBe(0)
      await page.clock.runFor(1)
      await tip('Первая подсказка').waitFor()
      // Leaving one tooltip for another of the same group within 300 ms skips the delay.
      await page.clock.resume()
      const b = (await page.locator('#tip-b').boundingBox())!
      for (let step = 1; step <= 4; step++) await page.mouse.move(b.x + 2 * step, b.y + 2 * step)
      // A tooltip that skipped its delay reads "instant-open"; a delayed one would read "delayed-open".
      await tip('Вторая подсказка').waitFor({ timeout: 5000 })
      expect(await tip('Вторая подсказка').getAttribute('data-state')).toBe('instant-open')
    } finally {
      await context.close()
    }
  })

  it('Escape closes a Dialog and reports false', async () => {
    const [context, page] = await gallery()
    try {
      await page.click('#dialog-open')
      await page.waitForSelector('#dialog')
      expect(await page.locator('#dialog [data-slot="dialog-close"]').textContent()).toContain('Закрыть')
      await page.keyboard.press('Escape')
      await page.waitForSelector('#dialog', { state: 'detached' })
      expect(await page.locator('#dialog-reports').textContent()).toBe('true,false')
    } finally {
      await context.close()
    }
  })

  it('a tooltip sits 4 px above its trigger, centred, and below it at the top edge of the window', async () => {
    const [context, page] = await gallery()
    try {
      const rect = (selector: string) =>
        page.$eval(selector, (el) => {
          const r = el.getBoundingClientRect()
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }
        })
      await page.focus('#tip-a')
      await page.waitForSelector('#tip-a-content[data-state="instant-open"]')
      await stillUnder(page, '#tip-a-content') // the opening animation scales the box
      const trigger = await rect('#tip-a')
      const tip = await rect('#tip-a-content')
      expect(tip.bottom).toBeCloseTo(trigger.top - 4, 0)
      expect((tip.left + tip.right) / 2).toBeCloseTo((trigger.left + trigger.right) / 2, 0)
      expect(await page.getAttribute('#tip-a-content', 'data-side')).toBe('top')
      expect(await page.getAttribute('#tip-a', 'aria-describedby')).toBe('tip-a-content')
      // The same trigger moved to the window's top right corner: no room above, none to the right.
      await page.$eval('#tip-a', (el) => {
        Object.assign((el as HTMLElement).style, { position: 'fixed', top: '0', right: '0' })
      })
      await page.evaluate(() => window.dispatchEvent(new Event('resize')))
      await expect.poll(() => page.getAttribute('#tip-a-content', 'data-side')).toBe('bottom')
      await stillUnder(page, '#tip-a-content')
      const corner = await rect('#tip-a-content')
      expect(corner.top).toBeCloseTo((await rect('#tip-a')).bottom + 4, 0)
      expect(corner.right).toBeLessThanOrEqual(1180)
    } finally {
      await context.close()
    }
  })

  it('a dialog keeps Tab inside and gives the focus back to its opener when it closes', async () => {
    const [context, page] = await gallery()
    try {
      await page.focus('#dialog-open')
      await page.keyboard.press('Enter')
      await page.waitForSelector('#dialog')
      const focused = () =>
        page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute('data-slot'))
      expect(await focused()).toBe('dialog-cancel')
      await page.keyboard.press('Tab')
      expect(await focused()).toBe('dialog-leave')
      // Keyboard focus on a trigger inside the dialog opens its tooltip above the dialog at once.
      await page.waitForSelector('#tip-leave-content[data-state="instant-open"]')
      await stillUnder(page)
      if (process.env.QUELLIX_E2E_OUT)
        await page.screenshot({ path: `${process.env.QUELLIX_E2E_OUT}/gallery-dialog-tooltip.png` })
      await page.keyboard.press('Tab')
      expect(await focused()).toBe('dialog-close')
      await page.keyboard.press('Tab')
      expect(await focused()).toBe('dialog-cancel')
      await page.keyboard.press('Shift+Tab')
      expect(await focused()).toBe('dialog-close')
      // A press outside the box asks to close; the gallery's owner agrees.
      await page.mouse.click(5, 5)
      await page.waitForSelector('#dialog', { state: 'detached' })
      expect(await page.locator('#dialog-reports').textContent()).toBe('true,false')
      expect(await focused()).toBe('dialog-open')
    } finally {
      await context.close()
    }
  })

  it('reduced motion makes every animation and transition last 0.01 ms', async () => {
    const [context, page] = await gallery({ reducedMotion: true })
    try {
      await page.click('#dialog-open')
      await page.waitForSelector('#dialog')
      expect(await style(page, '#dialog', 'animation-duration')).toBe('1e-05s')
      expect(await style(page, '#button-default', 'transition-duration')).toBe('1e-05s')
      expect(await style(page, '#switch', 'transition-duration')).toBe('1e-05s')
    } finally {
      await context.close()
    }
  })
})
