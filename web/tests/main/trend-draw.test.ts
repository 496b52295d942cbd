import { describe, expect, it } from 'vitest'
import { trendDrawOps, type PathOp, type RectOp } from '../../main/statistics/trend-draw'

const rects = (ops: ReturnType<typeof trendDrawOps>, colour: string) =>
  ops.filter((op): op is RectOp => op.kind === 'rect' && op.colour === colour)
const paths = (ops: ReturnType<typeof trendDrawOps>, colour: string) =>
  ops.filter((op): op is PathOp => op.kind === 'path' && op.colour === colour)

describe('IMP bars', () => {
  it('draws rails, then the dashed mid guide, then bars from the mid line', () => {
    // 4 columns of 50 px: bars 13 px (capped); mid line round((2 + 110) / 2) + 0.5 = 56.5.
    const ops = trendDrawOps('imp', [50, 0, -100, null], ['win', 'loss', 'loss', 'win'], 200, 112)
    expect(ops.map((op) => op.colour)).toEqual([
      'rail',
      'rail',
      'rail',
      'rail',
      'guide',
      'positive',
      'negative',
      'negative',
    ])
    expect(rects(ops, 'rail')[0]).toEqual({
      kind: 'rect',
      colour: 'rail',
      alpha: 0.72,
      x: 18.5,
      y: 2,
      width: 13,
      height: 108,
    })
    expect(paths(ops, 'guide')[0]).toMatchObject({
      dash: [5, 5],
      lineWidth: 1,
      alpha: 0.78,
      points: [
        [0, 56.5],
        [200, 56.5],
      ],
    })
    const [up] = rects(ops, 'positive')
    expect(up).toMatchObject({ x: 18.5, y: 56.5 - 27.25, height: 27.25, alpha: 1 })
    const [zero, down] = rects(ops, 'negative')
    expect(zero).toMatchObject({ x: 68.5, y: 56.5, height: 2, alpha: 0.72 })
    expect(down).toMatchObject({ x: 118.5, y: 56.5, height: 53.5 })
  })

  it.each([
    ['narrow columns keep 5 px', 25, 100, 5],
    ['mid columns take 0.44 of the column', 4, 100, 11],
    ['wide columns stop at 13 px', 2, 100, 13],
  ])('%s', (_name, count, width, barWidth) => {
    const ops = trendDrawOps('imp', Array(count).fill(1), Array(count).fill('win'), width, 112)
    expect(rects(ops, 'positive')[0]!.width).toBeCloseTo(barWidth)
  })

  it('small values keep the 2 px minimum and out-of-range values are limited', () => {
    const ops = trendDrawOps('imp', [0.1, -0.1, 400], ['win', 'loss', 'win'], 90, 112)
    expect(rects(ops, 'positive').map((r) => r.height)).toEqual([2, 54.5])
    expect(rects(ops, 'negative')[0]!.height).toBe(2)
  })
})

describe('win-rate line', () => {
  it('guides every column boundary and maps values inside 6 px margins', () => {
    // Values 50, 52, 51: scale 48..54, so 50 sits at 6 + (1 − 2/6) × 100.
    const ops = trendDrawOps('win_rate', [50, 52, 51], ['win', 'win', 'loss'], 300, 112)
    expect(paths(ops, 'guide').map((g) => g.points[0]![0])).toEqual([0, 100, 200, 300])
    expect(paths(ops, 'guide')[0]).toMatchObject({
      alpha: 0.55,
      lineWidth: 1,
      points: [
        [0, 0],
        [0, 112],
      ],
    })
    const [line] = paths(ops, 'line')
    expect(line).toMatchObject({ lineWidth: 2, round: true })
    expect(line!.points.map(([x]) => x)).toEqual([50, 150, 250])
    expect(line!.points.map(([, y]) => y)).toEqual([
      6 + (1 - 2 / 6) * 100,
      6 + (1 - 4 / 6) * 100,
      6 + (1 - 3 / 6) * 100,
    ])
  })

  it('a gap ends the line and the next value starts a new one', () => {
    const ops = trendDrawOps('win_rate', [50, Number.NaN, 52, 53], ['win', 'loss', 'win', 'win'], 400, 112)
    expect(paths(ops, 'line').map((p) => p.points.length)).toEqual([1, 2])
  })

  it('nothing without results', () => {
    expect(trendDrawOps('win_rate', [50, 51], [], 300, 112)).toEqual([])
  })
})
