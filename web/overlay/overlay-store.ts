// Everything the content page knows about the match and the agent's advice, and its speech: one plain
// reactive object per page, fed by the initial requests and the agent's event stream.
import { shallowReactive } from 'vue'
import {
  addMapReaction,
  closeCueAudio,
  createMapReactionCueGate,
  filterMapReactions,
  isMapReactionMessage,
  isVisualOnlyMapReaction,
  parseMapReaction,
  playCueTone,
  visibleEnemyLastSeen,
} from '../shared/advice-rules'
import { getAccountSession, getAgentSettings, getAgentStatus } from '../shared/agent-client'
import type {
  AccountSession,
  AdviceMessage,
  AgentEventHandlers,
  AgentSettings,
  AgentStatus,
  EnemyLastSeen,
  MapReaction,
  TtsCommand,
} from '../shared/agent-types'
import { cancelSpeech, claimTtsAdvice, speakText } from '../shared/native-bridge'
import { speakingSettings } from '../shared/settings-defaults'
import { dispatchAgentEvent, singleConfirmedAgentEvents } from '../shared/theme'
import { readAdviceMessage, readAgentStatus, readMapReaction, readTtsCommand } from './agent-records'
import { textOf } from '../shared/agent-text'
import {
  ADVICE_HISTORY_LIMIT,
  computeRuleStacks,
  failureText,
  historyCandidates,
  isGsiMatchActive,
  mergeUniqueById,
  normalizeStatus,
  placeAdvice,
  sameIds,
  type OverlayStatus,
} from './advice-state'

export const RECONNECT_DELAY_MS = 2000
export const SPEAKING_MARK_MS = 4200
export const BAD_EVENT = 'Некорректное событие gsi-agent'

export type PlaybackBlocker = 'lifecycle' | 'panel' | 'host' | 'voice'

/** The blockers that silence speech; it may start only while there is none. */
export class PlaybackGate {
  private readonly blockers = new Set<PlaybackBlocker>(['lifecycle'])

  isBlocked(): boolean {
    return this.blockers.size > 0
  }

  /** True only when the membership changed. */
  setBlocked(blocker: PlaybackBlocker, blocked: boolean): boolean {
    if (this.blockers.has(blocker) === blocked) return false
    if (blocked) this.blockers.add(blocker)
    else this.blockers.delete(blocker)
    return true
  }
}

const CONNECTING = 0
const OPEN = 1

type StackField = 'adviceMessages' | 'macroAdviceMessages' | 'purchaseAdviceMessages' | 'microAdviceMessages'

export function createOverlayStore() {
  const state = shallowReactive({
    connected: false,
    status: null as OverlayStatus | null,
    accountSession: null as AccountSession | null,
    settings: null as AgentSettings | null,
    adviceMessages: [] as AdviceMessage[],
    macroAdviceMessages: [] as AdviceMessage[],
    purchaseAdviceMessages: [] as AdviceMessage[],
    microAdviceMessages: [] as AdviceMessage[],
    mapReactions: [] as MapReaction[],
    enemyLastSeen: [] as EnemyLastSeen[],
    speakingAdviceMessageId: '',
    error: '',
  })

  let socket: WebSocket | undefined
  let reconnectTimer: ReturnType<typeof setTimeout> | undefined
  let currentMatchId = ''
  let disposed = false
  const gate = new PlaybackGate()
  let ttsPlaybackGeneration = 0
  const attemptedAdviceIds = new Set<string>()
  const mapReactionCueGate = createMapReactionCueGate()

  // A settings record may lack a section (see the "settings" event): every reader goes through these.
  const ttsEnabled = () => state.settings?.tts?.enabled === true
  const currentGameTime = () => state.status?.gameTimeSec

  const assignIfIdsChanged = (field: StackField, list: AdviceMessage[]) => {
    if (!sameIds(state[field], list)) state[field] = list
  }

  // --- speech ---

  function stopPlayback() {
    ttsPlaybackGeneration += 1
    state.speakingAdviceMessageId = ''
    closeCueAudio()
    cancelSpeech().catch(() => {})
  }

  function setPlaybackBlocked(blocker: PlaybackBlocker, blocked: boolean) {
    if (gate.setBlocked(blocker, blocked) && blocked) stopPlayback()
  }

  function markSpeaking(id: string) {
    state.speakingAdviceMessageId = id
    setTimeout(() => {
      if (state.speakingAdviceMessageId === id) state.speakingAdviceMessageId = ''
    }, SPEAKING_MARK_MS)
  }

  function cueFor(id: string): { kind: string; reaction?: MapReaction } {
    const advice = state.adviceMessages.find((a) => a.id === id)
    if (advice === undefined) return { kind: 'macro' }
    const reaction = parseMapReaction(advice)
    if (reaction !== undefined) return { kind: 'map_reaction', reaction }
    return { kind: ['micro', 'macro', 'purchase'].includes(advice.channel) ? advice.channel : 'macro' }
  }

  /** One attempt: claimed across the system first, then the cue and at once the speech. */
  async function speakAdvice(command: TtsCommand) {
    // Runs on after the event handler has returned: a malformed command must not end in a stray rejection.
    const text = typeof command?.text === 'string' ? command.text.trim() : ''
    const id = command?.adviceMessageId
    if (text === '' || !ttsEnabled() || gate.isBlocked() || attemptedAdviceIds.has(id)) return
    attemptedAdviceIds.add(id)
    const generation = ++ttsPlaybackGeneration
    const current = () => generation === ttsPlaybackGeneration
    let claimed: boolean
    try {
      claimed = await claimTtsAdvice(id, text, command.ttsDedupePolicy)
    } catch (failure) {
      attemptedAdviceIds.delete(id)
      if (current()) state.error = failureText(failure)
      return
    }
    if (!claimed || !current() || gate.isBlocked()) return
    markSpeaking(id)
    const tts = state.settings?.tts
    const cue = cueFor(id)
    if (cue.reaction === undefined || mapReactionCueGate.shouldPlay(cue.reaction, currentGameTime()))
      playCueTone(cue.kind, tts?.volume)
    try {
      await speakText(text, speakingSettings(tts))
    } catch (failure) {
      if (current()) state.error = failureText(failure)
    }
  }

  /** Speaks the advice on screen now, when speech has just been switched on. */
  function playCurrentAdviceVoice() {
    const candidates = [
      state.microAdviceMessages.find(isMapReactionMessage),
      state.purchaseAdviceMessages[0],
      state.macroAdviceMessages[0],
      state.microAdviceMessages[0],
      state.adviceMessages[0],
    ]
    const advice = candidates.find(
      (a) =>
        a !== undefined && typeof a.text === 'string' && a.text.trim() !== '' && !isVisualOnlyMapReaction(a),
    )
    if (advice === undefined) return
    const command: TtsCommand = { text: advice.text, adviceMessageId: advice.id }
    if (advice.ttsDedupePolicy !== undefined && advice.ttsDedupePolicy !== null)
      command.ttsDedupePolicy = advice.ttsDedupePolicy
    void speakAdvice(command)
  }

  // --- advice state ---

  function clearAdviceState() {
    stopPlayback()
    state.adviceMessages = []
    state.macroAdviceMessages = []
    state.purchaseAdviceMessages = []
    state.microAdviceMessages = []
    state.mapReactions = []
    state.enemyLastSeen = []
    state.speakingAdviceMessageId = ''
    attemptedAdviceIds.clear()
    mapReactionCueGate.clear()
  }

  const currentStacks = () => ({
    macro: state.macroAdviceMessages,
    purchase: state.purchaseAdviceMessages,
    micro: state.microAdviceMessages,
  })

  function rememberAdviceMessage(advice: AdviceMessage) {
    state.adviceMessages = [advice, ...state.adviceMessages.filter((a) => a.id !== advice.id)].slice(
      0,
      ADVICE_HISTORY_LIMIT,
    )
    const placed = placeAdvice(currentStacks(), advice)
    state.macroAdviceMessages = placed.macro
    state.purchaseAdviceMessages = placed.purchase
    state.microAdviceMessages = placed.micro
  }

  function hydrateRuleStacksFromStatus(status: OverlayStatus) {
    const stacks = computeRuleStacks(status, currentStacks(), Date.now())
    assignIfIdsChanged('macroAdviceMessages', stacks.macro)
    assignIfIdsChanged('purchaseAdviceMessages', stacks.purchase)
    assignIfIdsChanged('microAdviceMessages', stacks.micro)
    const last = status.lastAdviceMessage
    if (
      (status.activeAdvice === null || status.activeAdvice === undefined) &&
      last !== null &&
      last !== undefined &&
      [stacks.macro, stacks.purchase, stacks.micro].some((list) => list.some((a) => a.id === last.id)) &&
      !isVisualOnlyMapReaction(last)
    ) {
      void speakAdvice({ text: last.text, adviceMessageId: last.id })
    }
    assignIfIdsChanged(
      'adviceMessages',
      mergeUniqueById(historyCandidates(status), state.adviceMessages).slice(0, ADVICE_HISTORY_LIMIT),
    )
  }

  function rememberStatus(received: AgentStatus) {
    const status = normalizeStatus(received, state.status)
    const matchId = status.matchId === undefined || status.matchId === null ? '' : String(status.matchId)
    if (currentMatchId !== '' && matchId !== '' && matchId !== currentMatchId) clearAdviceState()
    state.status = status
    if (!isGsiMatchActive(status, Date.now())) {
      currentMatchId = ''
      clearAdviceState()
      return
    }
    currentMatchId = matchId
    hydrateRuleStacksFromStatus(status)
    if (Array.isArray(status.mapReactions))
      state.mapReactions = filterMapReactions(status.mapReactions, status.gameTimeSec)
    if (Array.isArray(status.enemyLastSeen))
      state.enemyLastSeen = visibleEnemyLastSeen(status.enemyLastSeen, status.gameTimeSec)
  }

  // --- agent ---

  /** All three or nothing: a failed request applies none of the replies. */
  async function fetchInitial() {
    const [status, settings, session] = await Promise.all([
      getAgentStatus(),
      getAgentSettings(),
      getAccountSession(),
    ])
    state.settings = settings
    setPlaybackBlocked('voice', settings?.tts?.enabled !== true)
    state.accountSession = session
    rememberStatus(readAgentStatus(status))
    state.error = ''
  }

  // Every payload is read field by field before it reaches the state (./agent-records).
  const handlers: AgentEventHandlers = {
    status: (status) => rememberStatus(readAgentStatus(status)),
    settings(settings) {
      const wasOff = state.settings?.tts?.enabled === false
      // Assigned first, as received: a record without `tts` then fails here and stays.
      state.settings = settings
      setPlaybackBlocked('voice', settings.tts.enabled !== true)
      if (wasOff && settings.tts.enabled === true && settings.tts.provider === 'webview_browser')
        playCurrentAdviceVoice()
    },
    advice_message(payload) {
      const advice = readAdviceMessage(payload)
      if (advice !== undefined) rememberAdviceMessage(advice)
    },
    map_reaction(payload) {
      const reaction = readMapReaction(payload)
      if (reaction === undefined) return
      if (ttsEnabled() && mapReactionCueGate.shouldPlay(reaction, currentGameTime()))
        playCueTone('map_reaction', state.settings?.tts?.volume)
      state.mapReactions = addMapReaction(state.mapReactions, reaction)
    },
    tts_command: (command) => void speakAdvice(readTtsCommand(command)),
    match_reset: clearAdviceState,
    error(payload) {
      const message = textOf((payload as { message?: unknown } | null)?.message)
      if (message !== undefined) state.error = message
    },
  }

  function scheduleReconnect() {
    if (disposed || reconnectTimer !== undefined) return
    reconnectTimer = setTimeout(() => {
      reconnectTimer = undefined
      connect()
    }, RECONNECT_DELAY_MS)
  }

  const events = singleConfirmedAgentEvents(listen, () => {
    state.connected = false
    scheduleReconnect()
  })

  function connect() {
    if (disposed || events.confirming) return
    if (socket !== undefined && (socket.readyState === CONNECTING || socket.readyState === OPEN)) return
    clearTimeout(reconnectTimer)
    reconnectTimer = undefined
    // A socket that cannot be made throws here and fails the caller (the page's start) as before.
    events.open()
  }

  function listen(opened: WebSocket) {
    if (disposed) {
      opened.close()
      return
    }
    socket = opened
    opened.onopen = () => {
      state.connected = true
      state.error = ''
      if (state.status === null || state.settings === null) fetchInitial().catch(() => {})
    }
    opened.onclose = () => {
      state.connected = false
      if (socket === opened) socket = undefined
      scheduleReconnect()
    }
    opened.onerror = () => {
      state.connected = false
      opened.close()
    }
    opened.onmessage = (message: MessageEvent) => {
      try {
        dispatchAgentEvent(message.data, handlers)
      } catch {
        state.error = BAD_EVENT
      }
    }
  }

  function dispose() {
    disposed = true
    stopPlayback()
    clearTimeout(reconnectTimer)
    reconnectTimer = undefined
    const last = socket
    socket = undefined
    state.connected = false
    if (last !== undefined && (last.readyState === CONNECTING || last.readyState === OPEN)) last.close()
  }

  return Object.assign(state, {
    fetchInitial,
    connect,
    dispose,
    clearAdviceState,
    setPlaybackBlocked,
    stopPlayback,
    speakAdvice,
    markSpeaking,
    playCurrentAdviceVoice,
  })
}

export type OverlayStore = ReturnType<typeof createOverlayStore>
