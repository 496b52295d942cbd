// What the advice window shows changes at most once a frame: a change after a quiet frame is shown at once,
// one that follows closer waits for the next frame, where only the latest state is shown. A burst from the
// agent then costs one render a frame however many events it holds, and no intermediate card is built; at
// rest nothing is left waiting.

/** Calls `run` at the next frame; answers a cancel. */
export type FrameScheduler = (run: () => void) => () => void

// A hidden view gets no animation frames: a timer stands in, so the latest state is never held back.
export const FRAME_FALLBACK_MS = 100

export const nextFrame: FrameScheduler = (run) => {
  let done = false
  const go = () => {
    if (done) return
    done = true
    cancelAnimationFrame(frame)
    clearTimeout(timer)
    run()
  }
  const frame = requestAnimationFrame(go)
  const timer = setTimeout(go, FRAME_FALLBACK_MS)
  return () => {
    done = true
    cancelAnimationFrame(frame)
    clearTimeout(timer)
  }
}

export interface FrameGate {
  /** Something changed: `apply` runs now or at the next frame. */
  request(): void
  /** Drops a waiting change and the frame it waits for (at unmount). */
  stop(): void
}

// A change this soon after the last one shown waits for a frame.
export const FRAME_MS = 16

export function createFrameGate(
  apply: () => void,
  schedule: FrameScheduler = nextFrame,
  now: () => number = () => performance.now(),
): FrameGate {
  let cancel: (() => void) | undefined
  let lastApplied = -Infinity

  const run = () => {
    cancel = undefined
    lastApplied = now()
    apply()
  }

  return {
    request() {
      // A frame is awaited already: it shows this change too.
      if (cancel !== undefined) return
      if (now() - lastApplied >= FRAME_MS) run()
      else cancel = schedule(run)
    },
    stop() {
      cancel?.()
      cancel = undefined
    },
  }
}
