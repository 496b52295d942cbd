// Everything the statistics dashboard shows, derived from the STRATZ profile and the selected scope. Pure:
// the component recomputes it whenever the profile changes and stores nothing.
import type { AgentTimeStamp, StratzProfile, StratzRoleStats } from '../../shared/agent-types'
import {
  clampRange,
  countLabel,
  countValue,
  integerLabel,
  matchCountLabel,
  percentLabel,
  shortDateTimeLabel,
  signedImpLabel,
} from '../format/russian'
import { toEpochMs } from '../game-mode'
import { ROLE_OPTIONS, roleOption, type CountedRole } from '../roles/roles'

export type ProgressScope = 'all' | CountedRole
export type Tone = 'danger' | 'warning' | 'positive' | 'info' | 'neutral'
export type MatchResult = 'win' | 'loss'
export type TrendMetric = 'imp' | 'win_rate'

export const progressScopes: ReadonlyArray<{ value: ProgressScope; label: string }> = [
  { value: 'all', label: 'Все роли' },
  ...ROLE_OPTIONS.map((option) => ({ value: option.value, label: option.label })),
]

export function scopeLabel(scope: ProgressScope): string {
  return progressScopes.find((entry) => entry.value === scope)?.label ?? scope
}

const isFiniteNumber = (value: unknown): value is number =>
  typeof value === 'number' && Number.isFinite(value)

const asList = (value: unknown): unknown[] | undefined => (Array.isArray(value) ? value : undefined)

function matchResults(list: unknown): MatchResult[] {
  return (asList(list) ?? []).filter((item): item is MatchResult => item === 'win' || item === 'loss')
}

/**
 * The one entry of a role for every use: the first with matches. A profile with two entries for a role is
 * not expected; taking the same one everywhere keeps the tabs, rings and figures consistent.
 */
export function roleEntry(profile: StratzProfile, role: CountedRole): StratzRoleStats | undefined {
  return (asList(profile.roleStats) ?? []).find(
    (entry): entry is StratzRoleStats =>
      typeof entry === 'object' &&
      entry !== null &&
      (entry as StratzRoleStats).role === role &&
      countValue((entry as StratzRoleStats).matches) > 0,
  )
}

export function visibleScopes(profile: StratzProfile | null | undefined): ProgressScope[] {
  if (!profile) return ['all']
  return ['all', ...ROLE_OPTIONS.map((o) => o.value).filter((role) => roleEntry(profile, role))]
}

export interface RecentSample {
  matches: number
  winRate?: number
}

const RECENT_LIMIT = 25

/** The recent results (the last 25 wins and losses), else a count of at most 25 with its rate. */
export function recentSample(results: unknown, matchCount: unknown, winRate: unknown): RecentSample {
  const kept = matchResults(results).slice(-RECENT_LIMIT)
  if (kept.length > 0) {
    const wins = kept.filter((r) => r === 'win').length
    return { matches: kept.length, winRate: (wins / kept.length) * 100 }
  }
  const count = countValue(matchCount)
  if (count > RECENT_LIMIT) return { matches: 0 }
  return isFiniteNumber(winRate)
    ? { matches: count, winRate: clampRange(winRate, 0, 100) }
    : { matches: count }
}

function performanceResults(performance: unknown): unknown[] | undefined {
  const list = asList(performance)
  return list?.map((item) =>
    typeof item === 'object' && item !== null ? (item as { result?: unknown }).result : undefined,
  )
}

export function overallSample(profile: StratzProfile): RecentSample {
  const results = asList(profile.recentResults) ?? performanceResults(profile.recentMatchPerformance)
  return recentSample(results, profile.recentMatches, profile.recentWinRate)
}

export function roleSample(entry: StratzRoleStats | undefined): RecentSample {
  if (!entry) return { matches: 0 }
  const results = asList(entry.recentResults) ?? performanceResults(entry.recentMatchPerformance)
  return recentSample(results, entry.matches, entry.winRate)
}

export function winRateTone(value: unknown): Tone {
  if (!isFiniteNumber(value)) return 'neutral'
  if (value < 48) return 'danger'
  if (value < 52) return 'warning'
  return 'positive'
}

/** The counted role with the highest win rate over at least 5 matches; ties go to more matches, then order. */
export function bestRole(profile: StratzProfile): StratzRoleStats | undefined {
  let best: StratzRoleStats | undefined
  for (const entry of asList(profile.roleStats) ?? []) {
    const candidate = entry as StratzRoleStats
    if (!roleOption(candidate?.role) || roleEntry(profile, candidate.role as CountedRole) !== candidate)
      continue
    if (countValue(candidate.matches) < 5 || !isFiniteNumber(candidate.winRate)) continue
    if (
      !best ||
      candidate.winRate > (best.winRate as number) ||
      (candidate.winRate === best.winRate && countValue(candidate.matches) > countValue(best.matches))
    ) {
      best = candidate
    }
  }
  return best
}

const MEDALS = ['Рекрут', 'Страж', 'Рыцарь', 'Герой', 'Легенда', 'Властелин', 'Божество', 'Титан']

export function rankLabel(seasonRank: unknown, leaderboardRank: unknown): string {
  if (isFiniteNumber(leaderboardRank) && leaderboardRank > 0) return `#${Math.round(leaderboardRank)}`
  if (!isFiniteNumber(seasonRank) || seasonRank <= 0) return 'Нет данных'
  const medal = Math.floor(seasonRank / 10)
  const stars = seasonRank % 10
  const name = MEDALS[medal - 1]
  if (name === undefined) return `Ранг ${seasonRank}`
  return stars > 0 && medal < 8 ? `${name} ${stars}` : name
}

export function updateDateLabel(updatedAt: AgentTimeStamp | null | undefined): string {
  if (updatedAt === undefined || updatedAt === null) return 'Ждём первое обновление'
  const ms = toEpochMs(updatedAt)
  return ms === undefined ? 'Дата обновления неизвестна' : `Обновлено ${shortDateTimeLabel(ms)}`
}

// --- trend ---

export interface Trend {
  metric: TrendMetric
  values: Array<number | null>
  results: MatchResult[]
  resultCount: number
  wins: number
  losses: number
  startValue: string
  endValue: string
  deltaLabel?: string
  sampleLabel: string
}

/** The performance scores when two or more are usable, else the running win rate; none below two points. */
export function buildTrend(
  performance: unknown,
  winRates: unknown,
  results: unknown,
  sampleSize: unknown,
): Trend | undefined {
  const items = (asList(performance) ?? [])
    .filter((item): item is { result: MatchResult; imp?: unknown } => {
      const result =
        typeof item === 'object' && item !== null ? (item as { result?: unknown }).result : undefined
      return result === 'win' || result === 'loss'
    })
    .slice(-RECENT_LIMIT)
  const imps = items.map((item) =>
    isFiniteNumber(item.imp) && item.imp >= -100 && item.imp <= 100 ? item.imp : null,
  )
  let metric: TrendMetric
  let values: Array<number | null>
  let kept: MatchResult[]
  let sampleLabel: string
  let format: (value: number) => string
  if (imps.filter((v) => v !== null).length >= 2) {
    metric = 'imp'
    values = imps
    kept = items.map((item) => item.result)
    sampleLabel = 'Исполнение'
    format = signedImpLabel
  } else {
    const rates = (asList(winRates) ?? []).filter(isFiniteNumber).map((v) => clampRange(v, 0, 100))
    const outcomes = matchResults(results)
    const k = Math.min(RECENT_LIMIT, rates.length, outcomes.length)
    if (k < 2) return undefined
    metric = 'win_rate'
    values = rates.slice(-k)
    kept = outcomes.slice(-k)
    sampleLabel = `Винрейт отрезка по ${countLabel(Math.min(RECENT_LIMIT, countValue(sampleSize)), ['матчу', 'матчам', 'матчам'])}`
    format = percentLabel
  }
  const present = values.filter((v): v is number => v !== null)
  const start = present[0] ?? 0
  const end = present.at(-1) ?? start
  const wins = kept.filter((r) => r === 'win').length
  return {
    metric,
    values,
    results: kept,
    resultCount: kept.length,
    wins,
    losses: kept.length - wins,
    startValue: format(start),
    endValue: format(end),
    ...(metric === 'imp' ? { deltaLabel: signedImpLabel(end - start) } : {}),
    sampleLabel,
  }
}

export function trendText(trend: Trend | undefined): string {
  if (!trend) return 'Тенденция матчей пока недоступна'
  const head = `Последние ${matchCountLabel(trend.resultCount)}: ${trend.wins} побед, ${trend.losses} поражений. `
  return trend.metric === 'imp'
    ? `${head}Исполнение в матчах: от ${trend.startValue} до ${trend.endValue}, изменение ${trend.deltaLabel}`
    : `${head}${trend.sampleLabel}: ${trend.endValue}`
}

/** The chart's value range: −100..100 for IMP, else a window of at least 6 points around the values. */
export function trendScale(
  metric: TrendMetric,
  values: ReadonlyArray<unknown>,
): { min: number; max: number } {
  if (metric === 'imp') return { min: -100, max: 100 }
  const finite = values.filter(isFiniteNumber).map((v) => clampRange(v, 0, 100))
  if (finite.length === 0) return { min: 47, max: 53 }
  const low = Math.min(...finite)
  const high = Math.max(...finite)
  const centre = (low + high) / 2
  const span = Math.max(6, (high - low) * 1.7)
  let min = centre - span / 2
  let max = centre + span / 2
  if (min < 0) {
    max -= min
    min = 0
  }
  if (max > 100) {
    min -= max - 100
    max = 100
  }
  return { min: clampRange(min, 0, 100), max: clampRange(max, 0, 100) }
}

// --- summary ---

export interface Metric {
  label: string
  value: string
  tone?: 'accent' | 'positive' | 'neutral'
}

export interface PrimaryChart {
  kind: 'win_rate' | 'sample_progress' | 'empty'
  percent: number
  tone: Tone
}

export interface ScopeSummary {
  status: 'collecting' | 'forming' | 'ready' | 'role_empty'
  scope: ProgressScope
  scopeLabel: string
  headline: string
  primaryValue: string
  primaryLabel: string
  primaryChart: PrimaryChart
  trend?: Trend
  metrics: Metric[]
  updatedAt: AgentTimeStamp | undefined
}

function totalWinRateMetric(profile: StratzProfile): Metric {
  const value = isFiniteNumber(profile.totalWinRate) ? percentLabel(profile.totalWinRate) : 'Нет данных'
  return { label: 'Винрейт за всё время', value }
}

function rankMetric(profile: StratzProfile): Metric {
  return { label: 'Ранг', value: rankLabel(profile.seasonRank, profile.leaderboardRank) }
}

function winRateChart(winRate: number): PrimaryChart {
  return { kind: 'win_rate', percent: clampRange(winRate, 0, 100), tone: winRateTone(winRate) }
}

function progressChart(count: number, target: number): PrimaryChart {
  return { kind: 'sample_progress', percent: clampRange((count / target) * 100, 0, 100), tone: 'info' }
}

function allRolesSummary(profile: StratzProfile): ScopeSummary {
  const sample = overallSample(profile)
  const count = sample.matches
  const best = bestRole(profile)
  const metrics: Metric[] = [
    totalWinRateMetric(profile),
    rankMetric(profile),
    best
      ? {
          label: 'Лучшая роль',
          value: `${roleOption(best.role)?.label} · ${percentLabel(best.winRate)}`,
          tone: 'positive',
        }
      : { label: 'Лучшая роль', value: 'Собираем данные', tone: 'neutral' },
  ]
  const base = { scope: 'all' as const, scopeLabel: scopeLabel('all'), metrics, updatedAt: profile.updatedAt }
  if (count < 5 || sample.winRate === undefined) {
    return {
      ...base,
      status: 'collecting',
      headline: 'Собираем точку отсчёта',
      primaryValue: `${Math.min(count, 10)}/10`,
      primaryLabel: 'матчей до первого уверенного среза',
      primaryChart: progressChart(count, 10),
    }
  }
  if (count < 10) {
    return {
      ...base,
      status: 'forming',
      headline: 'Первый срез уже виден',
      primaryValue: percentLabel(sample.winRate),
      primaryLabel: `побед за последние ${matchCountLabel(count)}`,
      primaryChart: winRateChart(sample.winRate),
    }
  }
  const trend = buildTrend(
    profile.recentMatchPerformance,
    profile.recentWinRateTrend,
    profile.recentResults,
    count,
  )
  return {
    ...base,
    status: 'ready',
    headline: `Винрейт за\n${matchCountLabel(count)}`,
    primaryValue: percentLabel(sample.winRate),
    primaryLabel: 'Только рейтинговые матчи',
    primaryChart: winRateChart(sample.winRate),
    ...(trend ? { trend } : {}),
  }
}

function roleSummary(profile: StratzProfile, role: CountedRole): ScopeSummary {
  const entry = roleEntry(profile, role)
  const sample = roleSample(entry)
  const count = sample.matches
  const option = roleOption(role)!
  const base = { scope: role, scopeLabel: option.label, updatedAt: profile.updatedAt }
  if (!entry || sample.winRate === undefined) {
    return {
      ...base,
      status: 'role_empty',
      headline: 'Для этой роли пока мало данных',
      primaryValue: '—',
      primaryLabel: 'матчей на роли пока нет',
      primaryChart: { kind: 'empty', percent: 0, tone: 'neutral' },
      metrics: [totalWinRateMetric(profile), { label: 'Матчи на роли', value: '0' }, rankMetric(profile)],
    }
  }
  const roleMatches = countValue(entry.matches)
  const ready = count >= 5
  const wins: Metric = isFiniteNumber(entry.wins)
    ? {
        label: 'Победы',
        value: integerLabel(clampRange(Math.round(entry.wins), 0, roleMatches)),
        ...(ready ? { tone: 'positive' as const } : {}),
      }
    : { label: 'Победы', value: '—' }
  const metrics = [
    totalWinRateMetric(profile),
    { label: 'Матчи на роли', value: integerLabel(roleMatches) },
    wins,
  ]
  if (!ready) {
    return {
      ...base,
      status: 'collecting',
      headline: `Собираем винрейт на ${option.locative}`,
      primaryValue: `${count}/5`,
      primaryLabel: 'матчей до уверенного среза роли',
      primaryChart: progressChart(count, 5),
      metrics,
    }
  }
  const trend = buildTrend(entry.recentMatchPerformance, entry.winRateTrend, entry.recentResults, count)
  return {
    ...base,
    status: 'ready',
    headline: `Винрейт на ${option.locative}\nза ${matchCountLabel(count)}`,
    primaryValue: percentLabel(sample.winRate),
    primaryLabel: 'Только рейтинговые матчи на роли',
    primaryChart: winRateChart(sample.winRate),
    metrics,
    ...(trend ? { trend } : {}),
  }
}

export function scopeSummary(profile: StratzProfile, scope: ProgressScope): ScopeSummary {
  return scope === 'all' ? allRolesSummary(profile) : roleSummary(profile, scope)
}

export function formPanelLabel(summary: ScopeSummary): string {
  return `${summary.scopeLabel}: ${summary.primaryValue}. ${summary.primaryLabel}`
}

// --- context chart ---

export type SegmentKey = CountedRole | 'wins' | 'losses' | 'collected' | 'remaining'

export interface Segment {
  key: SegmentKey
  label: string
  value: number
  valueLabel: string
  detail?: string
}

export interface ContextChart {
  kind: 'role_distribution' | 'role_results' | 'sample_progress' | 'empty'
  sampleSize: number
  sampleLabel: string
  targetSize?: number
  segments: Segment[]
}

const ROLE_TARGET = 5

export function contextChart(profile: StratzProfile, scope: ProgressScope): ContextChart {
  if (scope === 'all') {
    const segments: Segment[] = []
    for (const option of ROLE_OPTIONS) {
      const entry = roleEntry(profile, option.value)
      if (!entry) continue
      const value = countValue(entry.matches)
      segments.push({
        key: option.value,
        label: option.label,
        value,
        valueLabel: matchCountLabel(value),
        ...(isFiniteNumber(entry.winRate) ? { detail: percentLabel(entry.winRate) } : {}),
      })
    }
    const total = segments.reduce((sum, s) => sum + s.value, 0)
    if (total > 0) {
      return {
        kind: 'role_distribution',
        sampleSize: total,
        sampleLabel: `${matchCountLabel(total)} в ролевой выборке`,
        segments,
      }
    }
    return { kind: 'empty', sampleSize: 0, sampleLabel: 'Ролевая выборка ещё не собрана', segments: [] }
  }
  const entry = roleEntry(profile, scope)
  if (!entry) {
    return {
      kind: 'empty',
      sampleSize: 0,
      sampleLabel: 'Нет матчей на роли',
      targetSize: ROLE_TARGET,
      segments: [],
    }
  }
  const played = countValue(entry.matches)
  if (played < ROLE_TARGET) {
    const left = ROLE_TARGET - played
    return {
      kind: 'sample_progress',
      sampleSize: played,
      sampleLabel: `${matchCountLabel(played)} из ${matchCountLabel(ROLE_TARGET)} до среза`,
      targetSize: ROLE_TARGET,
      segments: [
        { key: 'collected', label: 'Сыграно', value: played, valueLabel: matchCountLabel(played) },
        { key: 'remaining', label: 'Осталось', value: left, valueLabel: matchCountLabel(left) },
      ],
    }
  }
  if (!isFiniteNumber(entry.wins)) {
    return {
      kind: 'empty',
      sampleSize: played,
      sampleLabel: `${matchCountLabel(played)} на роли · ждём результаты`,
      segments: [],
    }
  }
  const wins = clampRange(Math.round(entry.wins), 0, played)
  const losses = played - wins
  return {
    kind: 'role_results',
    sampleSize: played,
    sampleLabel: `${matchCountLabel(played)} на роли`,
    segments: [
      {
        key: 'wins',
        label: 'Победы',
        value: wins,
        valueLabel: countLabel(wins, ['победа', 'победы', 'побед']),
        detail: percentLabel((wins / played) * 100),
      },
      {
        key: 'losses',
        label: 'Поражения',
        value: losses,
        valueLabel: countLabel(losses, ['поражение', 'поражения', 'поражений']),
        detail: percentLabel((losses / played) * 100),
      },
    ],
  }
}

export function contextText(chart: ContextChart, scope: ProgressScope): string {
  if (chart.kind === 'role_distribution') {
    const parts = chart.segments.map((s) => `${s.label} — ${s.value}`).join(', ')
    return `Распределение ролей по доступной статистике: ${parts}. ${chart.sampleLabel}.`
  }
  if (chart.kind === 'role_results') {
    return `${scopeLabel(scope)}: ${chart.segments.map((s) => s.valueLabel).join(', ')}. ${chart.sampleLabel}.`
  }
  return `${scopeLabel(scope)}: ${chart.sampleLabel}.`
}

export function contextCentre(chart: ContextChart): { value: string; caption: string } {
  if (chart.kind === 'sample_progress') {
    return { value: `${chart.sampleSize}/${chart.targetSize ?? ROLE_TARGET}`, caption: 'до среза' }
  }
  if (chart.kind === 'empty') return { value: '—', caption: 'нет данных' }
  return { value: integerLabel(chart.sampleSize), caption: 'матчей' }
}

// --- rings and legend ---

const SEGMENT_COLOURS: Record<SegmentKey, string> = {
  carry: '--role-carry',
  mid: '--role-mid',
  offlane: '--role-offlane',
  soft_support: '--role-soft-support',
  hard_support: '--role-hard-support',
  wins: '--success',
  losses: '--shell-border-active',
  remaining: '--shell-border-active',
  collected: '--accent-foreground',
}

const SEGMENT_TONES: Record<SegmentKey, string> = {
  carry: 'carry',
  mid: 'mid',
  offlane: 'offlane',
  soft_support: 'soft-support',
  hard_support: 'hard-support',
  wins: 'positive',
  losses: 'neutral',
  remaining: 'neutral',
  collected: 'accent',
}

export const segmentTone = (key: SegmentKey) => SEGMENT_TONES[key]

const TONE_COLOURS: Record<Tone, string> = {
  danger: '--winrate-low',
  warning: '--winrate-even',
  positive: '--winrate-high',
  neutral: '--muted-foreground',
  info: '--info',
}

const round3 = (value: number) => Math.round(value * 1000) / 1000

function conicGradient(arcs: ReadonlyArray<{ colour: string; from: number; to: number }>): string {
  return `conic-gradient(${arcs.map((a) => `${a.colour} ${round3(a.from)}% ${round3(a.to)}%`).join(', ')})`
}

/** The primary ring: the tone's colour up to `percent`, the same colour at 14 % for the rest. */
export function primaryRingBackground(chart: PrimaryChart): string {
  const colour = `var(${TONE_COLOURS[chart.tone]})`
  return conicGradient([
    { colour, from: 0, to: chart.percent },
    { colour: `color-mix(in srgb, ${colour} 14%, transparent)`, from: chart.percent, to: 100 },
  ])
}

/** The context ring: each segment above 0 by its share, the rest (or all of it) in the border colour. */
export function contextRingBackground(segments: readonly Segment[]): string {
  const total = segments.reduce((sum, s) => sum + s.value, 0)
  const arcs: Array<{ colour: string; from: number; to: number }> = []
  let at = 0
  if (total > 0) {
    for (const segment of segments) {
      if (segment.value <= 0) continue
      const to = at + (segment.value / total) * 100
      arcs.push({ colour: `var(${SEGMENT_COLOURS[segment.key]})`, from: at, to })
      at = to
    }
  }
  if (round3(at) < 100) arcs.push({ colour: 'var(--shell-border-active)', from: at, to: 100 })
  return conicGradient(arcs)
}

export function legendShare(segment: Segment, segments: readonly Segment[]): number {
  const total = segments.reduce((sum, s) => sum + s.value, 0)
  return total > 0 ? (segment.value / total) * 100 : 0
}
