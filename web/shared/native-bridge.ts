// One wrapper per native command and event the pages use. Each asks afresh whether the page runs inside the
// desktop shell; outside it (a plain browser during development) it calls nothing and gives a fixed,
// harmless answer.
import { desktopBridge, invokeNative, subscribeNativeEvent, type NativeEventRecord } from './theme'

export { invokeNative, type NativeBridge, type NativeEventRecord } from './theme'

export function isDesktopRuntime(): boolean {
  return desktopBridge() !== undefined
}

export const TtsProvider = { WindowsNative: 'windows_native', WebviewBrowser: 'webview_browser' } as const
export type TtsProvider = (typeof TtsProvider)[keyof typeof TtsProvider]

export const TtsDedupePolicy = { MessageAndText: 'message_and_text', MessageOnly: 'message_id' } as const
export type TtsDedupePolicy = (typeof TtsDedupePolicy)[keyof typeof TtsDedupePolicy]

export const AccountLanguage = { Ru: 'ru', En: 'en' } as const
export type AccountLanguage = (typeof AccountLanguage)[keyof typeof AccountLanguage]

export type OverlaySurface = 'content' | 'controls'

export interface RuntimeActivationState {
  userEnabled: boolean
  authenticated: boolean
  gsiMatchActive: boolean
}

export interface AdviceBoundsPayload {
  x: number
  y: number
  width: number
  height: number
  visible: boolean
}

export interface OverlayPanelState {
  collapsed: boolean
}

export interface OverlayPlaybackState {
  lifecycleBlocked: boolean
  panelBlocked: boolean
  voiceBlocked: boolean
}

export interface AdviceHoverState {
  hovered: boolean
}

export interface DotaHudLayout {
  minimapSide: 'left' | 'right'
  minimapSize: 'standard' | 'extra_large'
  detected: boolean
}

export interface GsiConfigStatus {
  installed: boolean
  configPath?: string | null
  candidateDirs: string[]
  dotaRunning: boolean
  dotaRestartRequired: boolean
}

async function action(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  if (!isDesktopRuntime()) return
  await invokeNative(cmd, args)
}

async function query<T>(cmd: string, outside: () => T, args: Record<string, unknown> = {}): Promise<T> {
  if (!isDesktopRuntime()) return outside()
  return invokeNative<T>(cmd, args)
}

// --- overlay host ---

export const overlaySurfaceReady = (surface: OverlaySurface) => action('overlay_surface_ready', { surface })
export const overlaySurfaceHeartbeat = (surface: OverlaySurface) =>
  action('overlay_surface_heartbeat', { surface })
export const overlaySurfaceFailed = (surface: OverlaySurface) => action('overlay_surface_failed', { surface })
export const reportOverlayRuntimeState = (state: RuntimeActivationState) =>
  action('overlay_runtime_state', { state })
export const reportAdviceBounds = (bounds: AdviceBoundsPayload) => action('overlay_advice_bounds', { bounds })
export const getOverlayPanelState = () => query<boolean>('overlay_panel_state', () => false)
export const toggleOverlayPanel = () => query<boolean>('toggle_overlay_panel', () => false)
export const getOverlayPlaybackState = () =>
  query<OverlayPlaybackState>('overlay_playback_state', () => ({
    lifecycleBlocked: false,
    panelBlocked: false,
    voiceBlocked: false,
  }))

/** Both modes answer this command: the main mode keeps the flag for its overlay host, the host applies it. */
export const setOverlayVoiceBlocked = (blocked: boolean) => action('set_overlay_voice_blocked', { blocked })

export const claimTtsAdvice = (
  adviceMessageId: string,
  text: string,
  ttsDedupePolicy: TtsDedupePolicy = TtsDedupePolicy.MessageAndText,
) => query<boolean>('claim_tts_advice', () => true, { adviceMessageId, text, ttsDedupePolicy })

// --- main window ---

export const minimizeMainWindow = () => action('minimize_main_window')
export const closeMainWindow = () => action('close_main_window')
export const startMainWindowDrag = () => action('start_main_window_drag')

export async function openExternalUrl(url: string): Promise<void> {
  if (!isDesktopRuntime()) {
    window.open(url, '_blank', 'noopener,noreferrer')
    return
  }
  await invokeNative('open_external_url', { url })
}

// --- Dota 2 ---

export const getGsiConfigStatus = () =>
  query<GsiConfigStatus>('gsi_config_status', () => ({
    installed: true,
    candidateDirs: [],
    dotaRunning: false,
    dotaRestartRequired: false,
  }))

export async function installGsiConfig(): Promise<string> {
  if (!isDesktopRuntime()) throw new Error('install_gsi_config needs the desktop shell')
  return invokeNative<string>('install_gsi_config')
}

export const getDotaHudLayout = (steamId?: string) =>
  query<DotaHudLayout>(
    'dota_hud_layout',
    () => ({ minimapSide: 'left', minimapSize: 'standard', detected: false }),
    steamId === undefined ? {} : { steamId },
  )

// --- game mode ---

export const enterGameMode = () => query<boolean>('enter_game_mode', () => false)
export const leaveGameMode = () => action('leave_game_mode')

// --- events ---

async function subscribe<T>(event: string, handler: (record: NativeEventRecord<T>) => void) {
  if (!isDesktopRuntime()) return () => {}
  return subscribeNativeEvent<T>(event, handler)
}

export const onOverlayPanelState = (handler: (collapsed: boolean) => void) =>
  subscribe<OverlayPanelState>('overlay:panel-state', (record) => handler(record.payload.collapsed))
export const onOverlayPlaybackState = (handler: (state: OverlayPlaybackState) => void) =>
  subscribe<OverlayPlaybackState>('overlay:playback-state', (record) => handler(record.payload))
export const onAdviceHoverState = (handler: (hovered: boolean) => void) =>
  subscribe<AdviceHoverState>('overlay:advice-hover-state', (record) => handler(record.payload.hovered))
export const onOverlayMatchEnded = (handler: (record: NativeEventRecord<null>) => void) =>
  subscribe<null>('overlay:match-ended', handler)
