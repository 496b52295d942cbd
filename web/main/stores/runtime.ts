// Everything the main page knows about the agent: its one event socket, the last status, the settings
// record, the account session and the last-match review, and the page's error text.
import { defineStore } from 'pinia'
import { reactive, ref, shallowRef } from 'vue'
import { openConfirmedAgentEvents } from '../../shared/theme'
import type {
  AccountSession,
  AccountVerification,
  AgentEvent,
  AgentSettings,
  AgentSettingsPatch,
  AgentStatus,
  CoachingProgress,
} from '../../shared/agent-types'
import { createAccountActions } from '../account/account-actions'
import { agentApi, rejectErrorReply, unwrapAgentReply } from '../agent-api'
import { createHomeActions } from '../home/home-actions'
import { readCoachingProgress } from '../review/review'
import { boundText, textOf } from '../../shared/agent-text'

export const RECONNECT_DELAY_MS = 2000
export const LOCAL_TTS_ENABLED_KEY = 'morvash.localTtsEnabled'
export const BAD_EVENT_TEXT = 'Некорректное событие gsi-agent'
export const COACHING_FAILED_TEXT = 'Не удалось загрузить разбор последнего матча'
export const SETTINGS_SAVE_FAILED_TEXT = 'Не удалось сохранить настройки'
// No caller shows these: a failed read of the initial load is dropped.
const READ_FAILED_TEXT = 'gsi-agent не ответил'

const CONNECTING = 0
const OPEN = 1

function rememberTtsEnabled(settings: AgentSettings): void {
  const text = settings.tts.enabled ? 'true' : 'false'
  try {
    localStorage.setItem(LOCAL_TTS_ENABLED_KEY, text)
  } catch {
    // Storage is a convenience copy; a page without it works the same.
  }
}

export const useRuntimeStore = defineStore('runtime', () => {
  const connected = ref(false)
  const status = shallowRef<AgentStatus | undefined>()
  const settings = shallowRef<AgentSettings | undefined>()
  const accountSession = shallowRef<AccountSession | undefined>()
  const accountRegistration = shallowRef<AccountVerification | undefined>()
  const coachingProgress = shallowRef<CoachingProgress | undefined>()
  const coachingProgressLoading = ref(false)
  const coachingProgressError = ref('')
  const error = ref('')
  const socket = shallowRef<WebSocket | undefined>()
  const reconnectTimer = shallowRef<ReturnType<typeof setTimeout> | undefined>()

  function isSignedIn(): boolean {
    return accountSession.value?.authenticated === true
  }

  function rememberStatus(next: AgentStatus): void {
    status.value = next
  }

  function requestCoachingProgress(): Promise<CoachingProgress> {
    return unwrapAgentReply(agentApi.coaching.progress.get(), COACHING_FAILED_TEXT).then((data) =>
      readCoachingProgress(rejectErrorReply(data, COACHING_FAILED_TEXT)),
    )
  }

  async function fetchCoachingProgress(): Promise<void> {
    if (!isSignedIn()) {
      coachingProgress.value = undefined
      coachingProgressError.value = ''
      return
    }
    coachingProgressLoading.value = true
    coachingProgressError.value = ''
    try {
      coachingProgress.value = await requestCoachingProgress()
    } catch (failure) {
      coachingProgressError.value =
        failure instanceof Error && failure.message !== '' ? boundText(failure.message) : COACHING_FAILED_TEXT
      throw failure
    } finally {
      coachingProgressLoading.value = false
    }
  }

  async function fetchInitial(): Promise<void> {
    try {
      accountSession.value = await unwrapAgentReply(agentApi.account.session.get(), READ_FAILED_TEXT)
    } catch {
      // No session is the same as no reply: the account screen stays.
    }
    const signedIn = isSignedIn()
    coachingProgressLoading.value = signedIn
    coachingProgressError.value = ''
    if (!signedIn) coachingProgress.value = undefined

    const [statusReply, settingsReply, coachingReply] = await Promise.allSettled([
      unwrapAgentReply(agentApi.status.get(), READ_FAILED_TEXT),
      unwrapAgentReply(agentApi.settings.get(), READ_FAILED_TEXT),
      signedIn ? requestCoachingProgress() : Promise.resolve(undefined),
    ])
    coachingProgressLoading.value = false
    if (statusReply.status === 'fulfilled') rememberStatus(statusReply.value)
    if (settingsReply.status === 'rejected') throw settingsReply.reason
    settings.value = settingsReply.value
    if (signedIn) {
      if (coachingReply.status === 'fulfilled') coachingProgress.value = coachingReply.value
      else coachingProgressError.value = COACHING_FAILED_TEXT
    }
    error.value = ''
    rememberTtsEnabled(settingsReply.value)
  }

  async function fetchStatus(): Promise<void> {
    rememberStatus(await unwrapAgentReply(agentApi.status.get(), READ_FAILED_TEXT))
  }

  /** One event of the stream; a payload that does not fit fails here, and the caller reports it. */
  function applyEvent(event: AgentEvent): void {
    switch (event.type) {
      case 'status':
        rememberStatus(event.payload)
        break
      case 'settings':
        settings.value = event.payload
        rememberTtsEnabled(event.payload)
        break
      case 'match_reset':
        fetchCoachingProgress().catch(() => {})
        break
      case 'error': {
        // Only a text is a message; the banner shows it bounded.
        const message = textOf((event.payload as { message?: unknown } | null)?.message)
        if (message !== undefined) error.value = message
        break
      }
      default:
        // Advice, map reactions and speech belong to the overlay; any other type is not ours.
        break
    }
  }

  async function updateSettings(patch: AgentSettingsPatch): Promise<void> {
    const saved = rejectErrorReply(
      await unwrapAgentReply(agentApi.settings.put(patch), SETTINGS_SAVE_FAILED_TEXT),
      SETTINGS_SAVE_FAILED_TEXT,
    )
    settings.value = saved
    error.value = ''
    rememberTtsEnabled(saved)
  }

  function scheduleReconnect(): void {
    if (reconnectTimer.value !== undefined) return
    reconnectTimer.value = setTimeout(() => {
      reconnectTimer.value = undefined
      connect()
    }, RECONNECT_DELAY_MS)
  }

  // Between the ask and the shell's answer, a second connect would open a second socket.
  let confirming = false

  function connect(): void {
    const current = socket.value
    if (confirming) return
    if (current !== undefined && (current.readyState === CONNECTING || current.readyState === OPEN)) return
    if (reconnectTimer.value !== undefined) {
      clearTimeout(reconnectTimer.value)
      reconnectTimer.value = undefined
    }
    // Refused (the agent's port is not the agent's, or a subprotocol the browser refuses, such as a token
    // with "/" or "="): counted as a closed socket, so the page keeps trying and its start goes on.
    const refused = () => {
      confirming = false
      connected.value = false
      scheduleReconnect()
    }
    confirming = true
    try {
      openConfirmedAgentEvents(listen, refused)
    } catch {
      refused()
    }
  }

  function listen(opened: WebSocket): void {
    confirming = false
    socket.value = opened
    opened.addEventListener('open', () => {
      connected.value = true
      error.value = ''
      if (accountSession.value === undefined || settings.value === undefined) fetchInitial().catch(() => {})
    })
    opened.addEventListener('close', () => {
      connected.value = false
      if (socket.value === opened) socket.value = undefined
      scheduleReconnect()
    })
    opened.addEventListener('error', () => {
      connected.value = false
      opened.close()
    })
    opened.addEventListener('message', (message: MessageEvent) => {
      try {
        applyEvent(JSON.parse(String(message.data)) as AgentEvent)
      } catch {
        error.value = BAD_EVENT_TEXT
      }
    })
  }

  // The account, Steam and statistics actions write the store's fields through one reactive view.
  const fields = reactive({
    settings,
    accountSession,
    accountRegistration,
    coachingProgress,
    coachingProgressError,
    error,
  })
  const accountActions = createAccountActions(fields, { api: agentApi, fetchInitial, fetchStatus })
  const homeActions = createHomeActions(fields, agentApi)

  return {
    connected,
    status,
    settings,
    accountSession,
    accountRegistration,
    coachingProgress,
    coachingProgressLoading,
    coachingProgressError,
    error,
    socket,
    reconnectTimer,
    connect,
    scheduleReconnect,
    fetchInitial,
    fetchStatus,
    fetchCoachingProgress,
    applyEvent,
    rememberStatus,
    updateSettings,
    ...accountActions,
    ...homeActions,
  }
})

export type RuntimeStore = ReturnType<typeof useRuntimeStore>
