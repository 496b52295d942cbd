// Tells the overlay host where this page draws. A screen without a compositor shows a transparent window's
// empty pixels as black, so there the host cuts the window to these rectangles and the game stays visible
// around them; with a compositor it shows the whole window and this report changes nothing.

/** The pieces that draw over the game: cards, build strip, gauge, map-reaction alert, minimap markers. */
export const DRAWN_SELECTOR = [
  '.meta-build-strip',
  '.advice-card',
  '.match-advantage',
  '.map-reaction-alert',
  '.map-reaction-marker',
  '.enemy-last-seen-marker',
].join(', ')

/** Pieces of the advice stack, which fades under the pointer to let the game show through. */
const STACK_PIECES = new Set(['meta-build-strip', 'advice-card'])

interface Box {
  left: number
  top: number
  width: number
  height: number
}

/**
 * x, y, width and height of each box in turn, in physical pixels, clipped to the window; boxes that draw
 * nothing inside it are left out. The host refuses a rectangle that starts outside the window.
 */
export function drawnRegionsPayload(
  boxes: Box[],
  devicePixelRatio: number | undefined,
  viewport: { width: number; height: number },
): number[] {
  const ratio = devicePixelRatio || 1
  const regions: number[] = []
  for (const box of boxes) {
    const left = Math.max(0, box.left)
    const top = Math.max(0, box.top)
    const width = Math.min(viewport.width, box.left + box.width) - left
    const height = Math.min(viewport.height, box.top + box.height) - top
    if (!(width > 0 && height > 0)) continue
    regions.push(left * ratio, top * ratio, width * ratio, height * ratio)
  }
  return regions
}

export interface DrawnRegionsOptions {
  /** The stack is faded under the pointer: the game shows through it, so it is left out. */
  adviceHovered: () => boolean
  report: (regions: number[]) => Promise<void>
}

export function createDrawnRegions(options: DrawnRegionsOptions) {
  let timer: ReturnType<typeof setTimeout> | undefined
  let mutations: MutationObserver | undefined
  let lastSent = ''

  function measure(): number[] {
    const hovered = options.adviceHovered()
    const boxes: Box[] = []
    for (const element of document.querySelectorAll(DRAWN_SELECTOR)) {
      if (hovered && [...element.classList].some((name) => STACK_PIECES.has(name))) continue
      boxes.push(element.getBoundingClientRect())
    }
    return drawnRegionsPayload(boxes, window.devicePixelRatio, {
      width: window.innerWidth,
      height: window.innerHeight,
    })
  }

  /** One measurement per burst of changes; sent only when the rectangles changed. */
  function schedule(): void {
    if (timer !== undefined) return
    timer = setTimeout(() => {
      timer = undefined
      const regions = measure()
      const text = JSON.stringify(regions)
      if (text === lastSent) return
      lastSent = text
      options.report(regions).catch(() => {
        lastSent = ''
      })
    }, 0)
  }

  /**
   * Follows the page from now on: pieces coming and going, their classes and styles (positions, hover),
   * texts, the ends of transitions and animations that move them, and the window's size.
   */
  function start(root: Node): void {
    stop()
    if (typeof MutationObserver === 'function') {
      mutations = new MutationObserver(() => schedule())
      mutations.observe(root, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
        attributeFilter: ['class', 'style'],
      })
    }
    for (const name of ['resize', 'transitionend', 'animationend']) window.addEventListener(name, schedule)
    schedule()
  }

  function stop(): void {
    mutations?.disconnect()
    mutations = undefined
    for (const name of ['resize', 'transitionend', 'animationend']) window.removeEventListener(name, schedule)
    clearTimeout(timer)
    timer = undefined
  }

  return { schedule, start, stop }
}
