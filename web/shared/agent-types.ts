// The agent's requests, replies and events as the pages use them. Fields the pages do not read are left
// out; the agent may send more. Time stamps are ISO 8601 texts, or dates where the main page's client has
// already read them as such: every consumer takes both.

export type AgentTimeStamp = string | Date

export type PlayerRole = 'carry' | 'mid' | 'offlane' | 'soft_support' | 'hard_support' | 'unknown'

// --- settings ---

export interface AgentTtsSettings {
  enabled: boolean
  provider?: 'windows_native' | 'webview_browser'
  voice?: string
  rate?: number
  volume?: number
}

export interface AgentOverlaySettings {
  enabled: boolean
  opacity?: number
  scale?: number
  position?: string
  offsetX?: number
  offsetY?: number
}

export interface StratzRoleStats {
  role: string
  matches: number
  wins?: number
  winRate?: number
  recentResults?: Array<'win' | 'loss'>
  recentMatchPerformance?: Array<{ result: 'win' | 'loss'; imp: number }>
  winRateTrend?: number[]
}

export interface StratzProfile {
  updatedAt?: AgentTimeStamp
  recentResults?: Array<'win' | 'loss'>
  recentMatchPerformance?: Array<{ result: 'win' | 'loss'; imp: number }>
  recentMatches?: number
  recentWinRate?: number
  recentWinRateTrend?: number[]
  totalWinRate?: number
  seasonRank?: number
  leaderboardRank?: number
  roleStats: StratzRoleStats[]
}

export interface SteamAccount {
  steamId: string
  personaName?: string
  stratz?: StratzProfile
}

export interface AgentSettings {
  tts: AgentTtsSettings
  overlay: AgentOverlaySettings
  playerRole?: PlayerRole
  account: { steam?: SteamAccount }
}

/** The three changes the pages send: one field, nested as in the record. */
export type AgentSettingsPatch =
  { playerRole: PlayerRole } | { overlay: { enabled: boolean } } | { tts: { enabled: boolean } }

// --- status and advice ---

export interface WorldPosition {
  x: number
  y: number
}

export interface MapReaction {
  kind: string
  severity: 'warning' | 'critical'
  action?: string
  position: WorldPosition
  wardType?: 'observer' | 'sentry'
  targetId?: string
  cooldownKey?: string
  coachPlanIdentity?: string
  coachPlanRevision?: string
  text?: string
  visualOnly?: boolean
  expiresAtGameTimeSec?: number
  confidence?: string
  lane?: string
  targetHeroName?: string
  voice?: string
  allyCount?: number
  enemyCount?: number
}

export interface AdviceMessage {
  id: string
  channel: string
  adviceRuleId?: string
  directive?: string
  text: string
  createdAt: AgentTimeStamp
  expiresAtGameTimeSec?: number
  ttsDedupePolicy?: 'message_and_text' | 'message_id' | null
  priority: string
  category: string
  meta?: {
    mapReaction?: MapReaction
    purchaseAdvice?: { itemNames?: string[]; itemName?: string }
  }
}

export interface EnemyLastSeen {
  heroName: string
  position: WorldPosition
  lastSeenAtGameTimeSec: number
  expiresAtGameTimeSec: number
}

export interface AgentGameState {
  phase?: string
  gameTimeSec?: number
  matchId?: string
}

export interface AgentStatus {
  gsi?: { connected?: boolean; lastPayloadAt?: AgentTimeStamp | null }
  gsiConnected?: boolean
  game?: AgentGameState
  currentState?: AgentGameState
  activeAdvice?: { macro?: AdviceMessage; purchase?: AdviceMessage; micro?: AdviceMessage[] }
  lastAdviceMessage?: AdviceMessage
  metaBuildStrip?: {
    items: Array<{ itemName: string; kind?: string; averageMinute?: number }>
    startingItems: Array<{ itemName: string; count: number }>
  }
  skillBuildHints?: Array<{
    level: number
    abilityName: string
    isTalent?: boolean
    talentSide?: 'left' | 'right'
    readableName?: string
  }>
  matchAdvantage?: { state: string; winProbability: number }
  mapReactions?: MapReaction[]
  enemyLastSeen?: EnemyLastSeen[]
}

export interface TtsCommand {
  text: string
  adviceMessageId: string
  /** Absent or null: "message_and_text". */
  ttsDedupePolicy?: 'message_and_text' | 'message_id' | null
}

// --- account ---

export interface Account {
  id: string
  email?: string
}

export interface AccountSession {
  authenticated: boolean
  account?: Account | null
}

export interface AccountVerification {
  resendAvailableAt?: AgentTimeStamp
  devCode?: string
}

export interface RevokedDesktopSession {
  machineName?: string
}

export interface RegisterRequest {
  email: string
  password: string
  language: 'ru' | 'en'
}

export interface LoginRequest {
  email: string
  password: string
  language: 'ru' | 'en'
}

export interface ResendRequest {
  email: string
  language: 'ru' | 'en'
}

export interface ConfirmRequest {
  email: string
  code: string
}

export interface ConfirmReply {
  session: AccountSession
  revokedDesktopSession?: RevokedDesktopSession | null
}

export interface LoginReply {
  ok?: boolean
  verification?: AccountVerification
  session?: AccountSession
  revokedDesktopSession?: RevokedDesktopSession | null
  error?: string
}

export interface PasswordResetConfirmRequest {
  email: string
  code: string
  newPassword: string
}

// --- coaching ---

export interface CoachingMoment {
  response: 'done' | 'partial' | 'not_done' | 'unassessable'
  skill: string
  gameTimeSec: number
  title: string
  action: string
}

export interface CoachingFocus {
  title: string
  ifThen: string
  confidence: 'observation' | 'possible_pattern' | 'stable_pattern'
  matchCount: number
  opportunityCount: number
  skill: string
}

export interface CoachingProgress {
  latestMatch?: {
    completedAt: AgentTimeStamp
    outcome: string
    heroName?: string
    playerRole: string
    learned: string
    nextFocus?: CoachingFocus | null
    moments: CoachingMoment[]
  }
  nextFocus?: CoachingFocus | null
}

// --- events ---

export interface AgentEventPayloads {
  status: AgentStatus
  settings: AgentSettings
  advice_message: AdviceMessage
  map_reaction: MapReaction
  tts_command: TtsCommand
  match_reset: unknown
  error: { message: string }
}

export type AgentEventType = keyof AgentEventPayloads

export type AgentEvent = {
  [K in AgentEventType]: { type: K; payload: AgentEventPayloads[K] }
}[AgentEventType]

export type AgentEventHandlers = {
  [K in AgentEventType]?: (payload: AgentEventPayloads[K]) => void
}
