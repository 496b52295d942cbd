// The advice window's pure rules: card texts and icons, game image addresses, the gauge, the build strip
// and the skill hints. The components only draw what these return.
import type { AdviceMessage, AgentStatus, MapReaction } from '../shared/agent-types'
import { imageCdnUrl } from '../shared/theme'

/** Trailing white space, then every period at the end, go; leading blanks and inner periods stay. */
export function stripTrailingPeriods(text: string): string {
  return text.trimEnd().replace(/\.+$/, '')
}

export type IconKey =
  | 'coins'
  | 'shield-alert'
  | 'swords'
  | 'eye'
  | 'eye-off'
  | 'map-pin'
  | 'crosshair'
  | 'waves'
  | 'zap'
  | 'skull'
  | 'route'
  | 'bell-ring'
  | 'house'

const CATEGORY_ICONS: ReadonlyMap<string, IconKey> = new Map([
  ['danger', 'shield-alert'],
  ['fight', 'swords'],
  ['objective', 'map-pin'],
  ['map_reaction', 'crosshair'],
  ['lane_wave', 'waves'],
  ['resource', 'coins'],
  ['farm', 'coins'],
  ['item', 'zap'],
  ['death', 'skull'],
])

export function adviceIconKey(advice: Pick<AdviceMessage, 'channel' | 'category' | 'priority'>): IconKey {
  if (advice.channel === 'purchase') return 'coins'
  if (advice.category === 'vision') return advice.priority === 'emergency' ? 'eye-off' : 'eye'
  return CATEGORY_ICONS.get(advice.category) ?? 'route'
}

const REACTION_ICONS: ReadonlyMap<string, IconKey> = new Map([
  ['enemy_ward', 'eye'],
  ['ally_tower_dive', 'shield-alert'],
  ['isolated_ally_gank', 'crosshair'],
  ['favorable_chase', 'route'],
  ['objective_collapse', 'swords'],
  ['enemy_objective_threat', 'eye'],
  ['objective_contest', 'swords'],
  ['enemy_teleport_threat', 'bell-ring'],
  ['base_pressure', 'house'],
])

export function mapReactionIcon(kind: string): IconKey {
  return REACTION_ICONS.get(kind) ?? 'map-pin'
}

export function mapReactionMarkerClasses(reaction: MapReaction): string[] {
  const classes = [
    'map-reaction-marker',
    `severity-${reaction.severity}`,
    `kind-${reaction.kind.replaceAll('_', '-')}`,
  ]
  if (reaction.kind === 'enemy_ward' && reaction.wardType !== undefined)
    classes.push(`ward-${reaction.wardType}`)
  return classes
}

// --- game images ---

const ITEM_IMAGE_ALIASES: ReadonlyMap<string, string> = new Map([
  ['item_power_treads_agi', 'power_treads'],
  ['item_power_treads_int', 'power_treads'],
  ['item_power_treads_str', 'power_treads'],
  ['item_sphere', 'sphere'],
  ['item_tiara_of_selemener', 'tiara_of_selemene'],
])

// The names come from the agent: encoded, a name can only ever be one file name under the image folder.
const imageUrl = (folder: string, name: string, suffix: string) =>
  imageCdnUrl(`/apps/dota2/images/${folder}/${encodeURIComponent(name)}${suffix}`)

export function itemImageUrls(itemName: string): string[] {
  const name = itemName.startsWith('item_recipe_')
    ? 'recipe'
    : (ITEM_IMAGE_ALIASES.get(itemName) ?? itemName.replace(/^item_/, ''))
  return [imageUrl('dota_react/items', name, '.png'), imageUrl('items', name, '_lg.png')]
}

export function abilityImageUrls(abilityName: string): string[] {
  return [
    imageUrl('dota_react/abilities', abilityName, '.png'),
    imageUrl('abilities', abilityName, '_hp1.png'),
  ]
}

export function heroImageUrls(heroName: string): string[] {
  const name = heroName.replace(/^npc_dota_hero_/, '')
  return [imageUrl('dota_react/heroes/icons', name, '.png'), imageUrl('heroes', name, '_icon.png')]
}

/**
 * Vue keys for a list whose natural keys may repeat: the first of each key keeps it, a later one gets its
 * occurrence number, so no two elements share a key.
 */
export function occurrenceKeys(keys: readonly string[]): string[] {
  const seen = new Map<string, number>()
  return keys.map((key) => {
    const count = (seen.get(key) ?? 0) + 1
    seen.set(key, count)
    return count === 1 ? key : `${key}#${count}`
  })
}

export function isMultiItemPurchase(advice: AdviceMessage | null | undefined): boolean {
  const purchase = advice?.meta?.purchaseAdvice
  return Array.isArray(purchase?.itemNames) && (purchase.itemName === undefined || purchase.itemName === null)
}

// --- match advantage gauge ---

export interface MatchAdvantageInput {
  state: string
  winProbabilityPercent: number
}

export interface AdvantageGauge {
  /** The CSS colour of the side that leads. */
  tone: string
  /** Percent of its half that the fill covers; 0 shows none. */
  fillPercent: number
  side: 'upper' | 'lower' | undefined
  label: string
}

const STATE_LABELS: ReadonlyMap<string, string> = new Map([
  ['critical', 'Критическое отставание'],
  ['behind', 'Небольшое отставание'],
  ['even', 'Равная игра'],
])

export function advantageGauge(advantage: MatchAdvantageInput): AdvantageGauge {
  const p = Math.min(100, Math.max(0, advantage.winProbabilityPercent))
  const d = Math.abs(p - 50)
  const strength = Math.round(Math.min(1, Math.max(0, (d - 1) / 17)) * 90)
  const leader = p > 50 ? '--success' : '--danger'
  return {
    tone:
      strength === 0 ? 'var(--warning)' : `color-mix(in srgb, var(${leader}) ${strength}%, var(--warning))`,
    fillPercent: Math.min(100, 2 * d),
    side: p > 50 ? 'upper' : p < 50 ? 'lower' : undefined,
    label:
      STATE_LABELS.get(advantage.state) ?? (p >= 65 ? 'Уверенное преимущество' : 'Небольшое преимущество'),
  }
}

// --- build strip ---

export type MetaBuildStrip = NonNullable<AgentStatus['metaBuildStrip']>

export interface BuildStripEntry {
  key: string
  itemName: string
  count?: number
  averageMinute?: number
  current: boolean
  situational: boolean
  starting: boolean
}

/** The starting purchase while the agent lists one, else the item build with its first entry current. */
export function buildStripEntries(strip: Partial<MetaBuildStrip> | null | undefined): BuildStripEntry[] {
  const starting = strip?.startingItems ?? []
  if (starting.length > 0) {
    return starting.map((item) => ({
      key: `starting:${item.itemName}`,
      itemName: item.itemName,
      count: item.count,
      current: false,
      situational: false,
      starting: true,
    }))
  }
  return (strip?.items ?? []).map((item, index) => {
    const entry: BuildStripEntry = {
      key: `${item.itemName}:${item.kind}`,
      itemName: item.itemName,
      current: index === 0,
      situational: item.kind === 'situational',
      starting: false,
    }
    if (item.averageMinute !== undefined && item.averageMinute !== null)
      entry.averageMinute = item.averageMinute
    return entry
  })
}

const timingMinute = (averageMinute: number | undefined) =>
  typeof averageMinute === 'number' && Number.isFinite(averageMinute) && averageMinute >= 0
    ? Math.ceil(averageMinute)
    : undefined

export function buildTimingLabel(averageMinute: number | undefined): string | undefined {
  const minute = timingMinute(averageMinute)
  return minute === undefined ? undefined : `${minute}:00`
}

export function buildTimingState(
  averageMinute: number | undefined,
  gameTimeSec: number | undefined,
): 'late' | 'on-time' {
  const minute = timingMinute(averageMinute)
  return minute !== undefined && typeof gameTimeSec === 'number' && gameTimeSec > minute * 60
    ? 'late'
    : 'on-time'
}

export function buildTimingHint(averageMinute: number | undefined, gameTimeSec: number | undefined): string {
  const state = buildTimingState(averageMinute, gameTimeSec)
  return `Средний тайминг Pro Tracker ${buildTimingLabel(averageMinute) ?? ''}, ${
    state === 'late' ? 'тайминг уже прошёл' : 'ещё успеваешь'
  }`
}

// --- skill hints ---

export type SkillBuildHint = NonNullable<AgentStatus['skillBuildHints']>[number]

export function isTalentHint(hint: SkillBuildHint): boolean {
  return hint.isTalent === true || hint.abilityName.startsWith('special_bonus_')
}

const named = (hint: SkillBuildHint) =>
  typeof hint.readableName === 'string' && hint.readableName !== '' ? hint.readableName : undefined

export function talentSideLetter(hint: SkillBuildHint): string {
  return hint.talentSide === 'left' ? 'Л' : hint.talentSide === 'right' ? 'П' : 'Т'
}

export function skillHintText(hint: SkillBuildHint): string {
  const name = named(hint)
  if (isTalentHint(hint)) {
    const side = hint.talentSide === 'left' ? 'Левый' : hint.talentSide === 'right' ? 'Правый' : 'Нужный'
    return `${side} талант${name === undefined ? ' по билду' : `: ${name}`}`
  }
  return name === undefined ? 'Прокачай способность' : `Прокачай: ${name}`
}

export const skillHintKey = (hint: SkillBuildHint) => `${hint.level}:${hint.abilityName}`

export function skillBuildCardKey(hints: readonly SkillBuildHint[]): string {
  return `skill-build:${hints.map(skillHintKey).join('|')}`
}
