import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { commonRegions, createDrawnRegions, drawnRegionsPayload } from '../overlay/drawn-regions'
import { windowPixelRatio } from '../overlay/window-pixels'

/** A 1920×1080 page at scale 1 whose frames come when the test paints them; what it reports is kept in `sent`. */
function framedRegions() {
  vi.useFakeTimers()
  vi.stubGlobal('devicePixelRatio', 1)
  vi.stubGlobal('innerWidth', 1920)
  vi.stubGlobal('innerHeight', 1080)
  document.body.innerHTML = '<main></main>'
  const frames: Array<() => void> = []
  const paintFrame = () => frames.splice(0).forEach((callback) => callback())
  const sent: number[][] = []
  const regions = createDrawnRegions({
    adviceHovered: () => false,
    report: (r) => (sent.push(r), Promise.resolve()),
    nextFrame: (callback) => frames.push(callback),
  })
  return { frames, paintFrame, sent, regions }
}

describe('drawnRegionsPayload', () => {
  const screen = { width: 1920, height: 1080 }

  it.each([
    ['scaled to physical pixels', [{ left: 10, top: 20, width: 100, height: 50 }], 1.5, [15, 30, 150, 75]],
    [
      'a missing ratio counts as 1',
      [{ left: 10, top: 20, width: 100, height: 50 }],
      undefined,
      [10, 20, 100, 50],
    ],
    [
      'clipped at every edge of the window',
      [
        { left: -11, top: 1000, width: 22, height: 200 },
        { left: 1900, top: -5, width: 40, height: 10 },
      ],
      1,
      [0, 1000, 11, 80, 1900, 0, 20, 5],
    ],
    [
      'boxes that draw nothing inside the window are left out',
      [
        { left: -400, top: 24, width: 360, height: 212 },
        { left: 5, top: 5, width: 0, height: 10 },
        { left: 2000, top: 5, width: 10, height: 10 },
      ],
      1,
      [],
    ],
  ])('%s', (_why, boxes, ratio, regions) => {
    expect(drawnRegionsPayload(boxes, ratio, screen)).toEqual(regions)
  })
})

describe('createDrawnRegions', () => {
  let hovered = false
  let sent: number[][] = []
  let failNext = false
  const report = (regions: number[]) => {
    sent.push(regions)
    if (failNext) {
      failNext = false
      return Promise.reject(new Error('refused'))
    }
    return Promise.resolve()
  }
  // happy-dom lays nothing out: each piece gets the box it is given.
  const piece = (classes: string, box: { left: number; top: number; width: number; height: number }) => {
    const element = document.createElement('div')
    element.className = classes
    element.getBoundingClientRect = () => ({ ...box, x: box.left, y: box.top }) as DOMRect
    return element
  }
  // The page's observers, its queued measurement, then the frames a report may wait for.
  const flush = async () => {
    await vi.runAllTimersAsync()
    await vi.runAllTimersAsync()
  }

  beforeEach(() => {
    vi.useFakeTimers()
    vi.stubGlobal('devicePixelRatio', 1)
    vi.stubGlobal('innerWidth', 1920)
    vi.stubGlobal('innerHeight', 1080)
    hovered = false
    sent = []
    document.body.innerHTML =
      '<main class="overlay-window"><section id="overlay-advice-stack"></section></main>'
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('reports the drawn pieces, follows them as they come, go and fade, and sends only changes', async () => {
    const stack = document.getElementById('overlay-advice-stack')!
    const main = document.querySelector('main')!
    stack.append(piece('advice-card macro-card', { left: 1160, top: 24, width: 360, height: 64 }))
    const gauge = piece('match-advantage match-advantage-gauge', {
      left: 1549,
      top: 108,
      width: 14,
      height: 144,
    })
    main.append(gauge)
    // Laid out but drawing nothing itself: never reported.
    main.append(piece('map-reaction-minimap-layer', { left: 0, top: 870, width: 210, height: 210 }))
    const regions = createDrawnRegions({ adviceHovered: () => hovered, report })
    regions.start(document.body)
    await flush()
    expect(sent).toEqual([[1160, 24, 360, 64, 1549, 108, 14, 144]])

    // Two markers arrive: one report for the burst.
    const marker = piece('map-reaction-marker severity-warning', {
      left: 94,
      top: 964,
      width: 22,
      height: 22,
    })
    main.append(marker)
    main.append(piece('enemy-last-seen-marker', { left: 100, top: 970, width: 24, height: 24 }))
    await flush()
    expect(sent).toHaveLength(2)
    expect(sent.at(-1)).toEqual([1160, 24, 360, 64, 1549, 108, 14, 144, 94, 964, 22, 22, 100, 970, 24, 24])

    // An enemy's portrait that failed leaves its fallback icon: only the icon is drawn.
    const enemy = main.querySelector('.enemy-last-seen-marker')!
    const fallback = piece('overlay-icon enemy-last-seen-fallback', {
      left: 106,
      top: 976,
      width: 12,
      height: 12,
    })
    enemy.append(fallback)
    await flush()
    expect(sent.at(-1)).toEqual([1160, 24, 360, 64, 1549, 108, 14, 144, 94, 964, 22, 22, 106, 976, 12, 12])
    fallback.remove()
    await flush()
    expect(sent).toHaveLength(4)

    // Under the pointer the stack fades: its pieces are left out; the gauge and the markers stay.
    hovered = true
    stack.classList.add('cursor-over-advice')
    await flush()
    expect(sent.at(-1)).toEqual([1549, 108, 14, 144, 94, 964, 22, 22, 100, 970, 24, 24])

    // A change that moves nothing sends nothing.
    stack.setAttribute('style', '--overlay-scale: 1')
    await flush()
    expect(sent).toHaveLength(5)

    // A refused report is sent again with the next change of the page, even with the same rectangles.
    failNext = true
    marker.remove()
    await flush()
    expect(sent).toHaveLength(6)
    main.setAttribute('class', 'overlay-window minimap-left')
    await flush()
    expect(sent).toHaveLength(7)
    expect(sent.at(-1)).toEqual(sent.at(-2))

    // A piece that a transition moved, without any change to the page, is measured at the transition's end.
    gauge.getBoundingClientRect = () => ({ left: 1549, top: 120, width: 14, height: 144 }) as DOMRect
    window.dispatchEvent(new Event('transitionend'))
    await flush()
    expect(sent.at(-1)).toEqual([1549, 120, 14, 144, 100, 970, 24, 24])

    // Stopped: nothing more is sent.
    regions.stop()
    gauge.remove()
    window.dispatchEvent(new Event('transitionend'))
    await flush()
    expect(sent).toHaveLength(8)
  })
})

describe('createDrawnRegions and the frames', () => {
  it('what uncovers more is sent once two frames have painted it; what only takes away goes at once', async () => {
    const { frames, paintFrame, sent, regions } = framedRegions()
    const card = document.createElement('div')
    card.className = 'advice-card'
    let box = { left: 100, top: 20, width: 300, height: 200 }
    card.getBoundingClientRect = () => ({ ...box }) as DOMRect
    document.querySelector('main')!.append(card)
    try {
      regions.start(document.body)
      await vi.runOnlyPendingTimersAsync()
      expect(sent).toEqual([])
      // A change while the first report waits is measured after it.
      box = { left: 100, top: 20, width: 300, height: 240 }
      card.style.height = '240px'
      await vi.runOnlyPendingTimersAsync()
      paintFrame()
      expect(sent).toEqual([])
      paintFrame()
      expect(sent).toEqual([[100, 20, 300, 200]])
      await vi.runOnlyPendingTimersAsync()
      paintFrame()
      paintFrame()
      expect(sent.at(-1)).toEqual([100, 20, 300, 240])

      box = { left: 100, top: 20, width: 300, height: 60 }
      card.style.height = '60px'
      await vi.runOnlyPendingTimersAsync()
      expect(sent.at(-1)).toEqual([100, 20, 300, 60])
      expect(frames).toEqual([])

      // Stopped while a report waits for its frames: it never goes.
      box = { left: 100, top: 20, width: 300, height: 300 }
      card.style.height = '300px'
      await vi.runOnlyPendingTimersAsync()
      regions.stop()
      paintFrame()
      paintFrame()
      expect(sent).toHaveLength(3)
    } finally {
      regions.stop()
      vi.useRealTimers()
      vi.unstubAllGlobals()
    }
  })
})

describe('commonRegions', () => {
  const painted = [100, 20, 300, 400, 500, 20, 50, 50]
  it.each([
    ['the same rectangles stay as they are', painted, painted],
    ['a rectangle inside one painted stays whole', [120, 40, 100, 60], [120, 40, 100, 60]],
    ['one reaching past the painted area is cut to it', [100, 300, 300, 200], [100, 300, 300, 120]],
    [
      'one across two painted rectangles keeps both overlaps',
      [380, 30, 140, 10],
      [380, 30, 20, 10, 500, 30, 20, 10],
    ],
    ['one outside every painted rectangle goes', [100, 500, 300, 60], []],
  ])('%s', (_why, regions, common) => {
    expect(commonRegions(regions, painted)).toEqual(common)
  })
})

describe('a layout that moves on while its report waits for its frames', () => {
  it('sends only what both layouts draw, and the rest once it is painted in turn', async () => {
    const { paintFrame, sent, regions } = framedRegions()
    const main = document.querySelector('main')!
    // A first layout stretches the card; the next one gives it its size and a second card below.
    const card = document.createElement('div')
    card.className = 'advice-card'
    let box = { left: 100, top: 20, width: 300, height: 400 }
    card.getBoundingClientRect = () => ({ ...box }) as DOMRect
    main.append(card)
    try {
      regions.start(document.body)
      await vi.runOnlyPendingTimersAsync()
      paintFrame()
      box = { left: 100, top: 20, width: 300, height: 60 }
      const second = document.createElement('div')
      second.className = 'advice-card'
      second.getBoundingClientRect = () => ({ left: 100, top: 500, width: 300, height: 60 }) as DOMRect
      main.append(second)
      paintFrame()
      expect(sent).toEqual([[100, 20, 300, 60]])
      await vi.runOnlyPendingTimersAsync()
      paintFrame()
      paintFrame()
      expect(sent.at(-1)).toEqual([100, 20, 300, 60, 100, 500, 300, 60])
    } finally {
      regions.stop()
      vi.useRealTimers()
      vi.unstubAllGlobals()
    }
  })
})

describe('pieces at the start of a fade-in', () => {
  it('are left out while they draw next to nothing and measured once their transition ends', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('innerWidth', 1920)
    vi.stubGlobal('innerHeight', 1080)
    document.body.innerHTML = '<main><div class="micro-list-enter-from" style="opacity: 0"></div></main>'
    const sent: number[][] = []
    const regions = createDrawnRegions({
      adviceHovered: () => false,
      report: (r) => (sent.push(r), Promise.resolve()),
      nextFrame: (callback) => void setTimeout(callback, 0),
    })
    const entering = document.querySelector('main > div')!
    const card = document.createElement('div')
    card.className = 'advice-card'
    card.getBoundingClientRect = () => ({ left: 10, top: 20, width: 300, height: 60 }) as DOMRect
    entering.append(card)
    const faded = document.createElement('div')
    faded.className = 'map-reaction-marker'
    faded.style.opacity = '0.3'
    faded.getBoundingClientRect = () => ({ left: 5, top: 900, width: 22, height: 22 }) as DOMRect
    document.querySelector('main')!.append(faded)
    try {
      regions.start(document.body)
      await vi.runAllTimersAsync()
      expect(sent).toEqual([[5, 900, 22, 22]])
      ;(entering as HTMLElement).style.opacity = '1'
      window.dispatchEvent(new Event('transitionend'))
      await vi.runAllTimersAsync()
      expect(sent.at(-1)).toEqual([10, 20, 300, 60, 5, 900, 22, 22])
    } finally {
      regions.stop()
      vi.useRealTimers()
      vi.unstubAllGlobals()
    }
  })
})

describe('pieces in motion', () => {
  // What the browser dispatches when a motion runs and ends; happy-dom runs none itself.
  const motion = (target: Element, type: string, detail: { propertyName?: string; animationName?: string }) =>
    target.dispatchEvent(
      Object.assign(new Event(type, { bubbles: true }), { elapsedTime: 0, pseudoElement: '', ...detail }),
    )
  const fade = { propertyName: 'opacity' }
  const card = [10, 20, 300, 60]
  const gauge = [1549, 108, 14, 144]

  /** A card inside a part-transparent wrapper that fades for `timing` (its computed transition), and a gauge. */
  function page(timing = 'transition-property: opacity, transform; transition-duration: 160ms, 160ms') {
    vi.useFakeTimers()
    vi.stubGlobal('innerWidth', 1920)
    vi.stubGlobal('innerHeight', 1080)
    document.body.innerHTML = `<main><div class="micro-list-enter-active" style="opacity: 0.4; ${timing}"></div></main>`
    const entering = document.querySelector('main > div') as HTMLElement
    const add = (parent: Element, className: string, box: number[]) => {
      const element = document.createElement('div')
      element.className = className
      const [left, top, width, height] = box as [number, number, number, number]
      element.getBoundingClientRect = () => ({ left, top, width, height }) as DOMRect
      parent.append(element)
      return element
    }
    add(entering, 'advice-card', card)
    add(document.querySelector('main')!, 'match-advantage', gauge)
    const sent: number[][] = []
    const regions = createDrawnRegions({
      adviceHovered: () => false,
      report: (r) => (sent.push(r), Promise.resolve()),
      nextFrame: (callback) => void setTimeout(callback, 0),
    })
    return { entering, add, sent, regions, settle: () => vi.advanceTimersByTimeAsync(1) }
  }
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('a new one comes in once its fade ends or is cancelled; one already shown stays through a fade', async () => {
    for (const end of ['transitionend', 'transitioncancel']) {
      const { entering, sent, regions, settle } = page()
      try {
        regions.start(document.body)
        motion(entering, 'transitionrun', fade)
        motion(entering, 'transitionrun', { propertyName: 'transform' })
        await settle()
        expect(sent).toEqual([gauge])
        // The card draws only once every motion of it has ended.
        motion(entering, end, { propertyName: 'transform' })
        await settle()
        expect(sent).toEqual([gauge])
        entering.style.opacity = '1'
        motion(entering, end, fade)
        await settle()
        expect(sent.at(-1)).toEqual([...card, ...gauge])
        // Shown already: a fade that runs on it again leaves it in.
        entering.style.opacity = '0.5'
        motion(entering, 'transitionrun', fade)
        await settle()
        expect(sent.at(-1)).toEqual([...card, ...gauge])
      } finally {
        regions.stop()
      }
    }
  })

  it('an endless animation never holds a piece out; a finite one does until it ends', async () => {
    const { add, sent, regions, settle } = page()
    const layer = document.querySelector('main')!
    const marker = add(layer, 'map-reaction-marker', [5, 900, 22, 22])
    marker.setAttribute(
      'style',
      'opacity: 0.7; animation-name: map-reaction-arrival, pulse; animation-duration: 2.4s, 1.4s; animation-iteration-count: 1, infinite',
    )
    try {
      regions.start(document.body)
      motion(marker, 'animationstart', { animationName: 'pulse' })
      await settle()
      expect(sent.at(-1)).toEqual([...card, ...gauge, 5, 900, 22, 22])

      const arriving = add(layer, 'map-reaction-marker', [40, 900, 22, 22])
      arriving.setAttribute('style', marker.getAttribute('style')!)
      motion(arriving, 'animationstart', { animationName: 'pulse' })
      motion(arriving, 'animationstart', { animationName: 'map-reaction-arrival' })
      await settle()
      expect(sent.at(-1)).toEqual([...card, ...gauge, 5, 900, 22, 22])
      motion(arriving, 'animationcancel', { animationName: 'map-reaction-arrival' })
      await settle()
      expect(sent.at(-1)).toEqual([...card, ...gauge, 5, 900, 22, 22, 40, 900, 22, 22])
    } finally {
      regions.stop()
    }
  })

  it('holds a piece out no longer than its motion runs when the end event never comes', async () => {
    const { entering, sent, regions, settle } = page(
      'transition-property: all; transition-duration: 160ms; transition-delay: 40ms',
    )
    try {
      regions.start(document.body)
      motion(entering, 'transitionrun', fade)
      await settle()
      await vi.advanceTimersByTimeAsync(180)
      expect(sent).toEqual([gauge])
      // No event, no change to the page: the card comes in by itself.
      await vi.advanceTimersByTimeAsync(1000)
      expect(sent.at(-1)).toEqual([...card, ...gauge])
    } finally {
      regions.stop()
    }
  })

  it('forgets the motions of pieces taken out of the page and those heard before a stop', async () => {
    const { entering, sent, regions, settle } = page()
    const main = document.querySelector('main')!
    try {
      regions.start(document.body)
      motion(entering, 'transitionrun', fade)
      await settle()
      expect(sent).toEqual([gauge])
      // Removed mid-fade, its end event goes nowhere; back in the page it is not in motion.
      entering.remove()
      await settle()
      main.append(entering)
      await settle()
      expect(sent.at(-1)).toEqual([...gauge, ...card])
    } finally {
      regions.stop()
    }
    // A stop forgets what it heard: a restart does not wait for the end of a motion seen before.
    const again = page()
    try {
      again.regions.start(document.body)
      motion(again.entering, 'transitionrun', fade)
      await again.settle()
      again.regions.stop()
      again.regions.start(document.body)
      await again.settle()
      expect(again.sent.at(-1)).toEqual([...card, ...gauge])
    } finally {
      again.regions.stop()
    }
  })
})

describe('pieces that change size with nothing in the page changing', () => {
  it('are measured again when their size changes (a font or an image that arrives)', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('innerWidth', 1920)
    vi.stubGlobal('innerHeight', 1080)
    const watched = new Set<Element>()
    let notify = () => {}
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: () => void) {
          notify = callback
        }
        observe(element: Element) {
          watched.add(element)
        }
        unobserve(element: Element) {
          watched.delete(element)
        }
        disconnect() {
          watched.clear()
        }
      },
    )
    document.body.innerHTML = '<main></main>'
    let height = 364
    const card = document.createElement('div')
    card.className = 'advice-card'
    card.getBoundingClientRect = () => ({ left: 10, top: 20, width: 300, height }) as DOMRect
    document.querySelector('main')!.append(card)
    const sent: number[][] = []
    const regions = createDrawnRegions({
      adviceHovered: () => false,
      report: (r) => (sent.push(r), Promise.resolve()),
      nextFrame: (callback) => void setTimeout(callback, 0),
    })
    try {
      regions.start(document.body)
      await vi.runAllTimersAsync()
      expect(sent).toEqual([[10, 20, 300, 364]])
      expect([...watched]).toEqual([card])
      height = 52
      notify()
      await vi.runAllTimersAsync()
      expect(sent.at(-1)).toEqual([10, 20, 300, 52])
      card.remove()
      await vi.runAllTimersAsync()
      expect(watched.size).toBe(0)
    } finally {
      regions.stop()
      vi.useRealTimers()
      vi.unstubAllGlobals()
    }
  })
})

describe('windowPixelRatio', () => {
  // WebKitGTK under Xft.dpi: a 1600 px window, its viewport measured in CSS pixels as a float.
  const webkit = (dpi: number) => ({
    devicePixelRatio: 1,
    outerWidth: 1600,
    visualViewport: { width: Math.fround((1600 * 96) / dpi), scale: 1 },
  })
  it.each([
    ['WebKitGTK at 96 dpi', webkit(96), 1],
    ['WebKitGTK at 110 dpi', webkit(110), 110 / 96],
    ['WebKitGTK at 120 dpi', webkit(120), 1.25],
    ['WebKitGTK at 144 dpi', webkit(144), 1.5],
    ['WebKitGTK at 192 dpi', webkit(192), 2],
    [
      'a device ratio that already counts the scale',
      { devicePixelRatio: 1.5, outerWidth: 1280, visualViewport: { width: 1280 } },
      1.5,
    ],
    ['a window with no size yet', { devicePixelRatio: 1, outerWidth: 0, visualViewport: { width: 0 } }, 1],
    ['no visual viewport', { devicePixelRatio: 2, outerWidth: 800 }, 2],
    [
      'a pinch-zoomed viewport leaves the device ratio alone',
      { devicePixelRatio: 1, outerWidth: 800, visualViewport: { width: 400, scale: 2 } },
      1,
    ],
  ])('%s', (_why, view, ratio) => {
    expect(windowPixelRatio(view)).toBeCloseTo(ratio, 6)
  })
})
