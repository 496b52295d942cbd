// Keeps the overlay host's copy of the advice stack's rectangle current: the content window lets the
// pointer through, so the host tests the cursor against this rectangle and tells the page about hovering.
import type { AdviceBoundsPayload } from '../shared/native-bridge'
import { windowPixelRatio } from './window-pixels'

export const ADVICE_STACK_ID = 'overlay-advice-stack'

export const INVISIBLE_BOUNDS: Readonly<AdviceBoundsPayload> = Object.freeze({
  x: 0,
  y: 0,
  width: 0,
  height: 0,
  visible: false,
})

interface Box {
  left: number
  top: number
  width: number
  height: number
}

/**
 * The stack's drawn rectangle in the window's physical pixels (`pixelRatio` of them to a CSS pixel), clipped
 * to the window: the host refuses a rectangle that starts left of or above the window and would go on
 * testing the old one.
 */
export function adviceBoundsPayload(
  rect: Box | undefined,
  collapsed: boolean,
  pixelRatio: number | undefined,
  viewport: { width: number; height: number },
): AdviceBoundsPayload {
  if (rect === undefined || collapsed) return { ...INVISIBLE_BOUNDS }
  const left = Math.max(0, rect.left)
  const top = Math.max(0, rect.top)
  const width = Math.min(viewport.width, rect.left + rect.width) - left
  const height = Math.min(viewport.height, rect.top + rect.height) - top
  if (!(width > 0 && height > 0)) return { ...INVISIBLE_BOUNDS }
  const ratio = pixelRatio || 1
  return { x: left * ratio, y: top * ratio, width: width * ratio, height: height * ratio, visible: true }
}

/** Left and top edges belong to the box, right and bottom edges do not. */
export function pointInBox(box: Box, x: number, y: number): boolean {
  return x >= box.left && x < box.left + box.width && y >= box.top && y < box.top + box.height
}

export interface AdviceBoundsOptions {
  collapsed: () => boolean
  report: (bounds: AdviceBoundsPayload) => void
}

export function createAdviceBounds(options: AdviceBoundsOptions) {
  let timer: ReturnType<typeof setTimeout> | undefined
  let observer: ResizeObserver | undefined
  const stack = () => document.getElementById(ADVICE_STACK_ID) ?? undefined

  /** One report per burst of requests, measured once the page has been laid out. */
  function scheduleAdviceBoundsReport(): void {
    if (timer !== undefined) return
    timer = setTimeout(() => {
      timer = undefined
      options.report(
        adviceBoundsPayload(stack()?.getBoundingClientRect(), options.collapsed(), windowPixelRatio(window), {
          width: window.innerWidth,
          height: window.innerHeight,
        }),
      )
    }, 0)
  }

  /** Watches the stack element that exists now (a collapse and expand make a new one). */
  function observeAdviceStack(): void {
    observer?.disconnect()
    observer = undefined
    const element = stack()
    if (element !== undefined && typeof ResizeObserver === 'function') {
      observer = new ResizeObserver(() => scheduleAdviceBoundsReport())
      observer.observe(element)
    }
    scheduleAdviceBoundsReport()
  }

  /** Outside the shell, where the page sees the pointer itself. */
  function pointerHoverTest(event: { clientX: number; clientY: number }): boolean {
    const element = stack()
    return element !== undefined && pointInBox(element.getBoundingClientRect(), event.clientX, event.clientY)
  }

  function stop(): void {
    observer?.disconnect()
    observer = undefined
    clearTimeout(timer)
    timer = undefined
  }

  return { scheduleAdviceBoundsReport, observeAdviceStack, pointerHoverTest, stop }
}
