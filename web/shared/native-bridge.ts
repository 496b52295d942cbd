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
/** x, y, width and height of each drawn rectangle in turn, in physical pixels of the content window. */
export const reportDrawnRegions = (regions: number[]) => action('overlay_drawn_regions', { regions })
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

/** An absent policy, `null` as the agent serialises one, means "message_and_text". */
export const claimTtsAdvice = (
  adviceMessageId: string,
  text: string,
  ttsDedupePolicy?: TtsDedupePolicy | null,
) =>
  query<boolean>('claim_tts_advice', () => true, {
    adviceMessageId,
    text,
    ttsDedupePolicy: ttsDedupePolicy ?? TtsDedupePolicy.MessageAndText,
  })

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

// --- speech ---

export interface SpeakOptions {
  provider?: TtsProvider
  /** The Windows speech scale: 0 is normal, -10..10. */
  rate?: number
  /** 0..100. */
  volume?: number
  voice?: string
}

export const WEBVIEW_SPEECH_FAILED =
  'WebView Browser API не смог запустить озвучку. Проверь громкость Windows/WebView или выбери Windows Native.'
export const NATIVE_SPEECH_OUTSIDE_SHELL =
  'Windows Native TTS доступен только в desktop-приложении, а WebView Browser API не смог запустить озвучку.'

const VOICES_WAIT_MS = 2500
// A hidden web view paints no frames, so the wait for one must not be the only way on.
const FRAME_WAIT_MS = 100
const RESUME_FIRST_MS = 80
const RESUME_EVERY_MS = 250
const UTTERANCE_WAIT_MS = 7000

// Moves on at every speech that has something to say and at every cancel; an older speech gives up.
let bridgeSpeechGeneration = 0
let pendingUtteranceFinish: (() => void) | undefined

/**
 * A whole number within the host's scale, for a stored value that may be fractional or out of range: the
 * host takes integers only, and refuses the whole speech otherwise.
 */
export function nativeSpeechScale(value: number, fallback: number, low: number, high: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return fallback
  return Math.min(high, Math.max(low, Math.round(value)))
}

/** The web view's rate for a rate on the Windows scale. */
export function browserSpeechRate(rate: number): number {
  return Math.min(1.8, Math.max(0.5, 1 + 0.04 * rate))
}

const matches = (text: string, words: readonly string[]) => {
  const lower = text.toLowerCase()
  return words.some((word) => lower.includes(word))
}

const RUSSIAN_NAMES = ['russian', 'рус', 'irina', 'pavel', 'svetlana']
const FEMALE_NAMES = ['irina', 'svetlana', 'female', 'жен']
const MALE_NAMES = ['pavel', 'male', 'муж']

/** The voice for a preference; none when a gendered preference finds no Russian voice at all. */
export function chooseSpeechVoice(
  voices: readonly SpeechSynthesisVoice[],
  preference: string,
): SpeechSynthesisVoice | undefined {
  const russian = voices.filter(
    (v) => v.lang.toLowerCase().startsWith('ru') || matches(v.name, RUSSIAN_NAMES),
  )
  // "female" contains "male": it is asked first.
  if (preference.includes('female')) return russian.find((v) => matches(v.name, FEMALE_NAMES)) ?? russian[0]
  if (preference.includes('male')) return russian.find((v) => matches(v.name, MALE_NAMES)) ?? russian[0]
  return (
    russian.find((v) => v.name.includes(preference)) ??
    russian[0] ??
    voices.find((v) => v.default) ??
    voices[0]
  )
}

function browserSynthesis(): SpeechSynthesis | undefined {
  return typeof window !== 'undefined' && 'speechSynthesis' in window ? window.speechSynthesis : undefined
}

function stopBrowserSpeech(): void {
  const finish = pendingUtteranceFinish
  pendingUtteranceFinish = undefined
  finish?.()
  try {
    browserSynthesis()?.cancel()
  } catch {
    // Nothing to stop then.
  }
}

function waitForVoices(synthesis: SpeechSynthesis): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer)
      synthesis.removeEventListener('voiceschanged', done)
      resolve()
    }
    const timer = setTimeout(done, VOICES_WAIT_MS)
    synthesis.addEventListener('voiceschanged', done, { once: true })
  })
}

function nextFrameOrTimeout(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, FRAME_WAIT_MS)
    if (typeof requestAnimationFrame === 'function')
      requestAnimationFrame(() => {
        clearTimeout(timer)
        resolve()
      })
  })
}

/**
 * Ends with true when the utterance ends, false on its error or when browser speech is stopped. After 7 s it
 * ends by itself, true when the voice has started: the voice goes on, only the wait ends.
 */
function armUtteranceWait(utterance: SpeechSynthesisUtterance, synthesis: SpeechSynthesis): Promise<boolean> {
  return new Promise((resolve) => {
    let ended = false
    let started = false
    let resumer: ReturnType<typeof setInterval> | undefined
    const resume = () => {
      try {
        synthesis.resume()
      } catch {
        // An engine that cannot resume either plays or does not.
      }
    }
    const first = setTimeout(() => {
      resume()
      resumer = setInterval(resume, RESUME_EVERY_MS)
    }, RESUME_FIRST_MS)
    const watchdog = setTimeout(
      () => finish(started || synthesis.speaking || synthesis.pending),
      UTTERANCE_WAIT_MS,
    )
    const finish = (outcome: boolean) => {
      if (ended) return
      ended = true
      clearTimeout(first)
      clearInterval(resumer)
      clearTimeout(watchdog)
      if (pendingUtteranceFinish === stop) pendingUtteranceFinish = undefined
      resolve(outcome)
    }
    const stop = () => finish(false)
    pendingUtteranceFinish = stop
    utterance.onstart = () => {
      started = true
    }
    utterance.onend = () => finish(true)
    utterance.onerror = () => finish(false)
  })
}

/** The web view's own speech; true when spoken or overtaken, false when nothing could be spoken. */
async function speakInBrowser(text: string, options: Required<SpeakOptions>, generation: number) {
  const synthesis = browserSynthesis()
  if (synthesis === undefined || typeof SpeechSynthesisUtterance !== 'function') return false
  try {
    let voices = synthesis.getVoices()
    if (voices.length === 0) {
      await waitForVoices(synthesis)
      voices = synthesis.getVoices()
    }
    if (generation !== bridgeSpeechGeneration) return true
    const voice = chooseSpeechVoice(voices, options.voice) ?? voices.find((v) => v.default) ?? voices[0]
    stopBrowserSpeech()
    await nextFrameOrTimeout()
    if (generation !== bridgeSpeechGeneration) return true
    const utterance = new SpeechSynthesisUtterance(text)
    // The text is Russian whichever voice reads it.
    utterance.lang = voice?.lang || 'ru-RU'
    utterance.rate = browserSpeechRate(options.rate)
    utterance.volume = Math.min(1, Math.max(0, options.volume / 100))
    if (voice !== undefined) utterance.voice = voice
    const wait = armUtteranceWait(utterance, synthesis)
    synthesis.speak(utterance)
    const outcome = await wait
    return generation !== bridgeSpeechGeneration || outcome
  } catch {
    return false
  }
}

/**
 * Speaks `text` with the provider of `options` and resolves when the speech ended, was cut off or was
 * overtaken by a newer speech or a cancel. A text of white space speaks nothing and interrupts nothing.
 */
export async function speakText(text: string, options: SpeakOptions = {}): Promise<void> {
  const trimmed = text.trim()
  if (trimmed === '') return
  const generation = ++bridgeSpeechGeneration
  stopBrowserSpeech()
  const desktop = isDesktopRuntime()
  if (options.provider === TtsProvider.WebviewBrowser && desktop) {
    await invokeNative('cancel_speech')
    if (generation !== bridgeSpeechGeneration) return
  }
  const filled: Required<SpeakOptions> = {
    provider: options.provider ?? TtsProvider.WindowsNative,
    rate: options.rate ?? 0,
    volume: options.volume ?? 90,
    voice: options.voice ?? 'ru-RU',
  }
  if (filled.provider === TtsProvider.WebviewBrowser) {
    if (!(await speakInBrowser(trimmed, filled, generation))) throw new Error(WEBVIEW_SPEECH_FAILED)
    return
  }
  if (desktop) {
    await invokeNative('speak_text', {
      text: trimmed,
      rate: nativeSpeechScale(filled.rate, 0, -10, 10),
      volume: nativeSpeechScale(filled.volume, 90, 0, 100),
      voice: filled.voice,
    })
    return
  }
  if (!(await speakInBrowser(trimmed, filled, generation))) throw new Error(NATIVE_SPEECH_OUTSIDE_SHELL)
}

/** Stops what this page speaks and, inside the shell, the host's speech. */
export async function cancelSpeech(): Promise<void> {
  bridgeSpeechGeneration += 1
  stopBrowserSpeech()
  if (isDesktopRuntime()) await invokeNative('cancel_speech')
}
