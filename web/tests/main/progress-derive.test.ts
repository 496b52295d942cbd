import { describe, expect, it } from 'vitest'
import type { StratzProfile } from '../../shared/agent-types'
import {
  bestRole,
  buildTrend,
  contextCentre,
  contextChart,
  contextRingBackground,
  contextText,
  formPanelLabel,
  legendShare,
  primaryRingBackground,
  rankLabel,
  recentSample,
  roleEntry,
  scopeSummary,
  trendScale,
  trendText,
  updateDateLabel,
  visibleScopes,
  winRateTone,
} from '../../main/statistics/progress'

const results = (pattern: string) =>
  [...pattern].map((c) => (c === 'w' ? 'win' : 'loss')) as Array<'win' | 'loss'>
const profile = (extra: Partial<StratzProfile> = {}): StratzProfile => ({ roleStats: [], ...extra })

describe('recent sample', () => {
  it.each([
    ['three results', results('wwl'), 3, 50, { matches: 3, winRate: (2 / 3) * 100 }],
    [
      'only the last 25 count',
      [...results('l'.repeat(5)), ...results('w'.repeat(25))],
      30,
      0,
      { matches: 25, winRate: 100 },
    ],
    ['other values are ignored', ['win', 'draw', 'loss', null], 9, 10, { matches: 2, winRate: 50 }],
    ['a count of at most 25 with its rate', undefined, 12, 130, { matches: 12, winRate: 100 }],
    ['a count without a rate', [], 4.4, undefined, { matches: 4 }],
    ['a count above 25 is no sample', undefined, 30, 55, { matches: 0 }],
  ])('%s', (_name, list, count, rate, expected) => {
    expect(recentSample(list, count, rate)).toEqual(expected)
  })
})

describe('scope summary for all roles', () => {
  it('3 results with 2 wins are collecting, 3/10 in info, without a trend', () => {
    const s = scopeSummary(profile({ recentResults: results('wwl') }), 'all')
    expect(s).toMatchObject({
      status: 'collecting',
      primaryValue: '3/10',
      headline: 'Собираем точку отсчёта',
    })
    expect(s.primaryChart).toEqual({ kind: 'sample_progress', percent: 30, tone: 'info' })
    expect(s.trend).toBeUndefined()
  })

  it('7 results with 4 wins are forming at 57,1%', () => {
    const s = scopeSummary(profile({ recentResults: results('wwwwlll') }), 'all')
    expect(s).toMatchObject({
      status: 'forming',
      primaryValue: '57,1%',
      primaryLabel: 'побед за последние 7 матчей',
      primaryChart: { kind: 'win_rate', tone: 'positive' },
    })
    expect(s.primaryChart.percent).toBeCloseTo((4 / 7) * 100)
  })

  it('30 results count as 25 and carry the trend', () => {
    const s = scopeSummary(
      profile({ recentResults: results('w'.repeat(15) + 'l'.repeat(15)), recentWinRateTrend: [50, 51, 49] }),
      'all',
    )
    expect(s.status).toBe('ready')
    expect(s.headline).toBe('Винрейт за\n25 матчей')
    expect(s.primaryValue).toBe('40%')
    expect(s.trend?.metric).toBe('win_rate')
  })

  it('falls back to the performance list when the results are missing', () => {
    const s = scopeSummary(
      profile({ recentMatchPerformance: results('wwwwwl').map((result) => ({ result, imp: 1 })) }),
      'all',
    )
    expect(s).toMatchObject({ status: 'forming', primaryValue: '83,3%' })
  })

  it('30 recent matches by count alone give an empty sample', () => {
    expect(scopeSummary(profile({ recentMatches: 30, recentWinRate: 55 }), 'all').primaryValue).toBe('0/10')
  })

  it('an empty role list: only the all tab, an empty context and no best role', () => {
    const p = profile({ totalWinRate: 51.25, seasonRank: 54 })
    expect(visibleScopes(p)).toEqual(['all'])
    expect(scopeSummary(p, 'all').metrics).toEqual([
      { label: 'Винрейт за всё время', value: '51,3%' },
      { label: 'Ранг', value: 'Легенда 4' },
      { label: 'Лучшая роль', value: 'Собираем данные', tone: 'neutral' },
    ])
    const context = contextChart(p, 'all')
    expect(context).toEqual({
      kind: 'empty',
      sampleSize: 0,
      sampleLabel: 'Ролевая выборка ещё не собрана',
      segments: [],
    })
    expect(contextCentre(context)).toEqual({ value: '—', caption: 'нет данных' })
  })
})

describe('scope summary for one role', () => {
  const p = profile({
    totalWinRate: 50,
    roleStats: [
      { role: 'mid', matches: 0, winRate: 90 },
      { role: 'mid', matches: 3, wins: 2, winRate: 66.7 },
      { role: 'carry', matches: 12, wins: 14, winRate: 58, recentResults: results('wwwlwwlwwlww') },
      { role: 'offlane', matches: 40, wins: 20, winRate: 50 },
      { role: 'support', matches: 9, wins: 4, winRate: 44 },
      { role: 'hard_support', matches: 6, winRate: 61 },
    ],
  })

  it('picks the first entry with matches and shows tabs in scope order', () => {
    expect(roleEntry(p, 'mid')?.matches).toBe(3)
    expect(visibleScopes(p)).toEqual(['all', 'carry', 'mid', 'offlane', 'hard_support'])
  })

  it('a role with 3 matches collects towards 5', () => {
    const s = scopeSummary(p, 'mid')
    expect(s).toMatchObject({
      status: 'collecting',
      primaryValue: '3/5',
      headline: 'Собираем винрейт на миде',
    })
    expect(s.primaryChart).toEqual({ kind: 'sample_progress', percent: 60, tone: 'info' })
    const context = contextChart(p, 'mid')
    expect(context.sampleLabel).toBe('3 матча из 5 матчей до среза')
    expect(context.segments.map((x) => [x.label, x.valueLabel])).toEqual([
      ['Сыграно', '3 матча'],
      ['Осталось', '2 матча'],
    ])
    expect(contextCentre(context)).toEqual({ value: '3/5', caption: 'до среза' })
  })

  it('a ready role clamps its wins and carries a trend only with two points', () => {
    const s = scopeSummary(p, 'carry')
    expect(s).toMatchObject({
      status: 'ready',
      headline: 'Винрейт на керри\nза 12 матчей',
      primaryValue: '75%',
    })
    expect(s.metrics).toEqual([
      { label: 'Винрейт за всё время', value: '50%' },
      { label: 'Матчи на роли', value: '12' },
      { label: 'Победы', value: '12', tone: 'positive' },
    ])
    expect(s.trend).toBeUndefined()
    const context = contextChart(p, 'carry')
    expect(context).toMatchObject({ kind: 'role_results', sampleLabel: '12 матчей на роли' })
    expect(context.segments.map((x) => [x.valueLabel, x.detail])).toEqual([
      ['12 побед', '100%'],
      ['0 поражений', '0%'],
    ])
    expect(contextText(context, 'carry')).toBe('Керри: 12 побед, 0 поражений. 12 матчей на роли.')
  })

  it('a role whose count exceeds the sample without results is empty; without wins the context waits', () => {
    expect(scopeSummary(p, 'offlane')).toMatchObject({ status: 'role_empty', primaryValue: '—' })
    expect(scopeSummary(p, 'offlane').metrics[1]).toEqual({ label: 'Матчи на роли', value: '0' })
    expect(contextChart(p, 'hard_support')).toMatchObject({
      kind: 'empty',
      sampleSize: 6,
      sampleLabel: '6 матчей на роли · ждём результаты',
    })
    expect(scopeSummary(p, 'hard_support').metrics[2]).toEqual({ label: 'Победы', value: '—' })
  })

  it('a role without an entry', () => {
    expect(scopeSummary(p, 'soft_support').status).toBe('role_empty')
    expect(contextChart(p, 'soft_support')).toEqual({
      kind: 'empty',
      sampleSize: 0,
      sampleLabel: 'Нет матчей на роли',
      targetSize: 5,
      segments: [],
    })
    expect(formPanelLabel(scopeSummary(p, 'soft_support'))).toBe('Саппорт: —. матчей на роли пока нет')
  })

  it('the distribution of all roles names every counted role once', () => {
    const context = contextChart(p, 'all')
    expect(context.kind).toBe('role_distribution')
    expect(context.sampleLabel).toBe('61 матч в ролевой выборке')
    expect(contextText(context, 'all')).toBe(
      'Распределение ролей по доступной статистике: Керри — 12, Мид — 3, Оффлейн — 40, Хард-саппорт — 6. 61 матч в ролевой выборке.',
    )
    expect(contextCentre(context)).toEqual({ value: '61', caption: 'матчей' })
    expect(legendShare(context.segments[2]!, context.segments)).toBeCloseTo((40 / 61) * 100)
  })

  it('the best role needs 5 matches and a rate; ties go to more matches, then to the earlier entry', () => {
    expect(bestRole(p)?.role).toBe('hard_support')
    const tie = profile({
      roleStats: [
        { role: 'mid', matches: 6, winRate: 60 },
        { role: 'carry', matches: 8, winRate: 60 },
        { role: 'offlane', matches: 8, winRate: 60 },
      ],
    })
    expect(bestRole(tie)?.role).toBe('carry')
    expect(scopeSummary(tie, 'all').metrics[2]).toEqual({
      label: 'Лучшая роль',
      value: 'Керри · 60%',
      tone: 'positive',
    })
  })
})

describe('labels', () => {
  it.each([
    [47.99, 'danger'],
    [48, 'warning'],
    [51.99, 'warning'],
    [52, 'positive'],
    [Number.NaN, 'neutral'],
    [undefined, 'neutral'],
  ])('winRateTone(%s) is %s', (value, tone) => {
    expect(winRateTone(value)).toBe(tone)
  })

  it.each([
    [54, undefined, 'Легенда 4'],
    [50, undefined, 'Легенда'],
    [80, undefined, 'Титан'],
    [85, undefined, 'Титан'],
    [90, undefined, 'Ранг 90'],
    [5, undefined, 'Ранг 5'],
    [0, undefined, 'Нет данных'],
    [undefined, undefined, 'Нет данных'],
    [54, 123.4, '#123'],
    [54, 0, 'Легенда 4'],
  ])('rankLabel(%s, %s) is %s', (season, board, text) => {
    expect(rankLabel(season, board)).toBe(text)
  })

  it('the date of update', () => {
    expect(updateDateLabel(undefined)).toBe('Ждём первое обновление')
    expect(updateDateLabel('вчера')).toBe('Дата обновления неизвестна')
    expect(updateDateLabel(new Date(2026, 4, 15, 21, 30))).toBe('Обновлено 15 мая, 21:30')
    // The tests run in Moscow time: the text from the agent is read as an instant.
    expect(updateDateLabel('2026-01-05T06:07:00Z')).toBe('Обновлено 5 янв., 09:07')
  })
})

describe('trend', () => {
  const perf = (items: Array<[string, unknown]>) => items.map(([result, imp]) => ({ result, imp }))

  it('prefers two usable IMP values, keeping gaps for the unusable ones', () => {
    const t = buildTrend(
      perf([
        ['win', 10],
        ['draw', 5],
        ['loss', 150],
        ['loss', -20.04],
        ['win', 'x'],
      ]),
      [50, 60],
      results('wl'),
      3,
    )
    expect(t).toMatchObject({
      metric: 'imp',
      values: [10, null, -20.04, null],
      results: ['win', 'loss', 'loss', 'win'],
      resultCount: 4,
      wins: 2,
      losses: 2,
      startValue: '+10 IMP',
      endValue: '\u221220 IMP',
      deltaLabel: '\u221230 IMP',
      sampleLabel: 'Исполнение',
    })
    expect(trendText(t)).toBe(
      'Последние 4 матча: 2 побед, 2 поражений. Исполнение в матчах: от +10 IMP до \u221220 IMP, изменение \u221230 IMP',
    )
  })

  it('one usable IMP falls back to the win-rate series of the shorter list', () => {
    const t = buildTrend(
      perf([
        ['win', 10],
        ['loss', 150],
      ]),
      [40, 'x', 55, 120],
      results('lwwl'),
      21,
    )
    expect(t).toMatchObject({
      metric: 'win_rate',
      values: [40, 55, 100],
      results: ['win', 'win', 'loss'],
      startValue: '40%',
      endValue: '100%',
      sampleLabel: 'Винрейт отрезка по 21 матчу',
    })
    expect(t?.deltaLabel).toBeUndefined()
    expect(trendText(t)).toBe('Последние 3 матча: 2 побед, 1 поражений. Винрейт отрезка по 21 матчу: 100%')
  })

  it('no trend below two points', () => {
    expect(buildTrend(undefined, [50], results('w'), 1)).toBeUndefined()
    expect(trendText(undefined)).toBe('Тенденция матчей пока недоступна')
  })

  it.each([
    [[50, 52, 51], 48, 54],
    [[1, 2], 0, 6],
    [[99, 100], 94, 100],
    [[], 47, 53],
    [[0, 100], 0, 100],
  ])('trendScale of %j is %s..%s', (values, min, max) => {
    const scale = trendScale('win_rate', values)
    expect(scale.min).toBeCloseTo(min)
    expect(scale.max).toBeCloseTo(max)
  })

  it('IMP has a fixed scale', () => {
    expect(trendScale('imp', [1, 2])).toEqual({ min: -100, max: 100 })
  })
})

describe('rings', () => {
  it('the primary ring sweeps the tone colour to the percent', () => {
    expect(primaryRingBackground({ kind: 'win_rate', percent: 57.1428571, tone: 'positive' })).toBe(
      'conic-gradient(var(--winrate-high) 0% 57.143%, color-mix(in srgb, var(--winrate-high) 14%, transparent) 57.143% 100%)',
    )
  })

  it('the context ring skips empty segments and fills the rest', () => {
    const seg = (key: 'wins' | 'losses' | 'collected' | 'remaining', value: number) => ({
      key,
      label: key,
      value,
      valueLabel: '',
    })
    expect(contextRingBackground([seg('wins', 3), seg('losses', 0), seg('collected', 1)])).toBe(
      'conic-gradient(var(--success) 0% 75%, var(--accent-foreground) 75% 100%)',
    )
    expect(contextRingBackground([])).toBe('conic-gradient(var(--shell-border-active) 0% 100%)')
    expect(contextRingBackground([seg('wins', 1), seg('wins', 1), seg('wins', 1)])).not.toContain(
      'shell-border-active',
    )
  })
})
