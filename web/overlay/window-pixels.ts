// The page measures in CSS pixels; the host cuts and hit-tests the window in its own pixels.

export interface PixelView {
  devicePixelRatio?: number
  outerWidth?: number
  visualViewport?: { width: number; scale?: number } | null
}

/**
 * Window pixels per CSS pixel. WebKitGTK zooms its pages by the desktop's font DPI (Xft.dpi / 96) and leaves
 * that zoom out of devicePixelRatio, so at 192 dpi a page drawn at twice its size still says 1. Its window's
 * outer width stays in window pixels while the visual viewport is measured in CSS pixels, unrounded: their
 * ratio is that zoom (1 wherever sizes are already counted in the ratio or the window has no size yet).
 */
export function windowPixelRatio(view: PixelView): number {
  const ratio = view.devicePixelRatio || 1
  const outer = view.outerWidth
  const viewport = view.visualViewport
  if (!outer || !viewport || !(viewport.width > 0) || (viewport.scale ?? 1) !== 1) return ratio
  const zoom = outer / viewport.width
  return Number.isFinite(zoom) && zoom > 0 ? ratio * zoom : ratio
}
