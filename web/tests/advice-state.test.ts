import { describe, expect, it } from 'vitest'
import type { AgentStatus } from '../shared/agent-types'
import {
  computeRuleStacks,
  isGsiMatchActive,
  isLastAdviceFresh,
  mergeUniqueById,
  normalizeStatus,
  type RuleStacks,
} from '../overlay/advice-state'
import { advice, status } from './overlay-kit'

const NOW = Date.parse('2026-12-16T12:00:00.000Z')
const ids = (list: Array<{ id: string }>) => list.map((a) => a.id)
const normal = (s: AgentStatus) => normalizeStatus(s, null)

describe('match liveness', () => {
  it.each([
    ['a payload 34,999 ms old', status({ now: NOW, ageMs: 34_999 }), true],
    ['a payload 35,000 ms old', status({ now: NOW, ageMs: 35_000 }), false],
    ['a payload from the future', status({ now: NOW, ageMs: -60_000 }), true],
    ['an unparseable stamp', status({ now: NOW, lastPayloadAt: 'yesterday' }), false],
    ['no stamp', status({ now: NOW, lastPayloadAt: null }), false],
    ['an empty stamp', status({ now: NOW, lastPayloadAt: '' }), false],
    ['phase "unknown"', status({ now: NOW, phase: 'unknown' }), false],
    ['phase "post_game"', status({ now: NOW, phase: 'post_game' }), false],
    ['no phase', status({ now: NOW, phase: undefined }), true],
    ['`connected` as the text "true"', status({ now: NOW, connected: 'true' }), false],
    ['not connected', status({ now: NOW, connected: false }), false],
  ])('%s: %s', (_why, s, live) => {
    expect(isGsiMatchActive(normal(s), NOW)).toBe(live)
  })

  it('reads the game from `currentState` when `game` lacks a field, and a stamp given as a date', () => {
    const s: AgentStatus = {
      gsi: { connected: true, lastPayloadAt: new Date(NOW - 1000) },
      game: { gameTimeSec: 12 },
      currentState: { phase: 'post_game', gameTimeSec: 99, matchId: 'M9' },
    }
    const n = normal(s)
    expect([n.phase, n.gameTimeSec, n.matchId]).toEqual(['post_game', 12, 'M9'])
    expect(isGsiMatchActive({ ...n, phase: 'in_progress' }, NOW)).toBe(true)
  })
})

describe('freshness of the last advice', () => {
  // channel, with an expiry, its window
  it.each([
    ['micro', true, 120_000],
    ['macro', false, 20_000],
    ['purchase', false, 30_000],
    ['micro', false, 6000],
    ['other', false, 6000],
  ])('a %s advice (expiry %s) is fresh for %i ms and not 1 ms longer', (channel, expires, window) => {
    const at = (ageMs: number) =>
      isLastAdviceFresh(
        advice({ channel, now: NOW, createdAgoMs: ageMs, ...(expires ? { expiresAtGameTimeSec: 900 } : {}) }),
        NOW,
      )
    expect([at(window), at(window + 1), at(-30_000), at(-30_001)]).toEqual([true, false, true, false])
  })

  it('an unparseable creation time is never fresh', () => {
    expect(isLastAdviceFresh({ ...advice(), createdAt: 'soon' }, NOW)).toBe(false)
  })
})

describe('rule stacks from a status', () => {
  const macro = advice({ id: 'macro-old', channel: 'macro', now: NOW })
  const stacks: RuleStacks = {
    macro: [macro],
    purchase: [advice({ id: 'p-old', channel: 'purchase', now: NOW })],
    micro: [advice({ id: 'm-old', adviceRuleId: 'r', now: NOW })],
  }
  const withStatus = (extra: Partial<AgentStatus>) => normal(status({ now: NOW, extra }))

  it('an empty selection of the agent keeps the macro card and empties purchase and micro', () => {
    const result = computeRuleStacks(withStatus({ activeAdvice: {} }), stacks, NOW)
    expect(result.macro[0]).toBe(macro)
    expect([result.purchase, result.micro]).toEqual([[], []])
  })

  it("the agent's selection is taken as it is: three micro advices at most, no conflict filtering", () => {
    const micro = ['a', 'b', 'c', 'd', 'e'].map((id) => advice({ id, directive: 'use_teleport' }))
    const named = advice({ id: 'macro-new', channel: 'macro', directive: 'preserve_teleport' })
    const result = computeRuleStacks(withStatus({ activeAdvice: { macro: named, micro } }), stacks, NOW)
    expect([ids(result.macro), ids(result.purchase), ids(result.micro)]).toEqual([
      ['macro-new'],
      [],
      ['a', 'b', 'c'],
    ])
  })

  it('without a selection a fresh last advice is placed and a stale one changes nothing', () => {
    const last = (ageMs: number) =>
      withStatus({
        lastAdviceMessage: advice({ id: 'macro-new', channel: 'macro', now: NOW, createdAgoMs: ageMs }),
      })
    expect(ids(computeRuleStacks(last(20_000), stacks, NOW).macro)).toEqual(['macro-new'])
    const stale = computeRuleStacks(last(20_001), stacks, NOW)
    expect(stale).toEqual(stacks)
  })

  it('a teleport directive removes its opposite from every stack, in either order', () => {
    for (const [held, arriving] of [
      ['preserve_teleport', 'use_teleport'],
      ['use_teleport', 'preserve_teleport'],
    ]) {
      const current: RuleStacks = {
        macro: [advice({ id: 'macro-held', channel: 'macro', directive: held })],
        purchase: [advice({ id: 'p-held', channel: 'purchase', directive: held })],
        micro: [
          advice({ id: 'm-held', directive: held, adviceRuleId: 'r1' }),
          advice({ id: 'm-free', adviceRuleId: 'r2' }),
        ],
      }
      const arrivingAdvice = advice({ id: 'new', directive: arriving, adviceRuleId: 'r3', now: NOW })
      const result = computeRuleStacks(withStatus({ lastAdviceMessage: arrivingAdvice }), current, NOW)
      expect([ids(result.macro), ids(result.purchase), ids(result.micro)], held).toEqual([
        [],
        [],
        ['new', 'm-free'],
      ])
    }
  })

  it('merges candidates by id, the first of an id winning', () => {
    const first = advice({ id: 'x', text: 'first' })
    const merged = mergeUniqueById(
      [first, advice({ id: 'x', text: 'second' })],
      [advice({ id: 'y' }), advice({ id: 'x' })],
    )
    expect(ids(merged)).toEqual(['x', 'y'])
    expect(merged[0]).toBe(first)
  })
})

describe('the kept status', () => {
  it('keeps sub-records with equal JSON as the same objects, and takes changed or absent ones', () => {
    const extra = (winProbability: number): Partial<AgentStatus> => ({
      metaBuildStrip: { items: [{ itemName: 'item_blink' }], startingItems: [] },
      skillBuildHints: [{ level: 1, abilityName: 'a' }],
      matchAdvantage: { state: 'even', winProbability },
      mapReactions: [{ kind: 'k', severity: 'warning', position: { x: 1, y: 2 } }],
      enemyLastSeen: [
        { heroName: 'lina', position: { x: 0, y: 0 }, lastSeenAtGameTimeSec: 1, expiresAtGameTimeSec: 9 },
      ],
    })
    const first = normal(status({ now: NOW, extra: extra(0.5) }))
    const second = normalizeStatus(status({ now: NOW + 1000, extra: extra(0.6) }), first)
    expect(second).not.toBe(first)
    expect(second.metaBuildStrip).toBe(first.metaBuildStrip)
    expect(second.skillBuildHints).toBe(first.skillBuildHints)
    expect(second.mapReactions).toBe(first.mapReactions)
    expect(second.enemyLastSeen).toBe(first.enemyLastSeen)
    expect(second.matchAdvantage).not.toBe(first.matchAdvantage)
    expect(second.matchAdvantage).toEqual({ state: 'even', winProbability: 0.6 })
    const third = normalizeStatus(status({ now: NOW }), second)
    expect(third.metaBuildStrip).toBeUndefined()
  })

  it('copies map reactions and sightings with positions of their own', () => {
    const raw = status({
      extra: { mapReactions: [{ kind: 'k', severity: 'warning', position: { x: 1, y: 2 } }] },
    })
    const kept = normal(raw)
    expect(kept.mapReactions).toEqual(raw.mapReactions)
    expect(kept.mapReactions![0]).not.toBe(raw.mapReactions![0])
    expect(kept.mapReactions![0]!.position).not.toBe(raw.mapReactions![0]!.position)
  })
})
