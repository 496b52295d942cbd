// The control page's own small link to the agent: its settings and a socket that follows their changes.
import { reactive } from 'vue'
import { failureText, getAgentSettings, putAgentSettings } from '../shared/agent-client'
import type { AgentSettings } from '../shared/agent-types'
import { dispatchAgentEvent, singleConfirmedAgentEvents } from '../shared/theme'

export const CONTROLS_RECONNECT_MS = 2000
export const BAD_CONTROLS_EVENT = 'Некорректное событие локального сервиса'

export function createControlsConnection() {
  const state = reactive({
    connected: false,
    settings: null as AgentSettings | null,
    error: '',
  })
  let socket: WebSocket | undefined
  let reconnectTimer: ReturnType<typeof setTimeout> | undefined
  let disposed = false

  async function fetchInitial(): Promise<void> {
    state.settings = await getAgentSettings()
    state.error = ''
  }

  async function setVoiceEnabled(enabled: boolean): Promise<void> {
    state.settings = await putAgentSettings({ tts: { enabled } })
    state.error = ''
  }

  function scheduleReconnect(): void {
    if (disposed || reconnectTimer !== undefined) return
    reconnectTimer = setTimeout(() => {
      reconnectTimer = undefined
      connect()
    }, CONTROLS_RECONNECT_MS)
  }

  const events = singleConfirmedAgentEvents(listen, () => {
    state.connected = false
    scheduleReconnect()
  })

  function connect(): void {
    if (disposed || events.confirming) return
    if (socket !== undefined && (socket.readyState === 0 || socket.readyState === 1)) return
    clearTimeout(reconnectTimer)
    reconnectTimer = undefined
    // A socket that cannot be made throws here and fails the caller (the page's start) as before.
    events.open()
  }

  function listen(current: WebSocket): void {
    if (disposed) {
      current.close()
      return
    }
    socket = current
    current.onopen = () => {
      state.connected = true
      state.error = ''
      if (state.settings === null)
        fetchInitial().catch((failure) => {
          state.error = failureText(failure)
        })
    }
    current.onmessage = (event) => {
      try {
        dispatchAgentEvent(event.data, {
          settings: (settings) => {
            state.settings = settings
          },
        })
      } catch {
        state.error = BAD_CONTROLS_EVENT
      }
    }
    current.onerror = () => {
      state.connected = false
      current.close()
    }
    current.onclose = () => {
      state.connected = false
      if (socket === current) socket = undefined
      scheduleReconnect()
    }
  }

  function dispose(): void {
    disposed = true
    clearTimeout(reconnectTimer)
    reconnectTimer = undefined
    const open = socket
    socket = undefined
    if (open !== undefined && (open.readyState === 0 || open.readyState === 1)) open.close()
  }

  return Object.assign(state, { fetchInitial, setVoiceEnabled, connect, dispose })
}

export type ControlsConnection = ReturnType<typeof createControlsConnection>
