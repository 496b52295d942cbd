// The overlay's advice rules: stack limits, directive conflicts, game-time expiry, map reactions and enemy
// sightings, and the cue tones. Pure functions over lists they never change; only the cue audio keeps state.
import type { AdviceMessage, EnemyLastSeen, MapReaction } from './agent-types'
import { SPEAKING_VOLUME_FALLBACK } from './settings-defaults'

export const MACRO_STACK_LIMIT = 1
export const PURCHASE_STACK_LIMIT = 1
export const MICRO_STACK_LIMIT = 3
/** How long the last game-state payload keeps a match live, in wall-clock ms. */
export const GSI_FRESHNESS_MS = 35_000

export const MAP_REACTION_LIMIT = 8
export const ENEMY_LAST_SEEN_LIMIT = 5
export const WARD_DEDUPE_DISTANCE = 128

// --- stacks ---

const TELEPORT_DIRECTIVES = new Set(['use_teleport', 'preserve_teleport'])

export function isDirectiveConflict(a: string | undefined, b: string | undefined): boolean {
  return (
    a !== b && a !== undefined && b !== undefined && TELEPORT_DIRECTIVES.has(a) && TELEPORT_DIRECTIVES.has(b)
  )
}

export function purchaseStackFor(advice: AdviceMessage): AdviceMessage[] {
  return [advice]
}

/** The new advice on top; older micro advice of another rule below it. Two advices without a rule share one. */
export function insertMicroAdvice(stack: readonly AdviceMessage[], advice: AdviceMessage): AdviceMessage[] {
  const rest = stack.filter(
    (old) => old.channel === 'micro' && old.adviceRuleId !== advice.adviceRuleId && old.id !== advice.id,
  )
  return [advice, ...rest].slice(0, MICRO_STACK_LIMIT)
}

/** An advice expiring at the current game second is gone; without a game time nothing expires. */
export function isAdviceCurrent(
  advice: AdviceMessage | null | undefined,
  gameTimeSec: number | undefined,
): boolean {
  if (advice === null || advice === undefined) return false
  if (gameTimeSec === undefined || gameTimeSec === null || typeof advice.expiresAtGameTimeSec !== 'number')
    return true
  return advice.expiresAtGameTimeSec > gameTimeSec
}

export function visibleMicroMessages(
  stack: readonly AdviceMessage[],
  gameTimeSec: number | undefined,
): AdviceMessage[] {
  return stack
    .filter((advice) => isAdviceCurrent(advice, gameTimeSec) && !isMapReactionMessage(advice))
    .slice(0, MICRO_STACK_LIMIT)
}

// --- map reactions ---

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null
const textField = (value: unknown): string | undefined =>
  typeof value === 'string' && value.trim() !== '' ? value : undefined
const numberField = (value: unknown): number | undefined =>
  typeof value === 'number' && Number.isFinite(value) ? value : undefined

const OPTIONAL_TEXTS = [
  'confidence',
  'lane',
  'targetHeroName',
  'targetId',
  'text',
  'voice',
  'cooldownKey',
  'coachPlanIdentity',
  'coachPlanRevision',
] as const

/** The map reaction an advice carries, checked and copied; none when a required field is missing. */
export function parseMapReaction(advice: AdviceMessage | null | undefined): MapReaction | undefined {
  const raw: unknown = advice?.meta?.mapReaction
  if (!isObject(raw) || !isObject(raw.position)) return undefined
  const kind = textField(raw.kind)
  const action = textField(raw.action)
  const severity = raw.severity === 'warning' || raw.severity === 'critical' ? raw.severity : undefined
  const x = numberField(raw.position.x)
  const y = numberField(raw.position.y)
  if (
    kind === undefined ||
    action === undefined ||
    severity === undefined ||
    x === undefined ||
    y === undefined
  )
    return undefined
  const reaction: MapReaction = {
    kind,
    severity,
    action,
    position: { x, y },
    visualOnly: raw.visualOnly === true,
    allyCount: numberField(raw.allyCount) ?? 0,
    enemyCount: numberField(raw.enemyCount) ?? 0,
  }
  if (raw.wardType === 'observer' || raw.wardType === 'sentry') reaction.wardType = raw.wardType
  const expires = numberField(raw.expiresAtGameTimeSec)
  if (expires !== undefined) reaction.expiresAtGameTimeSec = expires
  for (const field of OPTIONAL_TEXTS) {
    const value = textField(raw[field])
    if (value !== undefined) reaction[field] = value
  }
  return reaction
}

export const isMapReactionMessage = (advice: AdviceMessage | null | undefined): boolean =>
  parseMapReaction(advice) !== undefined

export const isVisualOnlyMapReaction = (advice: AdviceMessage | null | undefined): boolean =>
  parseMapReaction(advice)?.visualOnly === true

export function shouldAlertMapReaction(reaction: MapReaction | null | undefined): boolean {
  return (
    reaction !== null &&
    reaction !== undefined &&
    reaction.kind !== 'enemy_ward' &&
    reaction.visualOnly !== true &&
    typeof reaction.text === 'string' &&
    reaction.text.trim() !== ''
  )
}

export function mapReactionKey(reaction: MapReaction): string {
  const named = reaction.coachPlanIdentity ?? reaction.cooldownKey ?? reaction.targetId
  if (named !== undefined && named !== null) return String(named)
  return `${reaction.kind}:${reaction.position.x}:${reaction.position.y}`
}

export function isNearbySameWard(a: MapReaction, b: MapReaction): boolean {
  if (a.kind !== 'enemy_ward' || b.kind !== 'enemy_ward' || a.wardType !== b.wardType) return false
  const dx = a.position.x - b.position.x
  const dy = a.position.y - b.position.y
  return dx * dx + dy * dy <= WARD_DEDUPE_DISTANCE * WARD_DEDUPE_DISTANCE
}

const sameReaction = (a: MapReaction, b: MapReaction) =>
  mapReactionKey(a) === mapReactionKey(b) || isNearbySameWard(a, b)

/** A newer report of the same reaction, or of a ward nearby, replaces the older one and moves to the top. */
export function addMapReaction(list: readonly MapReaction[], reaction: MapReaction): MapReaction[] {
  return [reaction, ...list.filter((old) => !sameReaction(old, reaction))].slice(0, MAP_REACTION_LIMIT)
}

export function filterMapReactions(
  list: readonly MapReaction[],
  gameTimeSec: number | undefined,
): MapReaction[] {
  const accepted: MapReaction[] = []
  for (const reaction of list) {
    const expired =
      gameTimeSec !== undefined &&
      gameTimeSec !== null &&
      typeof reaction.expiresAtGameTimeSec === 'number' &&
      reaction.expiresAtGameTimeSec <= gameTimeSec
    if (expired || accepted.some((kept) => sameReaction(kept, reaction))) continue
    accepted.push(reaction)
  }
  return accepted.slice(0, MAP_REACTION_LIMIT)
}

export function visibleEnemyLastSeen(
  list: readonly EnemyLastSeen[],
  gameTimeSec: number | undefined,
): EnemyLastSeen[] {
  if (gameTimeSec === undefined || gameTimeSec === null) return []
  return list
    .filter(
      (seen) => typeof seen.expiresAtGameTimeSec === 'number' && seen.expiresAtGameTimeSec > gameTimeSec,
    )
    .slice(0, ENEMY_LAST_SEEN_LIMIT)
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value))

/** Fully opaque until the last two seconds of a sighting (or its whole life, when shorter), then fading out. */
export function enemyLastSeenOpacity(seen: EnemyLastSeen, gameTimeSec: number | undefined): number {
  const window = clamp(seen.expiresAtGameTimeSec - seen.lastSeenAtGameTimeSec, 0, 2)
  if (window === 0) return 0
  const remaining = seen.expiresAtGameTimeSec - (gameTimeSec ?? 0)
  return clamp(remaining / window, 0, 1)
}

// --- cue tones ---

export interface CueTone {
  frequency: number
  durationMs: number
  type: OscillatorType
}

export type CueKind = 'micro' | 'macro' | 'purchase' | 'map_reaction'

export const CUE_TONES: Readonly<Record<CueKind, readonly CueTone[]>> = {
  micro: [
    { frequency: 880, durationMs: 45, type: 'square' },
    { frequency: 1174.66, durationMs: 55, type: 'sine' },
  ],
  macro: [
    { frequency: 392, durationMs: 90, type: 'triangle' },
    { frequency: 523.25, durationMs: 130, type: 'sine' },
  ],
  purchase: [
    { frequency: 659.25, durationMs: 70, type: 'triangle' },
    { frequency: 783.99, durationMs: 80, type: 'sine' },
  ],
  map_reaction: [
    { frequency: 1567.98, durationMs: 52, type: 'triangle' },
    { frequency: 1174.66, durationMs: 58, type: 'sine' },
    { frequency: 1567.98, durationMs: 68, type: 'sine' },
  ],
}

const CUE_GAP_S = 0.025
const CUE_TAIL_S = 0.02
const CUE_ATTACK_S = 0.01
const CUE_FLOOR_GAIN = 0.0001
const CUE_PEAK_GAIN = 0.18

export function cueTonesFor(kind: string): readonly CueTone[] {
  return Object.hasOwn(CUE_TONES, kind) ? CUE_TONES[kind as CueKind] : CUE_TONES.micro
}

type AudioContextType = new () => AudioContext

declare global {
  interface Window {
    webkitAudioContext?: AudioContextType
  }
}

let cueAudio: AudioContext | undefined

/**
 * Schedules the kind's tones on the audio clock and returns at once. A volume that is not a number plays at
 * the speaking fallback; an audio failure (no device, a closed context) drops the cue silently.
 */
export function playCueTone(kind: string, volume: number | undefined): void {
  try {
    const Context: AudioContextType | undefined = window.AudioContext ?? window.webkitAudioContext
    if (Context === undefined) return
    cueAudio ??= new Context()
    const audio = cueAudio
    if (audio.state === 'suspended') audio.resume().catch(() => {})
    const level = clamp(
      typeof volume === 'number' && Number.isFinite(volume) ? volume : SPEAKING_VOLUME_FALLBACK,
      0,
      100,
    )
    if (level === 0) return
    const peak = (level / 100) * CUE_PEAK_GAIN
    // Read once: the audio clock moves on while the tones are being set up.
    const now = audio.currentTime
    let offset = 0
    for (const tone of cueTonesFor(kind)) {
      const start = now + offset
      const end = start + tone.durationMs / 1000
      const oscillator = audio.createOscillator()
      const gain = audio.createGain()
      oscillator.type = tone.type
      oscillator.frequency.setValueAtTime(tone.frequency, start)
      gain.gain.setValueAtTime(CUE_FLOOR_GAIN, start)
      gain.gain.exponentialRampToValueAtTime(peak, start + CUE_ATTACK_S)
      gain.gain.exponentialRampToValueAtTime(CUE_FLOOR_GAIN, end)
      oscillator.connect(gain)
      gain.connect(audio.destination)
      oscillator.start(start)
      oscillator.stop(end + CUE_TAIL_S)
      offset += tone.durationMs / 1000 + CUE_GAP_S
    }
  } catch {
    // A cue is a courtesy: nothing depends on it sounding.
  }
}

/** Cuts every scheduled tone; the next cue makes a new context. */
export function closeCueAudio(): void {
  const audio = cueAudio
  cueAudio = undefined
  try {
    if (audio !== undefined && audio.state !== 'closed') audio.close().catch(() => {})
  } catch {
    // Closing is best effort as well.
  }
}

// --- map-reaction cue gate ---

export interface MapReactionCueGate {
  shouldPlay(reaction: MapReaction, gameTimeSec: number | undefined): boolean
  clear(): void
}

function cueKey(reaction: MapReaction): string {
  const { coachPlanIdentity: identity, coachPlanRevision: revision } = reaction
  if (typeof identity === 'string' && identity !== '' && typeof revision === 'string' && revision !== '')
    return `${identity}:${revision}`
  return mapReactionKey(reaction)
}

/**
 * Lets each reaction's cue sound once: again only once the game time reaches the expiry that its last report
 * carried, and never again for a reaction without one, until cleared.
 */
export function createMapReactionCueGate(): MapReactionCueGate {
  const heardUntil = new Map<string, number>()
  return {
    shouldPlay(reaction, gameTimeSec) {
      const key = cueKey(reaction)
      const until = heardUntil.get(key)
      const known = gameTimeSec !== undefined && gameTimeSec !== null
      const refused =
        until === Number.POSITIVE_INFINITY || (until !== undefined && (!known || gameTimeSec < until))
      heardUntil.set(
        key,
        typeof reaction.expiresAtGameTimeSec === 'number'
          ? reaction.expiresAtGameTimeSec
          : Number.POSITIVE_INFINITY,
      )
      return !refused
    },
    clear() {
      heardUntil.clear()
    },
  }
}

// --- minimap ---

/** The playable world spans -8288..8288 on both axes. */
export const MINIMAP_WORLD_BOUND = 8288

export interface MinimapPoint {
  /** Percent of the square's width from its left edge. */
  x: number
  /** Percent of the square's height from its top edge; the world's y grows upwards. */
  y: number
}

/** A world position as percentages of the minimap square; a position off the map lands on its edge. */
export function projectToMinimap(position: { x: number; y: number }): MinimapPoint {
  const span = 2 * MINIMAP_WORLD_BOUND
  return {
    x: clamp(((position.x + MINIMAP_WORLD_BOUND) / span) * 100, 0, 100),
    y: clamp(100 - ((position.y + MINIMAP_WORLD_BOUND) / span) * 100, 0, 100),
  }
}
