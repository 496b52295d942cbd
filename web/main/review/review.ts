// What the last-match review shows: its state, the focus, the two example moments and their labels.
import type { CoachingFocus, CoachingMoment, CoachingProgress } from '../../shared/agent-types'
import type { AgentTimeStamp } from '../../shared/agent-types'
import { assignRead, isRecord, listOf, nameOf, numberOf, textOf, timeStampOf } from '../../shared/agent-text'
import { MINUS, pluralForm, shortDateTimeLabel } from '../format/russian'
import { toEpochMs } from '../game-mode'
import { roleOption } from '../roles/roles'

// --- the agent's record, field by field: a field of the wrong type is absent and the rest shows ---

const oneOf = <T extends string>(value: unknown, allowed: readonly T[]): T | undefined =>
  allowed.includes(value as T) ? (value as T) : undefined

// The fields that read; the card copes with each one absent.
function readFocus(raw: unknown): CoachingFocus | undefined {
  if (!isRecord(raw)) return undefined
  return assignRead({} as CoachingFocus, {
    title: textOf(raw.title),
    ifThen: textOf(raw.ifThen),
    confidence: oneOf<CoachingFocus['confidence']>(raw.confidence, [
      'observation',
      'possible_pattern',
      'stable_pattern',
    ]),
    matchCount: numberOf(raw.matchCount),
    opportunityCount: numberOf(raw.opportunityCount),
    skill: nameOf(raw.skill),
  })
}

function readMoment(raw: unknown): CoachingMoment | undefined {
  if (!isRecord(raw)) return undefined
  return assignRead({} as CoachingMoment, {
    response: oneOf<CoachingMoment['response']>(raw.response, [
      'done',
      'partial',
      'not_done',
      'unassessable',
    ]),
    skill: nameOf(raw.skill),
    gameTimeSec: numberOf(raw.gameTimeSec),
    title: textOf(raw.title),
    action: textOf(raw.action),
  })
}

/** The review as the page keeps it; a reply that is no record is an empty review. */
export function readCoachingProgress(raw: unknown): CoachingProgress {
  if (!isRecord(raw)) return {}
  const latest = raw.latestMatch
  return assignRead({} as CoachingProgress, {
    nextFocus: raw.nextFocus === null ? null : readFocus(raw.nextFocus),
    latestMatch: isRecord(latest)
      ? assignRead({} as NonNullable<CoachingProgress['latestMatch']>, {
          completedAt: timeStampOf(latest.completedAt),
          outcome: nameOf(latest.outcome),
          heroName: nameOf(latest.heroName),
          playerRole: nameOf(latest.playerRole),
          learned: textOf(latest.learned),
          nextFocus: latest.nextFocus === null ? null : readFocus(latest.nextFocus),
          moments: listOf(latest.moments, readMoment),
        })
      : undefined,
  })
}

export type ReviewState = 'loading' | 'error' | 'ready' | 'empty'

export function reviewState(
  loading: boolean,
  error: string,
  progress: CoachingProgress | null | undefined,
): ReviewState {
  if (loading && !progress) return 'loading'
  if (error !== '' && !progress) return 'error'
  if (progress?.latestMatch) return 'ready'
  return 'empty'
}

export function reviewFocus(progress: CoachingProgress | null | undefined): CoachingFocus | undefined {
  return progress?.latestMatch?.nextFocus ?? progress?.nextFocus ?? undefined
}

export interface ReviewExamples {
  improvement?: CoachingMoment
  strength?: CoachingMoment
}

/** The moment to change and the one that worked, preferring the focus's own skill. */
export function reviewExamples(
  moments: readonly CoachingMoment[],
  focus: CoachingFocus | undefined,
): ReviewExamples {
  const usable = moments.filter((m) => m.response !== 'unassessable')
  const ofFocus = focus ? usable.filter((m) => m.skill === focus.skill) : []
  const first = (list: readonly CoachingMoment[], response: CoachingMoment['response']) =>
    list.find((m) => m.response === response)
  const improvement =
    first(ofFocus, 'not_done') ??
    first(ofFocus, 'partial') ??
    first(usable, 'not_done') ??
    first(usable, 'partial')
  const strength = first(ofFocus, 'done') ?? first(usable, 'done')
  return { ...(improvement ? { improvement } : {}), ...(strength ? { strength } : {}) }
}

export function outcomeLabel(outcome: string): { label: string; tone: 'positive' | 'neutral' } {
  if (outcome === 'win') return { label: 'Победа', tone: 'positive' }
  return { label: outcome === 'loss' ? 'Поражение' : 'Результат не определён', tone: 'neutral' }
}

export function reviewRoleLabel(role: string): string {
  return roleOption(role)?.label ?? 'Роль не определена'
}

export function confidenceLabel(confidence: string): string {
  if (confidence === 'stable_pattern') return 'Повторяется из матча в матч'
  if (confidence === 'possible_pattern') return 'Уже повторялось'
  return 'Пока одно наблюдение'
}

export function patternCountLabel(focus: CoachingFocus): string {
  if (!(focus.matchCount > 1)) return 'Замечено в последнем матче'
  const matches = pluralForm(focus.matchCount, ['матч', 'матча', 'матчей'])
  const situations = pluralForm(focus.opportunityCount, [
    'похожая ситуация',
    'похожие ситуации',
    'похожих ситуаций',
  ])
  return `${focus.matchCount} ${matches} · ${focus.opportunityCount} ${situations}`
}

export function matchDateLabel(completedAt: AgentTimeStamp | null | undefined): string {
  const ms = toEpochMs(completedAt)
  return ms === undefined ? 'Последний завершённый матч' : shortDateTimeLabel(ms)
}

/** The game clock as m:ss, with the minus sign before the horn. */
export function gameTimeLabel(gameTimeSec: number): string {
  const t = Number.isFinite(gameTimeSec) ? Math.trunc(gameTimeSec) : 0
  const magnitude = Math.abs(t)
  const seconds = String(magnitude % 60).padStart(2, '0')
  return `${t < 0 ? MINUS : ''}${Math.floor(magnitude / 60)}:${seconds}`
}

const heroDisplayNames: Record<string, string> = {
  abyssal_underlord: 'Underlord',
  antimage: 'Anti-Mage',
  centaur: 'Centaur Warrunner',
  doom_bringer: 'Doom',
  furion: "Nature's Prophet",
  life_stealer: 'Lifestealer',
  nevermore: 'Shadow Fiend',
  obsidian_destroyer: 'Outworld Destroyer',
  queenofpain: 'Queen of Pain',
  rattletrap: 'Clockwerk',
  shredder: 'Timbersaw',
  skeleton_king: 'Wraith King',
  windrunner: 'Windranger',
  wisp: 'Io',
  zuus: 'Zeus',
}

export function heroDisplayName(heroName: string | null | undefined): string | undefined {
  const name = (heroName ?? '').trim().replace(/^npc_dota_hero_/, '')
  if (name === '') return undefined
  if (Object.hasOwn(heroDisplayNames, name)) return heroDisplayNames[name]
  const words = name
    .split('_')
    .filter((piece) => piece !== '')
    .map((piece) => piece.charAt(0).toUpperCase() + piece.slice(1))
  return words.length > 0 ? words.join(' ') : undefined
}
