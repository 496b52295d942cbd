import { describe, expect, it } from 'vitest'
import { FRAME_MS, createFrameGate } from '../overlay/frame-gate'

/** A gate over a hand-driven clock and frame: what it applied, and whether a frame is awaited. */
function gateKit() {
  let now = 1000
  let frame: (() => void) | undefined
  let state = 0
  const shown: number[] = []
  const gate = createFrameGate(
    () => shown.push(state),
    (run) => {
      frame = run
      return () => {
        frame = undefined
      }
    },
    () => now,
  )
  return {
    shown,
    change(value: number) {
      state = value
      gate.request()
    },
    advance(ms: number) {
      now += ms
    },
    frame() {
      const run = frame
      frame = undefined
      run?.()
    },
    waiting: () => frame !== undefined,
    gate,
  }
}

describe('frame gate', () => {
  it('shows a change after a quiet frame at once and leaves nothing waiting', () => {
    const kit = gateKit()
    kit.change(1)
    kit.advance(FRAME_MS)
    kit.change(2)
    expect(kit.shown).toEqual([1, 2])
    expect(kit.waiting()).toBe(false)
  })

  it('a burst within a frame: the first at once, then only the latest at the next frame', () => {
    const kit = gateKit()
    for (let i = 1; i <= 1000; i += 1) kit.change(i)
    expect(kit.shown).toEqual([1])
    kit.frame()
    expect(kit.shown).toEqual([1, 1000])
    // Still within a frame of that: the next change waits again.
    kit.change(1001)
    kit.change(1002)
    expect(kit.shown).toEqual([1, 1000])
    kit.advance(FRAME_MS)
    kit.frame()
    expect(kit.shown).toEqual([1, 1000, 1002])
    expect(kit.waiting()).toBe(false)
  })

  it('stop drops the waiting change', () => {
    const kit = gateKit()
    kit.change(1)
    kit.change(2)
    kit.gate.stop()
    expect(kit.waiting()).toBe(false)
    expect(kit.shown).toEqual([1])
  })
})
