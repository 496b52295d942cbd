import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  addMapReaction,
  closeCueAudio,
  createMapReactionCueGate,
  enemyLastSeenOpacity,
  filterMapReactions,
  insertMicroAdvice,
  isAdviceCurrent,
  isDirectiveConflict,
  isMapReactionMessage,
  isNearbySameWard,
  isVisualOnlyMapReaction,
  mapReactionKey,
  parseMapReaction,
  playCueTone,
  shouldAlertMapReaction,
  visibleEnemyLastSeen,
  visibleMicroMessages,
} from '../shared/advice-rules'
import type { EnemyLastSeen, MapReaction } from '../shared/agent-types'
import { RecordingAudioContext, advice, reaction, reactionAdvice } from './overlay-kit'

const ids = (list: Array<{ id: string }>) => list.map((a) => a.id)
const frozen = <T>(list: T[]) => Object.freeze(list) as T[]

describe('stack rules', () => {
  it.each([
    ['use_teleport', 'preserve_teleport', true],
    ['preserve_teleport', 'use_teleport', true],
    ['use_teleport', 'use_teleport', false],
    ['use_teleport', undefined, false],
    [undefined, undefined, false],
    ['use_teleport', 'buy_wards', false],
  ] as const)('directives %s and %s conflict: %s', (a, b, conflict) => {
    expect(isDirectiveConflict(a, b)).toBe(conflict)
  })

  it('keeps the newest three micro advices, one per rule, and drops other channels', () => {
    const [a, b, c, d] = ['a', 'b', 'c', 'd'].map((id) => advice({ id, adviceRuleId: `rule-${id}` }))
    let stack = frozen([a!])
    for (const next of [b!, c!, d!]) stack = frozen(insertMicroAdvice(stack, next))
    expect(ids(stack)).toEqual(['d', 'c', 'b'])

    const sameRuleAsB = advice({ id: 'e', adviceRuleId: 'rule-b' })
    expect(
      ids(
        insertMicroAdvice(
          frozen(ids(stack).map((id) => advice({ id, adviceRuleId: `rule-${id}` }))),
          sameRuleAsB,
        ),
      ),
    ).toEqual(['e', 'd', 'c'])

    const noRule = [advice({ id: 'x' }), advice({ id: 'y', adviceRuleId: 'r' })]
    expect(ids(insertMicroAdvice(frozen(noRule), advice({ id: 'z' })))).toEqual(['z', 'y'])

    const mixed = [
      advice({ id: 'm', channel: 'macro', adviceRuleId: 'r1' }),
      advice({ id: 'n', adviceRuleId: 'r2' }),
    ]
    const odd = advice({ id: 'o', channel: 'other', adviceRuleId: 'r3' })
    expect(ids(insertMicroAdvice(frozen(mixed), odd))).toEqual(['o', 'n'])
  })

  it.each([
    [599, true],
    [600, false],
    [undefined, true],
  ])('an advice expiring at 600 is current at game time %s: %s', (time, current) => {
    expect(isAdviceCurrent(advice({ expiresAtGameTimeSec: 600 }), time)).toBe(current)
    expect(isAdviceCurrent(advice(), time)).toBe(true)
  })

  it('shows current micro advices that are not map reactions, three at most', () => {
    const stack = frozen([
      advice({ id: 'gone', expiresAtGameTimeSec: 100 }),
      reactionAdvice('map'),
      advice({ id: 'a' }),
      advice({ id: 'b', expiresAtGameTimeSec: 101 }),
      advice({ id: 'c' }),
      advice({ id: 'd' }),
    ])
    expect(ids(visibleMicroMessages(stack, 100))).toEqual(['a', 'b', 'c'])
    expect(isAdviceCurrent(undefined, 1)).toBe(false)
  })
})

describe('map reactions', () => {
  const valid = { kind: 'enemy_ward', severity: 'warning', action: 'deward', position: { x: 1, y: 2 } }

  it.each([
    ['a valid reaction', valid, true],
    ['an unknown severity', { ...valid, severity: 'info' }, false],
    ['a blank kind', { ...valid, kind: '  ' }, false],
    ['no action', { ...valid, action: undefined }, false],
    ['an x that is not finite', { ...valid, position: { x: Number.NaN, y: 0 } }, false],
    ['an x given as text', { ...valid, position: { x: '1', y: 0 } }, false],
    ['no position', { ...valid, position: null }, false],
    ['a reaction of null', null, false],
  ])('%s is a map-reaction message: %s', (_why, raw, accepted) => {
    const message = advice({ meta: { mapReaction: raw as MapReaction } })
    expect(isMapReactionMessage(message)).toBe(accepted)
  })

  it('copies what it accepts: texts untrimmed, counts 0, a ward type only when known, visual only when true', () => {
    const raw = {
      ...valid,
      position: { x: 1, y: 2, z: 3 },
      wardType: 'ward',
      visualOnly: 'true',
      text: ' Вард ',
      lane: '',
      allyCount: '2',
      enemyCount: 3,
      expiresAtGameTimeSec: Number.POSITIVE_INFINITY,
      coachPlanRevision: 'r1',
    }
    const message = advice({ meta: { mapReaction: raw as unknown as MapReaction } })
    expect(parseMapReaction(message)).toEqual({
      kind: 'enemy_ward',
      severity: 'warning',
      action: 'deward',
      position: { x: 1, y: 2 },
      visualOnly: false,
      allyCount: 0,
      enemyCount: 3,
      text: ' Вард ',
      coachPlanRevision: 'r1',
    })
    expect(parseMapReaction(message)!.position).not.toBe(raw.position)
    expect(isVisualOnlyMapReaction(message)).toBe(false)
    expect(
      isVisualOnlyMapReaction(
        advice({ meta: { mapReaction: { ...valid, visualOnly: true } as MapReaction } }),
      ),
    ).toBe(true)
  })

  it.each([
    [reaction({ text: 'Телепорт' }), true],
    [reaction({ text: '  ' }), false],
    [reaction({ text: 'Вард', kind: 'enemy_ward' }), false],
    [reaction({ text: 'Телепорт', visualOnly: true }), false],
    [undefined, false],
  ])('alert %#: %s', (r, alert) => {
    expect(shouldAlertMapReaction(r)).toBe(alert)
  })

  it.each([
    [{ coachPlanIdentity: 'plan', cooldownKey: 'cd', targetId: 't' }, 'plan'],
    [{ coachPlanIdentity: '', cooldownKey: 'cd' }, ''],
    [{ cooldownKey: 'cd', targetId: 't' }, 'cd'],
    [{ targetId: 't' }, 't'],
    [{ kind: 'tower', position: { x: -0, y: 1.5 } }, 'tower:0:1.5'],
  ])('key of %o is %s', (fields, key) => {
    expect(mapReactionKey(reaction(fields))).toBe(key)
  })

  it.each([
    ['128 apart', { x: 128, y: 0 }, 'observer', 'observer', true],
    ['128.5 apart', { x: 128.5, y: 0 }, 'observer', 'observer', false],
    ['an observer and a sentry on one spot', { x: 0, y: 0 }, 'observer', 'sentry', false],
    ['two without a type', { x: 3, y: 4 }, undefined, undefined, true],
  ] as const)('two enemy wards %s are one: %s', (_why, position, typeA, typeB, same) => {
    const a = reaction({ kind: 'enemy_ward', wardType: typeA, position: { x: 0, y: 0 }, targetId: 'a' })
    const b = reaction({ kind: 'enemy_ward', wardType: typeB, position, targetId: 'b' })
    expect(isNearbySameWard(a, b)).toBe(same)
  })

  it('adds a reaction on top, replacing one of its key or a nearby ward, eight at most', () => {
    const list = frozen(Array.from({ length: 8 }, (_, i) => reaction({ cooldownKey: `k${i}` })))
    const ninth = addMapReaction(list, reaction({ cooldownKey: 'k8' }))
    expect(ninth.map((r) => r.cooldownKey)).toEqual(['k8', 'k0', 'k1', 'k2', 'k3', 'k4', 'k5', 'k6'])
    const again = addMapReaction(list, reaction({ cooldownKey: 'k5', text: 'new' }))
    expect(again.map((r) => r.cooldownKey)).toEqual(['k5', 'k0', 'k1', 'k2', 'k3', 'k4', 'k6', 'k7'])
    const ward = reaction({
      kind: 'enemy_ward',
      wardType: 'sentry',
      position: { x: 0, y: 0 },
      targetId: 'w1',
    })
    const moved = { ...ward, targetId: 'w2', position: { x: 100, y: 0 } }
    expect(addMapReaction(frozen([ward]), moved)).toEqual([moved])
  })

  it.each([
    // The first "a" has gone, so the second is no repeat and stays.
    ['at game time 600', 600, ['b', 'a']],
    ['without a game time', undefined, ['a', 'b']],
  ])('filters expired reactions and repeated keys %s', (_why, time, kept) => {
    const list = frozen([
      reaction({ cooldownKey: 'a', expiresAtGameTimeSec: 600 }),
      reaction({ cooldownKey: 'b', expiresAtGameTimeSec: 601 }),
      reaction({ cooldownKey: 'a', expiresAtGameTimeSec: 700 }),
    ])
    expect(filterMapReactions(list, time).map((r) => r.cooldownKey)).toEqual(kept)
  })

  it('shows sightings only with a game time, fading in their last two seconds', () => {
    const seen = (hero: string, lastSeen: number, expires: number): EnemyLastSeen => ({
      heroName: hero,
      position: { x: 0, y: 0 },
      lastSeenAtGameTimeSec: lastSeen,
      expiresAtGameTimeSec: expires,
    })
    const lina = seen('lina', 95, 105)
    const list = frozen([
      lina,
      seen('pudge', 90, 100),
      ...['a', 'b', 'c', 'd', 'e'].map((h) => seen(h, 99, 200)),
    ])
    expect(visibleEnemyLastSeen(list, undefined)).toEqual([])
    expect(visibleEnemyLastSeen(list, 100).map((s) => s.heroName)).toEqual(['lina', 'a', 'b', 'c', 'd'])
    expect(visibleEnemyLastSeen(list, 105).map((s) => s.heroName)).not.toContain('lina')
    expect([100, 104, 105].map((t) => enemyLastSeenOpacity(lina, t))).toEqual([1, 0.5, 0])
    expect(enemyLastSeenOpacity(seen('x', 50, 50), 10)).toBe(0)
  })
})

describe('map-reaction cue gate', () => {
  it.each([
    ['an expiry of 600', { expiresAtGameTimeSec: 600 }, [580, 590, 600], [true, false, true]],
    ['no expiry', {}, [580, 590, 600], [true, false, false]],
    ['no game time', { expiresAtGameTimeSec: 600 }, [undefined, undefined], [true, false]],
  ])('with %s sounds %j', (_why, fields, times, heard) => {
    const gate = createMapReactionCueGate()
    expect(times.map((t) => gate.shouldPlay(reaction({ cooldownKey: 'K', ...fields }), t))).toEqual(heard)
    gate.clear()
    expect(gate.shouldPlay(reaction({ cooldownKey: 'K', ...fields }), times.at(-1))).toBe(true)
  })

  it('tells plan revisions apart, and falls back to the reaction key without one', () => {
    const gate = createMapReactionCueGate()
    const plan = (revision?: string) => reaction({ coachPlanIdentity: 'p', coachPlanRevision: revision })
    expect(
      [plan('1'), plan('1'), plan('2'), plan(), plan(''), plan('3')].map((r) => gate.shouldPlay(r, 10)),
    ).toEqual([true, false, true, true, false, true])
  })
})

describe('cue tones', () => {
  beforeEach(() => {
    RecordingAudioContext.made = []
    vi.stubGlobal('AudioContext', RecordingAudioContext)
  })
  afterEach(() => {
    closeCueAudio()
    vi.unstubAllGlobals()
  })

  const audio = () => RecordingAudioContext.made.at(-1)!
  const schedule = () =>
    audio().tones.map((t) => [t.type, t.frequency[0]![0], t.start! - 10, t.stop! - 10] as const)

  it.each([
    [
      'micro',
      [
        ['square', 880, 0, 0.065],
        ['sine', 1174.66, 0.07, 0.145],
      ],
    ],
    [
      'an unknown kind',
      [
        ['square', 880, 0, 0.065],
        ['sine', 1174.66, 0.07, 0.145],
      ],
    ],
    [
      'macro',
      [
        ['triangle', 392, 0, 0.11],
        ['sine', 523.25, 0.115, 0.265],
      ],
    ],
    [
      'purchase',
      [
        ['triangle', 659.25, 0, 0.09],
        ['sine', 783.99, 0.095, 0.195],
      ],
    ],
    [
      'map_reaction',
      [
        ['triangle', 1567.98, 0, 0.072],
        ['sine', 1174.66, 0.077, 0.155],
        ['sine', 1567.98, 0.16, 0.248],
      ],
    ],
  ])('%s plays its tones on the audio clock', (kind, expected) => {
    playCueTone(kind, 100)
    const got = schedule()
    expect(got).toHaveLength(expected.length)
    got.forEach(([type, frequency, start, stop], i) => {
      const [wantType, wantFrequency, wantStart, wantStop] = expected[i] as [string, number, number, number]
      expect([type, frequency]).toEqual([wantType, wantFrequency])
      expect(start).toBeCloseTo(wantStart, 9)
      expect(stop).toBeCloseTo(wantStop, 9)
    })
  })

  it('rises from the floor to the peak in 10 ms and falls back by the end of each tone', () => {
    playCueTone('macro', 50)
    const [first] = audio().tones
    expect(first!.frequency).toEqual([[392, 10]])
    const peak = 0.5 * 0.18
    const gain = first!.gain.map(([op, v, t]) => [op, v, t - 10])
    expect(gain.map(([op]) => op)).toEqual(['set', 'ramp', 'ramp'])
    expect(gain[0]![1]).toBe(0.0001)
    expect(gain[1]![1]).toBeCloseTo(peak, 12)
    expect(gain[1]![2]).toBeCloseTo(0.01, 9)
    expect(gain[2]![1]).toBe(0.0001)
    expect(gain[2]![2]).toBeCloseTo(0.09, 9)
  })

  it.each([
    ['volume 0', 0, 0, undefined],
    ['a volume over 100', 250, 2, 0.18],
    ['no volume', undefined, 2, 0.9 * 0.18],
    ['a volume that is not a number', Number.NaN, 2, 0.9 * 0.18],
  ])('%s', (_why, volume, tones, peak) => {
    playCueTone('micro', volume)
    expect(audio().tones).toHaveLength(tones)
    if (peak !== undefined) expect(audio().tones[0]!.gain[1]![1]).toBeCloseTo(peak, 12)
  })

  it('keeps one context, resumes a suspended one, and after closing mid-cue makes a new one', () => {
    playCueTone('macro', 80)
    audio().state = 'suspended'
    playCueTone('micro', 80)
    expect(RecordingAudioContext.made).toHaveLength(1)
    expect(audio().resumes).toBe(1)
    const first = audio()
    closeCueAudio()
    closeCueAudio()
    expect([first.state, first.closes]).toEqual(['closed', 1])
    playCueTone('macro', 80)
    expect(RecordingAudioContext.made).toHaveLength(2)
    expect(audio().tones).toHaveLength(2)
  })

  it('drops the cue silently when the page has no audio or the context cannot be made', () => {
    vi.stubGlobal('AudioContext', undefined)
    expect(() => playCueTone('macro', 80)).not.toThrow()
    vi.stubGlobal(
      'AudioContext',
      class {
        constructor() {
          throw new Error('no audio device')
        }
      },
    )
    expect(() => playCueTone('macro', 80)).not.toThrow()
  })
})
