// The agent's records as the content page takes them, field by field: a field of the wrong type counts as
// absent and the rest of the record stays, a list keeps the entries that read, and every text is bounded.
// One malformed field then drops what it carries, never a whole card, the page or a later status.
import type {
  AdviceMessage,
  AgentGameState,
  AgentStatus,
  EnemyLastSeen,
  MapReaction,
  TtsCommand,
  WorldPosition,
} from '../shared/agent-types'
import {
  assignRead,
  booleanOf,
  idOf,
  isRecord,
  listOf,
  nameOf,
  numberOf,
  textOf,
  timeStampOf,
} from '../shared/agent-text'

function readPosition(raw: unknown): WorldPosition | undefined {
  if (!isRecord(raw)) return undefined
  const x = numberOf(raw.x)
  const y = numberOf(raw.y)
  return x === undefined || y === undefined ? undefined : { x, y }
}

const dedupePolicyOf = (value: unknown): TtsCommand['ttsDedupePolicy'] | undefined =>
  value === 'message_and_text' || value === 'message_id' || value === null ? value : undefined

/** A reaction with a kind and a place on the map; none without them. */
export function readMapReaction(raw: unknown): MapReaction | undefined {
  if (!isRecord(raw)) return undefined
  const kind = nameOf(raw.kind)
  const position = readPosition(raw.position)
  if (kind === undefined || position === undefined) return undefined
  return assignRead<MapReaction>(
    // Another severity stays what it is: it draws with the warning look, and an advice's reaction with it
    // is no reaction at all.
    { kind, severity: (nameOf(raw.severity) ?? '') as MapReaction['severity'], position },
    {
      action: nameOf(raw.action),
      wardType: raw.wardType === 'observer' || raw.wardType === 'sentry' ? raw.wardType : undefined,
      targetId: idOf(raw.targetId),
      cooldownKey: idOf(raw.cooldownKey),
      coachPlanIdentity: idOf(raw.coachPlanIdentity),
      coachPlanRevision: idOf(raw.coachPlanRevision),
      text: textOf(raw.text),
      visualOnly: booleanOf(raw.visualOnly),
      expiresAtGameTimeSec: numberOf(raw.expiresAtGameTimeSec),
      confidence: nameOf(raw.confidence),
      lane: nameOf(raw.lane),
      targetHeroName: nameOf(raw.targetHeroName),
      voice: textOf(raw.voice),
      allyCount: numberOf(raw.allyCount),
      enemyCount: numberOf(raw.enemyCount),
    },
  )
}

export function readEnemyLastSeen(raw: unknown): EnemyLastSeen | undefined {
  if (!isRecord(raw)) return undefined
  const heroName = nameOf(raw.heroName)
  const position = readPosition(raw.position)
  const lastSeenAtGameTimeSec = numberOf(raw.lastSeenAtGameTimeSec)
  const expiresAtGameTimeSec = numberOf(raw.expiresAtGameTimeSec)
  if (
    heroName === undefined ||
    position === undefined ||
    lastSeenAtGameTimeSec === undefined ||
    expiresAtGameTimeSec === undefined
  )
    return undefined
  return { heroName, position, lastSeenAtGameTimeSec, expiresAtGameTimeSec }
}

function readAdviceMeta(raw: unknown): AdviceMessage['meta'] | undefined {
  if (!isRecord(raw)) return undefined
  const meta: NonNullable<AdviceMessage['meta']> = {}
  // Read as a pushed reaction is; the rules that use it check the fields they need (an action, say).
  const reaction = readMapReaction(raw.mapReaction)
  if (reaction !== undefined) meta.mapReaction = reaction
  if (isRecord(raw.purchaseAdvice)) {
    meta.purchaseAdvice = assignRead<NonNullable<NonNullable<AdviceMessage['meta']>['purchaseAdvice']>>(
      {},
      {
        itemNames: listOf(raw.purchaseAdvice.itemNames, nameOf),
        itemName: nameOf(raw.purchaseAdvice.itemName),
      },
    )
  }
  return meta
}

/** An advice with an id; its other fields as they read (a text that is not one shows as none). */
export function readAdviceMessage(raw: unknown): AdviceMessage | undefined {
  if (!isRecord(raw)) return undefined
  const id = idOf(raw.id)
  if (id === undefined) return undefined
  return assignRead<AdviceMessage>(
    {
      id,
      channel: nameOf(raw.channel) ?? '',
      text: textOf(raw.text) ?? '',
      createdAt: timeStampOf(raw.createdAt) ?? '',
      priority: nameOf(raw.priority) ?? '',
      category: nameOf(raw.category) ?? '',
    },
    {
      adviceRuleId: idOf(raw.adviceRuleId),
      directive: nameOf(raw.directive),
      expiresAtGameTimeSec: numberOf(raw.expiresAtGameTimeSec),
      ttsDedupePolicy: dedupePolicyOf(raw.ttsDedupePolicy),
      meta: readAdviceMeta(raw.meta),
    },
  )
}

function readGameState(raw: unknown): AgentGameState | undefined {
  if (!isRecord(raw)) return undefined
  return assignRead<AgentGameState>(
    {},
    { phase: nameOf(raw.phase), gameTimeSec: numberOf(raw.gameTimeSec), matchId: idOf(raw.matchId) },
  )
}

type Status = Required<AgentStatus>

function readActiveAdvice(raw: unknown): Status['activeAdvice'] | undefined {
  if (!isRecord(raw)) return undefined
  return assignRead<Status['activeAdvice']>(
    {},
    {
      macro: readAdviceMessage(raw.macro),
      purchase: readAdviceMessage(raw.purchase),
      micro: listOf(raw.micro, readAdviceMessage),
    },
  )
}

function readBuildStrip(raw: unknown): Status['metaBuildStrip'] | undefined {
  if (!isRecord(raw)) return undefined
  const items = listOf(raw.items, (entry) => {
    if (!isRecord(entry)) return undefined
    const itemName = nameOf(entry.itemName)
    if (itemName === undefined) return undefined
    return assignRead<Status['metaBuildStrip']['items'][number]>(
      { itemName },
      { kind: nameOf(entry.kind), averageMinute: numberOf(entry.averageMinute) },
    )
  })
  const startingItems = listOf(raw.startingItems, (entry) => {
    if (!isRecord(entry)) return undefined
    const itemName = nameOf(entry.itemName)
    return itemName === undefined ? undefined : { itemName, count: numberOf(entry.count) ?? 1 }
  })
  return { items: items ?? [], startingItems: startingItems ?? [] }
}

function readSkillHint(raw: unknown): Status['skillBuildHints'][number] | undefined {
  if (!isRecord(raw)) return undefined
  const abilityName = nameOf(raw.abilityName)
  if (abilityName === undefined) return undefined
  return assignRead<Status['skillBuildHints'][number]>(
    { level: numberOf(raw.level) ?? 0, abilityName },
    {
      isTalent: booleanOf(raw.isTalent),
      talentSide: raw.talentSide === 'left' || raw.talentSide === 'right' ? raw.talentSide : undefined,
      readableName: textOf(raw.readableName),
    },
  )
}

function readMatchAdvantage(raw: unknown): Status['matchAdvantage'] | undefined {
  if (!isRecord(raw)) return undefined
  const winProbability = numberOf(raw.winProbability)
  return winProbability === undefined ? undefined : { state: nameOf(raw.state) ?? '', winProbability }
}

/** The status with every member that reads; a status that is no record reads as an empty one. */
export function readAgentStatus(raw: unknown): AgentStatus {
  if (!isRecord(raw)) return {}
  const gsi = isRecord(raw.gsi)
    ? assignRead<NonNullable<AgentStatus['gsi']>>(
        {},
        {
          connected: booleanOf(raw.gsi.connected),
          lastPayloadAt: raw.gsi.lastPayloadAt === null ? null : timeStampOf(raw.gsi.lastPayloadAt),
        },
      )
    : undefined
  return assignRead<AgentStatus>(
    {},
    {
      gsi,
      gsiConnected: booleanOf(raw.gsiConnected),
      game: readGameState(raw.game),
      currentState: readGameState(raw.currentState),
      activeAdvice: readActiveAdvice(raw.activeAdvice),
      lastAdviceMessage: readAdviceMessage(raw.lastAdviceMessage),
      metaBuildStrip: readBuildStrip(raw.metaBuildStrip),
      skillBuildHints: listOf(raw.skillBuildHints, readSkillHint),
      matchAdvantage: readMatchAdvantage(raw.matchAdvantage),
      mapReactions: listOf(raw.mapReactions, readMapReaction),
      enemyLastSeen: listOf(raw.enemyLastSeen, readEnemyLastSeen),
    },
  )
}

/** A speech request; without an id or a text it asks for nothing (an empty text is never spoken). */
export function readTtsCommand(raw: unknown): TtsCommand {
  if (!isRecord(raw)) return { text: '', adviceMessageId: '' }
  return assignRead<TtsCommand>(
    { text: textOf(raw.text) ?? '', adviceMessageId: idOf(raw.adviceMessageId) ?? '' },
    { ttsDedupePolicy: dedupePolicyOf(raw.ttsDedupePolicy) },
  )
}
