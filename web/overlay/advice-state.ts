// The content page's pure advice rules: the status as the overlay keeps it, match liveness, freshness of the
// last advice and the rule stacks rebuilt from a status. Lists are never changed in place.
import {
  GSI_FRESHNESS_MS,
  MACRO_STACK_LIMIT,
  MICRO_STACK_LIMIT,
  PURCHASE_STACK_LIMIT,
  insertMicroAdvice,
  isDirectiveConflict,
  purchaseStackFor,
} from '../shared/advice-rules'
import type {
  AdviceMessage,
  AgentStatus,
  AgentTimeStamp,
  EnemyLastSeen,
  MapReaction,
} from '../shared/agent-types'

export const ADVICE_HISTORY_LIMIT = 50

export interface OverlayStatus {
  gsiConnected: boolean
  lastPayloadAt?: AgentTimeStamp | null
  phase?: string
  gameTimeSec?: number
  matchId?: string | null
  activeAdvice?: AgentStatus['activeAdvice'] | null
  lastAdviceMessage?: AdviceMessage | null
  metaBuildStrip?: AgentStatus['metaBuildStrip'] | null
  skillBuildHints?: AgentStatus['skillBuildHints'] | null
  matchAdvantage?: AgentStatus['matchAdvantage'] | null
  mapReactions?: MapReaction[] | null
  enemyLastSeen?: EnemyLastSeen[] | null
}

export interface RuleStacks {
  macro: AdviceMessage[]
  purchase: AdviceMessage[]
  micro: AdviceMessage[]
}

const present = <T>(value: T | null | undefined): value is T => value !== null && value !== undefined

/** The previous value (the same object) while the new one is that object or has the same JSON text. */
export function keepIfUnchanged<T>(previous: T | null | undefined, next: T | null | undefined) {
  if (previous === next) return previous
  if (present(previous) && present(next) && JSON.stringify(previous) === JSON.stringify(next)) return previous
  return next
}

const copyPositioned = <T extends { position: { x: number; y: number } }>(list: T[] | null | undefined) =>
  Array.isArray(list) ? list.map((entry) => ({ ...entry, position: { ...entry.position } })) : list

/** A new record every time; sub-records equal to the previous status's stay the same objects. */
export function normalizeStatus(
  status: AgentStatus,
  previous: OverlayStatus | null | undefined,
): OverlayStatus {
  const game = (field: 'phase' | 'gameTimeSec' | 'matchId') =>
    status.game?.[field] ?? status.currentState?.[field]
  return {
    gsiConnected: status.gsi?.connected === true,
    lastPayloadAt: status.gsi?.lastPayloadAt,
    phase: game('phase') as string | undefined,
    gameTimeSec: game('gameTimeSec') as number | undefined,
    matchId: game('matchId') as string | undefined,
    activeAdvice: keepIfUnchanged(previous?.activeAdvice, status.activeAdvice),
    lastAdviceMessage: keepIfUnchanged(previous?.lastAdviceMessage, status.lastAdviceMessage),
    metaBuildStrip: keepIfUnchanged(previous?.metaBuildStrip, status.metaBuildStrip),
    skillBuildHints: keepIfUnchanged(previous?.skillBuildHints, status.skillBuildHints),
    matchAdvantage: keepIfUnchanged(previous?.matchAdvantage, status.matchAdvantage),
    mapReactions: keepIfUnchanged(previous?.mapReactions, copyPositioned(status.mapReactions)),
    enemyLastSeen: keepIfUnchanged(previous?.enemyLastSeen, copyPositioned(status.enemyLastSeen)),
  }
}

/** Wall-clock milliseconds of a time stamp; NaN when it does not parse. */
export function timeStampMs(stamp: AgentTimeStamp | null | undefined): number {
  if (stamp instanceof Date) return stamp.getTime()
  return typeof stamp === 'string' ? Date.parse(stamp) : Number.NaN
}

/** Live while the agent is connected to the game, in a phase of play, with a payload under 35 s old. */
export function isGsiMatchActive(status: OverlayStatus | null | undefined, nowMs: number): boolean {
  if (!status?.gsiConnected) return false
  if (status.lastPayloadAt === undefined || status.lastPayloadAt === null || status.lastPayloadAt === '')
    return false
  if (status.phase === 'unknown' || status.phase === 'post_game') return false
  const payloadMs = timeStampMs(status.lastPayloadAt)
  if (Number.isNaN(payloadMs)) return false
  return nowMs - payloadMs < GSI_FRESHNESS_MS
}

const FUTURE_TOLERANCE_MS = 30_000

function freshnessWindowMs(advice: AdviceMessage): number {
  if (typeof advice.expiresAtGameTimeSec === 'number') return 120_000
  if (advice.channel === 'purchase') return 30_000
  if (advice.channel === 'macro') return 20_000
  return 6000
}

export function isLastAdviceFresh(advice: AdviceMessage, nowMs: number): boolean {
  const created = timeStampMs(advice.createdAt)
  if (Number.isNaN(created)) return false
  const age = nowMs - created
  return age >= -FUTURE_TOLERANCE_MS && age <= freshnessWindowMs(advice)
}

export function dropConflictingDirectives(
  stack: readonly AdviceMessage[],
  advice: AdviceMessage,
): AdviceMessage[] {
  return stack.filter((old) => !isDirectiveConflict(old.directive, advice.directive))
}

/** The stacks with `advice` placed by its channel, after the conflicting directives left all three. */
export function placeAdvice(stacks: RuleStacks, advice: AdviceMessage): RuleStacks {
  const macro = dropConflictingDirectives(stacks.macro, advice)
  const purchase = dropConflictingDirectives(stacks.purchase, advice)
  const micro = dropConflictingDirectives(stacks.micro, advice)
  if (advice.channel === 'macro') return { macro: [advice], purchase, micro }
  if (advice.channel === 'purchase') return { macro, purchase: purchaseStackFor(advice), micro }
  return { macro, purchase, micro: insertMicroAdvice(micro, advice) }
}

/** The first advice of each id, in order. */
export function mergeUniqueById(...lists: ReadonlyArray<readonly AdviceMessage[]>): AdviceMessage[] {
  const seen = new Set<string>()
  const merged: AdviceMessage[] = []
  for (const advice of lists.flat()) {
    if (seen.has(advice.id)) continue
    seen.add(advice.id)
    merged.push(advice)
  }
  return merged
}

export function sameIds(a: readonly AdviceMessage[], b: readonly AdviceMessage[]): boolean {
  return a.length === b.length && a.every((advice, i) => advice.id === b[i]?.id)
}

/** The agent's own selection when it names one, else the current stacks with a fresh last advice placed. */
export function computeRuleStacks(status: OverlayStatus, current: RuleStacks, nowMs: number): RuleStacks {
  const active = status.activeAdvice
  if (present(active)) {
    return {
      macro: present(active.macro) ? [active.macro] : current.macro.slice(0, MACRO_STACK_LIMIT),
      purchase: present(active.purchase) ? [active.purchase] : [],
      micro: Array.isArray(active.micro) ? active.micro.slice(0, MICRO_STACK_LIMIT) : [],
    }
  }
  const kept: RuleStacks = {
    macro: current.macro.slice(0, MACRO_STACK_LIMIT),
    purchase: current.purchase.slice(0, PURCHASE_STACK_LIMIT),
    micro: current.micro.slice(0, MICRO_STACK_LIMIT),
  }
  const last = status.lastAdviceMessage
  if (!present(last) || !isLastAdviceFresh(last, nowMs)) return kept
  return placeAdvice(kept, last)
}

/** What the history takes from a status: the agent's selection, then its last advice. */
export function historyCandidates(status: OverlayStatus): AdviceMessage[] {
  const active = status.activeAdvice
  return [
    active?.macro,
    active?.purchase,
    ...(Array.isArray(active?.micro) ? active.micro : []),
    status.lastAdviceMessage,
  ].filter(present)
}

export { failureText } from '../shared/agent-client'
