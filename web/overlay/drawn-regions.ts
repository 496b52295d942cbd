// Tells the overlay host where this page draws. A screen without a compositor shows a transparent window's
// empty pixels as black, so there the host cuts the window to these rectangles and the game stays visible
// around them; with a compositor it shows the whole window and this report changes nothing.
import { cssTimesMs } from '../shared/css-time'
import { windowPixelRatio } from './window-pixels'

/** The pieces that draw over the game: cards, build strip, gauge, map-reaction alert, minimap markers. */
export const DRAWN_SELECTOR = [
  '.meta-build-strip',
  '.advice-card',
  '.match-advantage',
  '.map-reaction-alert',
  '.map-reaction-marker',
  '.enemy-last-seen-marker',
].join(', ')

/**
 * An enemy's marker whose portrait failed draws only its small fallback icon: that is what is drawn. Measured
 * whole, its empty corners would never show as painted and the marker would not be seen at all.
 */
const DRAWN_FALLBACK = ':scope > .enemy-last-seen-fallback'

/** Pieces of the advice stack, which fades under the pointer to let the game show through. */
const STACK_PIECES = new Set(['meta-build-strip', 'advice-card'])

/** Below this a piece draws next to nothing: one still at the start of its fade-in is left out until it ends. */
const SEEN_OPACITY = 0.05

/** The opacity a piece is drawn with: its own times its ancestors'. */
export function effectiveOpacity(element: Element): number {
  let opacity = 1
  for (let at: Element | null = element; at !== null && opacity > 0; at = at.parentElement) {
    const own = Number.parseFloat(getComputedStyle(at).opacity)
    if (Number.isFinite(own)) opacity *= own
  }
  return opacity
}

/** The entries of a computed list ("opacity, transform"). */
function entries(list: string): string[] {
  return list.split(',').map((entry) => entry.trim())
}

/** Entry `index` of a computed list; a shorter list repeats, as CSS repeats it. */
function listEntry(list: string, index: number): string | undefined {
  const all = entries(list)
  return all[index % all.length]
}

/** Entry `index` of a computed time list, in seconds. */
function secondsAt(list: string, index: number): number {
  const all = cssTimesMs(list)
  return (all[index % all.length] ?? 0) / 1000
}

type MotionEvent = TransitionEvent | AnimationEvent

const isTransition = (event: MotionEvent): event is TransitionEvent => event.type.startsWith('transition')

/**
 * The seconds a motion that has just started still runs, read from its element's style: the transition of
 * `event.propertyName`, or the animation `event.animationName`. Infinite for an endless animation; 0 where
 * the style no longer names it.
 */
function secondsLeft(target: Element, event: MotionEvent): number {
  const style = getComputedStyle(target, event.pseudoElement || null)
  const elapsed = Number.isFinite(event.elapsedTime) ? event.elapsedTime : 0
  if (isTransition(event)) {
    const names = entries(style.transitionProperty)
    let index = names.length - 1
    while (index >= 0 && names[index] !== event.propertyName && names[index] !== 'all') index -= 1
    if (index < 0) return 0
    const delay = Math.max(0, secondsAt(style.transitionDelay, index))
    return delay + secondsAt(style.transitionDuration, index) - elapsed
  }
  const index = entries(style.animationName).lastIndexOf(event.animationName)
  if (index < 0) return 0
  const count = listEntry(style.animationIterationCount, index) ?? '1'
  if (count === 'infinite') return Number.POSITIVE_INFINITY
  const iterations = Number.parseFloat(count)
  return secondsAt(style.animationDuration, index) * (Number.isFinite(iterations) ? iterations : 1) - elapsed
}

const MOTION_STARTS = ['transitionrun', 'animationstart']
const MOTION_ENDS = ['transitionend', 'transitioncancel', 'animationend', 'animationcancel']

/** Past its computed end a motion no longer counts, should its end event never come. */
const MOTION_END_SLACK_MS = 500

/**
 * The finite transitions and animations running now, followed by their events: each counts from its run or
 * start event until its end or cancel event, or its computed end, whichever comes first. Endless ones (the
 * markers' pulse) never count. One that started before we listened counts not at all.
 */
function createMotions() {
  const running = new Map<Element, Map<string, number>>()
  const key = (event: MotionEvent) =>
    `${isTransition(event) ? event.propertyName : `@${event.animationName}`}${event.pseudoElement ?? ''}`

  function began(event: MotionEvent): void {
    const target = event.target
    if (!(target instanceof Element)) return
    const left = secondsLeft(target, event)
    if (!(left > 0) || left === Number.POSITIVE_INFINITY) return
    let motions = running.get(target)
    if (motions === undefined) running.set(target, (motions = new Map()))
    motions.set(key(event), performance.now() + left * 1000 + MOTION_END_SLACK_MS)
  }

  function ended(event: MotionEvent): void {
    const target = event.target
    if (!(target instanceof Element)) return
    const motions = running.get(target)
    motions?.delete(key(event))
    if (motions?.size === 0) running.delete(target)
  }

  /** Forgets what ran on elements no longer in the page (removed mid-fade, whose events go nowhere). */
  function prune(): void {
    for (const element of running.keys()) {
      if (!element.isConnected) running.delete(element)
    }
  }

  /** When the last motion of `element` and its ancestors ends; undefined when none runs. */
  function endOf(element: Element): number | undefined {
    const now = performance.now()
    let end: number | undefined
    for (let at: Element | null = element; at !== null; at = at.parentElement) {
      const motions = running.get(at)
      if (motions === undefined) continue
      for (const [name, until] of motions) {
        if (until <= now) motions.delete(name)
        else end = Math.max(end ?? until, until)
      }
      if (motions.size === 0) running.delete(at)
    }
    return end
  }

  return { began, ended, prune, endOf, clear: () => running.clear() }
}

interface Box {
  left: number
  top: number
  width: number
  height: number
}

/**
 * x, y, width and height of each box in turn, in the window's pixels (`pixelRatio` of them to a CSS pixel), clipped to the window; boxes that draw
 * nothing inside it are left out. The host refuses a rectangle that starts outside the window.
 */
export function drawnRegionsPayload(
  boxes: Box[],
  pixelRatio: number | undefined,
  viewport: { width: number; height: number },
): number[] {
  const ratio = pixelRatio || 1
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
  /** Runs a callback at the page's next frame (requestAnimationFrame). */
  nextFrame?: (callback: () => void) => void
}

/** Whether every rectangle of `regions` lies inside one of `shown`: the window then only loses area. */
export function withinRegions(regions: readonly number[], shown: readonly number[]): boolean {
  for (let i = 0; i < regions.length; i += 4) {
    const [x, y, w, h] = regions.slice(i, i + 4) as [number, number, number, number]
    let inside = false
    for (let j = 0; j < shown.length && !inside; j += 4) {
      const [sx, sy, sw, sh] = shown.slice(j, j + 4) as [number, number, number, number]
      inside = x >= sx && y >= sy && x + w <= sx + sw && y + h <= sy + sh
    }
    if (!inside) return false
  }
  return true
}

/**
 * The parts of `regions` that also lie in `painted`: a rectangle inside one of `painted` as it is, any other
 * cut to its overlaps with them.
 */
export function commonRegions(regions: readonly number[], painted: readonly number[]): number[] {
  const common: number[] = []
  for (let i = 0; i < regions.length; i += 4) {
    const rect = regions.slice(i, i + 4)
    if (withinRegions(rect, painted)) {
      common.push(...rect)
      continue
    }
    const [x, y, w, h] = rect as [number, number, number, number]
    for (let j = 0; j < painted.length; j += 4) {
      const [px, py, pw, ph] = painted.slice(j, j + 4) as [number, number, number, number]
      const left = Math.max(x, px)
      const top = Math.max(y, py)
      const right = Math.min(x + w, px + pw)
      const bottom = Math.min(y + h, py + ph)
      if (right > left && bottom > top) common.push(left, top, right - left, bottom - top)
    }
  }
  return common
}

export function createDrawnRegions(options: DrawnRegionsOptions) {
  const nextFrame = options.nextFrame ?? ((callback: () => void) => void requestAnimationFrame(callback))
  // A measurement is queued for the end of the current task, before the page renders its change: what only
  // takes area away then reaches the host ahead of the frame that stops drawing there.
  let queued = false
  let mutations: MutationObserver | undefined
  // Pieces also change size with nothing in the page changing: a font or an image that arrives.
  let resizes: ResizeObserver | undefined
  const sized = new Set<Element>()
  let lastSent = ''
  let shown: number[] = []
  // A report waits for the frames that paint what it uncovers; changes meanwhile are measured after it.
  let waiting = false
  let changedWhileWaiting = false
  // Moved on by a stop, so that a report still waiting for its frames is dropped.
  let epoch = 0
  const motions = createMotions()
  // Measures again when the motion that keeps a piece out should have ended, should its end event not come.
  let motionTimer: ReturnType<typeof setTimeout> | undefined

  function measure(): number[] {
    const hovered = options.adviceHovered()
    const ratio = windowPixelRatio(window)
    const viewport = { width: window.innerWidth, height: window.innerHeight }
    const boxes: Box[] = []
    const pieces = [...document.querySelectorAll(DRAWN_SELECTOR)]
    followSizes(pieces)
    motions.prune()
    let heldUntil: number | undefined
    for (const element of pieces) {
      if (hovered && [...element.classList].some((name) => STACK_PIECES.has(name))) continue
      const opacity = effectiveOpacity(element)
      if (opacity < SEEN_OPACITY) continue
      const box = (element.querySelector(DRAWN_FALLBACK) ?? element).getBoundingClientRect()
      // A new piece still fading in is drawn dark over black; it comes in once its motion ends.
      const motionEnd = opacity < 1 ? motions.endOf(element) : undefined
      if (motionEnd !== undefined && !withinRegions(drawnRegionsPayload([box], ratio, viewport), shown)) {
        heldUntil = Math.min(heldUntil ?? motionEnd, motionEnd)
        continue
      }
      boxes.push(box)
    }
    clearTimeout(motionTimer)
    motionTimer = undefined
    if (heldUntil !== undefined)
      motionTimer = setTimeout(schedule, Math.max(0, heldUntil - performance.now()))
    return drawnRegionsPayload(boxes, ratio, viewport)
  }

  /** Watches the size of the pieces there are now; a piece watched anew reports once, then only changes. */
  function followSizes(pieces: Element[]): void {
    if (resizes === undefined) return
    const now = new Set(pieces)
    for (const element of sized) {
      if (!now.has(element)) {
        resizes.unobserve(element)
        sized.delete(element)
      }
    }
    for (const element of now) {
      if (!sized.has(element)) {
        resizes.observe(element)
        sized.add(element)
      }
    }
  }

  function send(regions: number[], text: string): void {
    lastSent = text
    shown = regions
    options.report(regions).catch(() => {
      lastSent = ''
    })
  }

  /**
   * One measurement per burst of changes; sent only when the rectangles changed. A report that only takes
   * area away goes at once. One that uncovers more waits two frames, until the page has painted what was
   * measured: the window's pixels there are unpainted before that, black on a screen without a compositor;
   * of it goes what the page still draws then.
   */
  function schedule(): void {
    if (waiting) {
      changedWhileWaiting = true
      return
    }
    if (queued) return
    queued = true
    const queuedIn = epoch
    queueMicrotask(() => {
      if (queuedIn !== epoch) return
      queued = false
      const regions = measure()
      const text = JSON.stringify(regions)
      if (text === lastSent) return
      if (lastSent !== '' && withinRegions(regions, shown)) {
        send(regions, text)
        return
      }
      waiting = true
      const started = epoch
      nextFrame(() =>
        nextFrame(() => {
          if (started !== epoch) return
          waiting = false
          // The page may have moved on while the measured layout was painted: the window then shows one
          // frame or the other, so only what both draw goes now, and the rest once it is painted in turn.
          const now = measure()
          const sure = commonRegions(now, regions)
          const sureText = JSON.stringify(sure)
          if (sureText !== lastSent) send(sure, sureText)
          if (changedWhileWaiting || sureText !== JSON.stringify(now)) {
            changedWhileWaiting = false
            schedule()
          }
        }),
      )
    })
  }

  function motionBegan(event: Event): void {
    motions.began(event as MotionEvent)
    schedule()
  }

  function motionEnded(event: Event): void {
    motions.ended(event as MotionEvent)
    schedule()
  }

  /**
   * Follows the page from now on: pieces coming and going, their classes and styles (positions, hover),
   * texts, their sizes, the transitions and animations that move them, and the window's size.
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
    if (typeof ResizeObserver === 'function') resizes = new ResizeObserver(() => schedule())
    window.addEventListener('resize', schedule)
    // Captured at the window, so every element's motion is seen whatever stops it on its way up.
    for (const name of MOTION_STARTS) window.addEventListener(name, motionBegan, true)
    for (const name of MOTION_ENDS) window.addEventListener(name, motionEnded, true)
    schedule()
  }

  function stop(): void {
    mutations?.disconnect()
    mutations = undefined
    resizes?.disconnect()
    resizes = undefined
    sized.clear()
    window.removeEventListener('resize', schedule)
    for (const name of MOTION_STARTS) window.removeEventListener(name, motionBegan, true)
    for (const name of MOTION_ENDS) window.removeEventListener(name, motionEnded, true)
    motions.clear()
    clearTimeout(motionTimer)
    motionTimer = undefined
    queued = false
    epoch += 1
    waiting = false
    changedWhileWaiting = false
  }

  return { schedule, start, stop }
}
