// A page's one-second clock that rests while none of its ticks could change anything, so a page hidden at
// rest costs its web process no wake-ups.
import { ref, watch, type Ref, type WatchHandle } from 'vue'

export interface PageClockOptions {
  periodMs: number
  /**
   * Whether a tick could change what the page does or shows, given whether the page is visible. Read
   * reactively: the clock starts the moment this turns true and rests the moment it turns false.
   */
  needed: (visible: boolean) => boolean
}

export interface PageClock {
  /** The page's time: taken at creation, refreshed at every tick and whenever the clock wakes. */
  readonly nowMs: Ref<number>
  /**
   * The time a rule is judged at: `nowMs` while the clock runs, the wall clock while it rests, so a value
   * recomputed after a long rest never uses the instant the clock stopped at. Tracks `nowMs` either way.
   */
  read(): number
  /** Begins ticking (at mount) and follows the page's visibility from then on. */
  start(): void
  /** Something arrived that could make ticks matter: the time is taken at once, ticks resume if needed. */
  wake(): void
  /** Stops for good (at unmount). */
  stop(): void
}

export function pageVisible(): boolean {
  return document.visibilityState === 'visible'
}

export function createPageClock({ periodMs, needed }: PageClockOptions): PageClock {
  const nowMs = ref(Date.now())
  const visible = ref(pageVisible())
  let started = false
  let timer: ReturnType<typeof setInterval> | undefined
  let following: WatchHandle | undefined

  const resting = () => started && timer === undefined

  function read(): number {
    const clock = nowMs.value
    return resting() ? Date.now() : clock
  }

  function arm(): void {
    timer = setInterval(() => {
      nowMs.value = Date.now()
    }, periodMs)
  }

  function settle(): void {
    if (!started) return
    if (needed(visible.value)) {
      if (timer !== undefined) return
      // Armed before the time is taken, so whatever the new time recomputes reads it as the running clock's.
      arm()
      nowMs.value = Date.now()
    } else if (timer !== undefined) {
      clearInterval(timer)
      timer = undefined
    }
  }

  const onVisibilityChange = () => {
    visible.value = pageVisible()
  }

  function start(): void {
    if (started) return
    started = true
    visible.value = pageVisible()
    document.addEventListener('visibilitychange', onVisibilityChange)
    arm()
    // Followed from here, not at creation: what `needed` reads may itself be built on `read`.
    // Synchronous, so the tick that ends the last reason to tick is the last one.
    following = watch(() => needed(visible.value), settle, { flush: 'sync' })
    settle()
  }

  function wake(): void {
    if (!resting()) return
    nowMs.value = Date.now()
    settle()
  }

  function stop(): void {
    started = false
    following?.stop()
    following = undefined
    clearInterval(timer)
    timer = undefined
    document.removeEventListener('visibilitychange', onVisibilityChange)
  }

  return { nowMs, read, start, wake, stop }
}
