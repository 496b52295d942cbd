import { invokeNative, isDesktopRuntime } from './native-bridge'

export type OverlaySurface = 'content' | 'controls'

export const SURFACE_HEARTBEAT_MS = 2000

/**
 * Tells the overlay host that this surface is up, then keeps telling it that the page is alive: a surface
 * whose beats stop counts as unhealthy and its host is replaced. Answers are not awaited; a failed beat is
 * followed by the next one. Returns the stop.
 */
export function startSurfaceLifecycle(surface: OverlaySurface): () => void {
  if (!isDesktopRuntime()) return () => {}
  const ignore = () => {}
  invokeNative('overlay_surface_ready', { surface }).catch(ignore)
  const timer = setInterval(() => {
    invokeNative('overlay_surface_heartbeat', { surface }).catch(ignore)
  }, SURFACE_HEARTBEAT_MS)
  return () => clearInterval(timer)
}
