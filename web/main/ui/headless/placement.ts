// Geometry of the floating controls, kept free of the document so it can be checked as plain numbers.

export interface Point {
  x: number
  y: number
}

export interface Rect {
  x: number
  y: number
  width: number
  height: number
}

export interface Size {
  width: number
  height: number
}

export interface Placement {
  x: number
  y: number
  side: 'top' | 'bottom'
}

/**
 * A box centred above `anchor`, `offset` away from it. With no room above it goes below when that is no
 * worse; along the row it is shifted to stay inside the window, and pinned to the left edge when wider.
 */
export function placeAbove(anchor: Rect, size: Size, viewport: Size, offset: number): Placement {
  const above = anchor.y - offset - size.height
  const below = anchor.y + anchor.height + offset
  let side: Placement['side'] = 'top'
  let y = above
  if (above < 0) {
    const overflowBelow = Math.max(0, below + size.height - viewport.height)
    if (overflowBelow < -above) {
      side = 'bottom'
      y = below
    }
  }
  const centred = anchor.x + anchor.width / 2 - size.width / 2
  const x = Math.max(0, Math.min(centred, viewport.width - size.width))
  return { x, y, side }
}

/**
 * The region the pointer may cross on its way from `exit` (where it left one box) to `target` without
 * the pair counting as left: the convex hull of a small square around the exit point and the target.
 */
export function graceArea(exit: Point, target: Rect, pad = 5): Point[] {
  const points: Point[] = [
    { x: exit.x - pad, y: exit.y - pad },
    { x: exit.x + pad, y: exit.y - pad },
    { x: exit.x + pad, y: exit.y + pad },
    { x: exit.x - pad, y: exit.y + pad },
    { x: target.x, y: target.y },
    { x: target.x + target.width, y: target.y },
    { x: target.x + target.width, y: target.y + target.height },
    { x: target.x, y: target.y + target.height },
  ]
  return convexHull(points)
}

function convexHull(points: Point[]): Point[] {
  const sorted = [...points].sort((a, b) => a.x - b.x || a.y - b.y)
  const cross = (o: Point, a: Point, b: Point) => (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x)
  const half = (list: Point[]) => {
    const hull: Point[] = []
    for (const p of list) {
      while (hull.length >= 2 && cross(hull[hull.length - 2]!, hull[hull.length - 1]!, p) <= 0) hull.pop()
      hull.push(p)
    }
    hull.pop()
    return hull
  }
  return [...half(sorted), ...half([...sorted].reverse())]
}

/** Even-odd rule; points on an edge may fall either way. */
export function insidePolygon(point: Point, polygon: Point[]): boolean {
  let inside = false
  for (let i = 0, j = polygon.length - 1; i < polygon.length; j = i++) {
    const a = polygon[i]!
    const b = polygon[j]!
    if (a.y > point.y !== b.y > point.y && point.x < ((b.x - a.x) * (point.y - a.y)) / (b.y - a.y) + a.x) {
      inside = !inside
    }
  }
  return inside
}
