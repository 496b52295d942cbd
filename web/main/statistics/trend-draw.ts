// The trend chart's geometry as data, so the pixel rules are table-tested; the component only paints it.
import { trendScale, type MatchResult, type TrendMetric } from './progress'

export type DrawColour = 'guide' | 'negative' | 'positive' | 'rail' | 'line'

export interface RectOp {
  kind: 'rect'
  colour: DrawColour
  alpha: number
  x: number
  y: number
  width: number
  height: number
}

export interface PathOp {
  kind: 'path'
  colour: DrawColour
  alpha: number
  lineWidth: number
  dash: number[]
  round: boolean
  points: Array<[number, number]>
}

export type DrawOp = RectOp | PathOp

const isFiniteNumber = (value: unknown): value is number =>
  typeof value === 'number' && Number.isFinite(value)

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value))

function impOps(values: ReadonlyArray<unknown>, count: number, width: number, height: number): DrawOp[] {
  const column = width / count
  const barWidth = clamp(column * 0.44, 5, 13)
  const top = 2
  const bottom = height - 2
  const mid = Math.round((top + bottom) / 2) + 0.5
  const ops: DrawOp[] = []
  const barX = (i: number) => i * column + (column - barWidth) / 2
  for (let i = 0; i < count; i += 1) {
    ops.push({
      kind: 'rect',
      colour: 'rail',
      alpha: 0.72,
      x: barX(i),
      y: top,
      width: barWidth,
      height: bottom - top,
    })
  }
  ops.push({
    kind: 'path',
    colour: 'guide',
    alpha: 0.78,
    lineWidth: 1,
    dash: [5, 5],
    round: false,
    points: [
      [0, mid],
      [width, mid],
    ],
  })
  for (let i = 0; i < count; i += 1) {
    const raw = values[i]
    if (!isFiniteNumber(raw)) continue
    const v = clamp(raw, -100, 100)
    if (v > 0) {
      const h = Math.max(2, (v / 100) * (mid - top))
      ops.push({
        kind: 'rect',
        colour: 'positive',
        alpha: 1,
        x: barX(i),
        y: mid - h,
        width: barWidth,
        height: h,
      })
    } else {
      const h = v === 0 ? 2 : Math.max(2, (-v / 100) * (bottom - mid))
      ops.push({
        kind: 'rect',
        colour: 'negative',
        alpha: 0.72,
        x: barX(i),
        y: mid,
        width: barWidth,
        height: h,
      })
    }
  }
  return ops
}

function winRateOps(values: ReadonlyArray<unknown>, count: number, width: number, height: number): DrawOp[] {
  const column = width / count
  const { min, max } = trendScale('win_rate', values)
  const range = Math.max(1, max - min)
  const ops: DrawOp[] = []
  for (let i = 0; i <= count; i += 1) {
    const x = i * column
    ops.push({
      kind: 'path',
      colour: 'guide',
      alpha: 0.55,
      lineWidth: 1,
      dash: [],
      round: false,
      points: [
        [x, 0],
        [x, height],
      ],
    })
  }
  let run: Array<[number, number]> = []
  const flush = () => {
    if (run.length > 0) {
      ops.push({ kind: 'path', colour: 'line', alpha: 1, lineWidth: 2, dash: [], round: true, points: run })
    }
    run = []
  }
  for (let i = 0; i < count; i += 1) {
    const v = values[i]
    if (!isFiniteNumber(v)) {
      flush()
      continue
    }
    run.push([(i + 0.5) * column, 6 + (1 - (v - min) / range) * (height - 12)])
  }
  flush()
  return ops
}

/** What to draw on a canvas of `width` × `height` CSS pixels; nothing without results. */
export function trendDrawOps(
  metric: TrendMetric,
  values: ReadonlyArray<unknown>,
  results: readonly MatchResult[],
  width: number,
  height: number,
): DrawOp[] {
  if (results.length === 0) return []
  return metric === 'imp'
    ? impOps(values, results.length, width, height)
    : winRateOps(values, results.length, width, height)
}
