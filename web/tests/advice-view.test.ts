import { describe, expect, it } from 'vitest'
import { projectToMinimap } from '../shared/advice-rules'
import { IMAGE_CDN_ORIGIN } from '../shared/theme'
import { adviceBoundsPayload, pointInBox } from '../overlay/advice-bounds'
import {
  abilityImageUrls,
  adviceIconKey,
  advantageGauge,
  buildStripEntries,
  buildTimingHint,
  buildTimingLabel,
  buildTimingState,
  heroImageUrls,
  isMultiItemPurchase,
  isTalentHint,
  itemImageUrls,
  mapReactionIcon,
  mapReactionMarkerClasses,
  occurrenceKeys,
  skillHintText,
  stripTrailingPeriods,
} from '../overlay/advice-view'
import { advice, reaction } from './overlay-kit'

describe('stripTrailingPeriods', () => {
  it.each([
    ['Иди в лес...', 'Иди в лес'],
    ['Иди в лес. ', 'Иди в лес'],
    ['Иди в лес.\n\t', 'Иди в лес'],
    ['  Т.к. враги рядом.', '  Т.к. враги рядом'],
    ['Без точки', 'Без точки'],
    ['...', ''],
    ['Пауза . .', 'Пауза . '],
    ['', ''],
  ])('%j gives %j', (text, shown) => {
    expect(stripTrailingPeriods(text)).toBe(shown)
  })
})

describe('adviceIconKey', () => {
  it.each([
    [{ channel: 'purchase', category: 'danger', priority: 'normal' }, 'coins'],
    [{ channel: 'micro', category: 'danger', priority: 'normal' }, 'shield-alert'],
    [{ channel: 'micro', category: 'fight', priority: 'normal' }, 'swords'],
    [{ channel: 'micro', category: 'vision', priority: 'emergency' }, 'eye-off'],
    [{ channel: 'micro', category: 'vision', priority: 'high' }, 'eye'],
    [{ channel: 'micro', category: 'objective', priority: 'normal' }, 'map-pin'],
    [{ channel: 'micro', category: 'map_reaction', priority: 'normal' }, 'crosshair'],
    [{ channel: 'micro', category: 'lane_wave', priority: 'normal' }, 'waves'],
    [{ channel: 'micro', category: 'resource', priority: 'normal' }, 'coins'],
    [{ channel: 'micro', category: 'farm', priority: 'normal' }, 'coins'],
    [{ channel: 'micro', category: 'item', priority: 'normal' }, 'zap'],
    [{ channel: 'micro', category: 'death', priority: 'normal' }, 'skull'],
    [{ channel: 'micro', category: 'pre_game', priority: 'normal' }, 'route'],
    [{ channel: 'micro', category: 'plan', priority: 'normal' }, 'route'],
    [{ channel: 'micro', category: 'something_new', priority: 'normal' }, 'route'],
    [{ channel: 'micro', category: 'constructor', priority: 'normal' }, 'route'],
    [{ channel: 'micro', category: undefined as unknown as string, priority: 'normal' }, 'route'],
  ])('%j gives %s', (fields, key) => {
    expect(adviceIconKey(fields)).toBe(key)
  })

  it.each([
    ['enemy_ward', 'eye'],
    ['ally_tower_dive', 'shield-alert'],
    ['isolated_ally_gank', 'crosshair'],
    ['favorable_chase', 'route'],
    ['objective_collapse', 'swords'],
    ['enemy_objective_threat', 'eye'],
    ['objective_contest', 'swords'],
    ['enemy_teleport_threat', 'bell-ring'],
    ['base_pressure', 'house'],
    ['roshan_window', 'map-pin'],
  ])('a %s reaction shows %s', (kind, key) => {
    expect(mapReactionIcon(kind)).toBe(key)
  })

  it('marker classes carry severity, kind and ward type, the ward type only for wards', () => {
    expect(
      mapReactionMarkerClasses(reaction({ kind: 'enemy_ward', severity: 'critical', wardType: 'sentry' })),
    ).toEqual(['map-reaction-marker', 'severity-critical', 'kind-enemy-ward', 'ward-sentry'])
    expect(mapReactionMarkerClasses(reaction({ kind: 'base_pressure', wardType: 'observer' }))).toEqual([
      'map-reaction-marker',
      'severity-warning',
      'kind-base-pressure',
    ])
  })
})

describe('game image addresses', () => {
  const cdn = (path: string) => `${IMAGE_CDN_ORIGIN}/apps/dota2/images/${path}`
  it.each([
    ['item_blink', ['dota_react/items/blink.png', 'items/blink_lg.png']],
    ['item_recipe_travel_boots', ['dota_react/items/recipe.png', 'items/recipe_lg.png']],
    ['item_power_treads_agi', ['dota_react/items/power_treads.png', 'items/power_treads_lg.png']],
    ['item_power_treads_int', ['dota_react/items/power_treads.png', 'items/power_treads_lg.png']],
    ['item_power_treads_str', ['dota_react/items/power_treads.png', 'items/power_treads_lg.png']],
    ['item_sphere', ['dota_react/items/sphere.png', 'items/sphere_lg.png']],
    ['item_tiara_of_selemener', ['dota_react/items/tiara_of_selemene.png', 'items/tiara_of_selemene_lg.png']],
    ['tango', ['dota_react/items/tango.png', 'items/tango_lg.png']],
    ['item_item_x', ['dota_react/items/item_x.png', 'items/item_x_lg.png']],
    // A name can name one file and no other folder on the CDN.
    [
      'item_../../../x?y#z',
      ['dota_react/items/..%2F..%2F..%2Fx%3Fy%23z.png', 'items/..%2F..%2F..%2Fx%3Fy%23z_lg.png'],
    ],
  ])('item %s', (name, paths) => {
    expect(itemImageUrls(name)).toEqual(paths.map(cdn))
  })

  it('abilities and heroes', () => {
    expect(abilityImageUrls('antimage_blink')).toEqual([
      cdn('dota_react/abilities/antimage_blink.png'),
      cdn('abilities/antimage_blink_hp1.png'),
    ])
    expect(heroImageUrls('npc_dota_hero_antimage')).toEqual([
      cdn('dota_react/heroes/icons/antimage.png'),
      cdn('heroes/antimage_icon.png'),
    ])
    expect(heroImageUrls('pudge')).toEqual([
      cdn('dota_react/heroes/icons/pudge.png'),
      cdn('heroes/pudge_icon.png'),
    ])
  })
})

describe('projectToMinimap', () => {
  it.each([
    [
      { x: 0, y: 0 },
      { x: 50, y: 50 },
    ],
    [
      { x: 8288, y: 8288 },
      { x: 100, y: 0 },
    ],
    [
      { x: -8288, y: -8288 },
      { x: 0, y: 100 },
    ],
    [
      { x: 9000, y: -9000 },
      { x: 100, y: 100 },
    ],
    [
      { x: -20000, y: 20000 },
      { x: 0, y: 0 },
    ],
    [
      { x: 1000, y: -2000 },
      { x: (9288 / 16576) * 100, y: 100 - (6288 / 16576) * 100 },
    ],
  ])('%j lands at %j percent', (position, point) => {
    expect(projectToMinimap(position)).toEqual(point)
  })
})

describe('match advantage gauge', () => {
  const warning = 'var(--warning)'
  const success = (g: number) => `color-mix(in srgb, var(--success) ${g}%, var(--warning))`
  const danger = (g: number) => `color-mix(in srgb, var(--danger) ${g}%, var(--warning))`
  it.each([
    [50, 'other', warning, 0, undefined, 'Небольшое преимущество'],
    [50, 'behind', warning, 0, undefined, 'Небольшое отставание'],
    [50.5, 'other', warning, 1, 'upper', 'Небольшое преимущество'],
    [60, 'ahead', success(48), 20, 'upper', 'Небольшое преимущество'],
    [65, 'ahead', success(74), 30, 'upper', 'Уверенное преимущество'],
    [68, 'ahead', success(90), 36, 'upper', 'Уверенное преимущество'],
    [20, 'critical', danger(90), 60, 'lower', 'Критическое отставание'],
    [40, 'even', danger(48), 20, 'lower', 'Равная игра'],
    [-5, 'critical', danger(90), 100, 'lower', 'Критическое отставание'],
    [120, 'winning', success(90), 100, 'upper', 'Уверенное преимущество'],
  ])('p %d, state %s', (p, state, tone, fillPercent, side, label) => {
    expect(advantageGauge({ state, winProbabilityPercent: p })).toEqual({ tone, fillPercent, side, label })
  })
})

describe('build strip', () => {
  it('the item build: keys by name and kind, the first entry current, situational by kind', () => {
    expect(
      buildStripEntries({
        items: [
          { itemName: 'item_blink', kind: 'core', averageMinute: 12.3 },
          { itemName: 'item_bkb', kind: 'situational' },
        ],
      }),
    ).toEqual([
      {
        key: 'item_blink:core',
        itemName: 'item_blink',
        averageMinute: 12.3,
        current: true,
        situational: false,
        starting: false,
      },
      {
        key: 'item_bkb:situational',
        itemName: 'item_bkb',
        current: false,
        situational: true,
        starting: false,
      },
    ])
  })

  it('starting items, when listed, stand alone and none is current', () => {
    expect(
      buildStripEntries({
        items: [{ itemName: 'item_blink', kind: 'core' }],
        startingItems: [
          { itemName: 'item_tango', count: 1 },
          { itemName: 'item_branches', count: 3 },
        ],
      }),
    ).toEqual([
      {
        key: 'starting:item_tango',
        itemName: 'item_tango',
        count: 1,
        current: false,
        situational: false,
        starting: true,
      },
      {
        key: 'starting:item_branches',
        itemName: 'item_branches',
        count: 3,
        current: false,
        situational: false,
        starting: true,
      },
    ])
  })

  it.each([[undefined], [{}], [{ items: [], startingItems: [] }]])('%j gives no tiles', (strip) => {
    expect(buildStripEntries(strip)).toEqual([])
  })

  it('repeated keys get an occurrence suffix, the first keeps its own', () => {
    expect(occurrenceKeys(['a:core', 'b:core', 'a:core', 'a:core'])).toEqual([
      'a:core',
      'b:core',
      'a:core#2',
      'a:core#3',
    ])
  })

  it.each([
    [12.3, 780, '13:00', 'on-time', 'Средний тайминг Pro Tracker 13:00, ещё успеваешь'],
    [12.3, 781, '13:00', 'late', 'Средний тайминг Pro Tracker 13:00, тайминг уже прошёл'],
    [12.3, undefined, '13:00', 'on-time', 'Средний тайминг Pro Tracker 13:00, ещё успеваешь'],
    [0, 1, '0:00', 'late', 'Средний тайминг Pro Tracker 0:00, тайминг уже прошёл'],
    [13, 780, '13:00', 'on-time', 'Средний тайминг Pro Tracker 13:00, ещё успеваешь'],
  ])('timing at minute %d and %s s: %s, %s', (minute, time, label, state, hint) => {
    expect(buildTimingLabel(minute)).toBe(label)
    expect(buildTimingState(minute, time)).toBe(state)
    expect(buildTimingHint(minute, time)).toBe(hint)
  })

  it.each([[undefined], [-0.5], [Number.NaN], [Number.POSITIVE_INFINITY]])(
    'minute %s gives no badge',
    (minute) => {
      expect(buildTimingLabel(minute)).toBeUndefined()
      expect(buildTimingState(minute, 10_000)).toBe('on-time')
    },
  )

  it.each([
    [{ itemNames: ['item_tango', 'item_branches'] }, true],
    [{ itemNames: ['item_tango'], itemName: 'item_tango' }, false],
    [{ itemName: 'item_tango' }, false],
    [undefined, false],
  ])('purchase %j lists several items: %s', (purchaseAdvice, multi) => {
    expect(isMultiItemPurchase(advice({ channel: 'purchase', meta: { purchaseAdvice } }))).toBe(multi)
  })
})

describe('skill hints', () => {
  it.each([
    [{ abilityName: 'special_bonus_unique_x', talentSide: 'right' as const }, true, 'Правый талант по билду'],
    [
      { abilityName: 'x', isTalent: true, talentSide: 'left' as const, readableName: '+20 урона' },
      true,
      'Левый талант: +20 урона',
    ],
    [{ abilityName: 'special_bonus_y', readableName: '' }, true, 'Нужный талант по билду'],
    [{ abilityName: 'antimage_blink', readableName: 'Blink' }, false, 'Прокачай: Blink'],
    [{ abilityName: 'antimage_blink' }, false, 'Прокачай способность'],
    [{ abilityName: 'antimage_blink', isTalent: false, readableName: 'Blink.' }, false, 'Прокачай: Blink.'],
  ])('%j: talent %s, %j', (fields, talent, text) => {
    const hint = { level: 10, ...fields }
    expect(isTalentHint(hint)).toBe(talent)
    expect(skillHintText(hint)).toBe(text)
  })
})

describe('advice bounds payload', () => {
  const screen = { width: 1920, height: 1080 }
  const invisible = { x: 0, y: 0, width: 0, height: 0, visible: false }
  it.each([
    [
      'the example at ratio 1.5',
      { left: 1480, top: 24, width: 360, height: 212 },
      1.5,
      { x: 2220, y: 36, width: 540, height: 318, visible: true },
    ],
    [
      'ratio 0 counts as 1',
      { left: 1480, top: 24, width: 360, height: 212 },
      0,
      { x: 1480, y: 24, width: 360, height: 212, visible: true },
    ],
    [
      'a missing ratio counts as 1',
      { left: 10.5, top: 2.25, width: 3, height: 4 },
      undefined,
      { x: 10.5, y: 2.25, width: 3, height: 4, visible: true },
    ],
    [
      'past the left and top edges: clipped',
      { left: -100, top: -20, width: 360, height: 212 },
      2,
      { x: 0, y: 0, width: 520, height: 384, visible: true },
    ],
    [
      'past the right and bottom edges: clipped',
      { left: 1800, top: 1000, width: 360, height: 212 },
      1,
      { x: 1800, y: 1000, width: 120, height: 80, visible: true },
    ],
    ['wholly outside', { left: -400, top: 24, width: 360, height: 212 }, 1, invisible],
    ['no height', { left: 1480, top: 24, width: 360, height: 0 }, 1, invisible],
    ['no element', undefined, 1, invisible],
  ])('%s', (_why, rect, ratio, payload) => {
    expect(adviceBoundsPayload(rect, false, ratio, screen)).toEqual(payload)
  })

  it('a collapsed panel sends the invisible form whatever is measured', () => {
    expect(adviceBoundsPayload({ left: 1480, top: 24, width: 360, height: 212 }, true, 1, screen)).toEqual(
      invisible,
    )
  })

  it('left and top edges belong to the box, right and bottom edges do not', () => {
    const box = { left: 100, top: 50, width: 10, height: 20 }
    expect([
      pointInBox(box, 100, 50),
      pointInBox(box, 109.9, 69.9),
      pointInBox(box, 110, 60),
      pointInBox(box, 105, 70),
    ]).toEqual([true, true, false, false])
  })
})
