import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SURFACE_HEARTBEAT_MS, startSurfaceLifecycle } from '../shared/surface-lifecycle'

describe('startSurfaceLifecycle', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    vi.useRealTimers()
    delete window.__QUELLIX_BRIDGE__
  })

  it('reports ready once, then beats every interval until stopped, whatever the answers', async () => {
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'overlay_surface_heartbeat') throw 'Unknown overlay surface'
      return null
    })
    window.__QUELLIX_BRIDGE__ = { invoke }
    const stop = startSurfaceLifecycle('controls')
    expect(invoke.mock.calls).toEqual([['overlay_surface_ready', { surface: 'controls' }]])

    await vi.advanceTimersByTimeAsync(SURFACE_HEARTBEAT_MS - 1)
    expect(invoke).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1 + 2 * SURFACE_HEARTBEAT_MS)
    expect(invoke.mock.calls.slice(1)).toEqual(
      Array(3).fill(['overlay_surface_heartbeat', { surface: 'controls' }]),
    )

    stop()
    await vi.advanceTimersByTimeAsync(10 * SURFACE_HEARTBEAT_MS)
    expect(invoke).toHaveBeenCalledTimes(4)
  })

  it('does nothing outside the desktop shell', async () => {
    const stop = startSurfaceLifecycle('content')
    await vi.advanceTimersByTimeAsync(3 * SURFACE_HEARTBEAT_MS)
    stop()
    expect(vi.getTimerCount()).toBe(0)
  })
})
