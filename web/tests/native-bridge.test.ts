import { afterEach, describe, expect, it, vi } from 'vitest'
import * as native from '../shared/native-bridge'
import type { NativeBridge, NativeEventRecord } from '../shared/native-bridge'

afterEach(() => {
  delete window.__QUELLIX_BRIDGE__
  vi.restoreAllMocks()
})

function installBridge(answer: unknown = null) {
  const handlers: Array<{ event: string; handler: (record: NativeEventRecord) => void }> = []
  const bridge = {
    invoke: vi.fn(async () => answer),
    listen: vi.fn(async (event: string, handler: (record: NativeEventRecord) => void) => {
      const entry = { event, handler }
      handlers.push(entry)
      return () => void handlers.splice(handlers.indexOf(entry), 1)
    }),
  } satisfies NativeBridge
  window.__QUELLIX_BRIDGE__ = bridge
  const emit = (event: string, payload: unknown) => {
    for (const h of handlers.filter((h) => h.event === event)) h.handler({ event, id: 1, payload })
  }
  return { bridge, emit, handlers }
}

const bounds = { x: 1, y: 2, width: 3, height: 4, visible: true }
const runtime = { userEnabled: true, authenticated: true, gsiMatchActive: false }
const playbackOutside = { lifecycleBlocked: false, panelBlocked: false, voiceBlocked: false }
const gsiOutside = { installed: true, candidateDirs: [], dotaRunning: false, dotaRestartRequired: false }
const layoutOutside = { minimapSide: 'left', minimapSize: 'standard', detected: false }

// wrapper call, command, exact arguments, the fixed answer outside the shell
const wrappers: Array<[string, () => Promise<unknown>, string, Record<string, unknown>, unknown]> = [
  [
    'overlaySurfaceReady',
    () => native.overlaySurfaceReady('content'),
    'overlay_surface_ready',
    { surface: 'content' },
    undefined,
  ],
  [
    'overlaySurfaceHeartbeat',
    () => native.overlaySurfaceHeartbeat('controls'),
    'overlay_surface_heartbeat',
    { surface: 'controls' },
    undefined,
  ],
  [
    'overlaySurfaceFailed',
    () => native.overlaySurfaceFailed('content'),
    'overlay_surface_failed',
    { surface: 'content' },
    undefined,
  ],
  [
    'reportOverlayRuntimeState',
    () => native.reportOverlayRuntimeState(runtime),
    'overlay_runtime_state',
    { state: runtime },
    undefined,
  ],
  [
    'reportAdviceBounds',
    () => native.reportAdviceBounds(bounds),
    'overlay_advice_bounds',
    { bounds },
    undefined,
  ],
  ['getOverlayPanelState', () => native.getOverlayPanelState(), 'overlay_panel_state', {}, false],
  ['toggleOverlayPanel', () => native.toggleOverlayPanel(), 'toggle_overlay_panel', {}, false],
  [
    'getOverlayPlaybackState',
    () => native.getOverlayPlaybackState(),
    'overlay_playback_state',
    {},
    playbackOutside,
  ],
  [
    'setOverlayVoiceBlocked',
    () => native.setOverlayVoiceBlocked(true),
    'set_overlay_voice_blocked',
    { blocked: true },
    undefined,
  ],
  [
    'claimTtsAdvice',
    () => native.claimTtsAdvice('a1', 'Купи варды'),
    'claim_tts_advice',
    { adviceMessageId: 'a1', text: 'Купи варды', ttsDedupePolicy: 'message_and_text' },
    true,
  ],
  [
    'claimTtsAdvice (message id)',
    () => native.claimTtsAdvice('a1', 't', native.TtsDedupePolicy.MessageOnly),
    'claim_tts_advice',
    { adviceMessageId: 'a1', text: 't', ttsDedupePolicy: 'message_id' },
    true,
  ],
  ['minimizeMainWindow', () => native.minimizeMainWindow(), 'minimize_main_window', {}, undefined],
  ['closeMainWindow', () => native.closeMainWindow(), 'close_main_window', {}, undefined],
  ['startMainWindowDrag', () => native.startMainWindowDrag(), 'start_main_window_drag', {}, undefined],
  ['getGsiConfigStatus', () => native.getGsiConfigStatus(), 'gsi_config_status', {}, gsiOutside],
  [
    'getDotaHudLayout',
    () => native.getDotaHudLayout('76561198000000000'),
    'dota_hud_layout',
    { steamId: '76561198000000000' },
    layoutOutside,
  ],
  ['getDotaHudLayout (no id)', () => native.getDotaHudLayout(), 'dota_hud_layout', {}, layoutOutside],
  ['enterGameMode', () => native.enterGameMode(), 'enter_game_mode', {}, false],
  ['leaveGameMode', () => native.leaveGameMode(), 'leave_game_mode', {}, undefined],
]

describe('command wrappers', () => {
  it.each(wrappers)(
    '%s calls its command with exactly its arguments inside the shell',
    async (_name, call, command, args) => {
      const { bridge } = installBridge(null)
      await call()
      expect(bridge.invoke.mock.calls).toEqual([[command, args]])
    },
  )

  it.each(wrappers)(
    '%s gives its fixed answer outside the shell and touches no transport',
    async (_name, call, _command, _args, outside) => {
      const fetch = vi.spyOn(globalThis, 'fetch')
      await expect(call()).resolves.toEqual(outside)
      expect(fetch).not.toHaveBeenCalled()
    },
  )

  it('a query gives the native answer; an action answers nothing', async () => {
    installBridge(true)
    await expect(native.toggleOverlayPanel()).resolves.toBe(true)
    await expect(native.setOverlayVoiceBlocked(false)).resolves.toBeUndefined()
  })

  it('rejects with the native error text itself, not an error object', async () => {
    window.__QUELLIX_BRIDGE__ = {
      invoke: vi.fn(() => Promise.reject('Можно открыть только http/https ссылку.')),
    }
    await expect(native.openExternalUrl('ftp://x')).rejects.toBe('Можно открыть только http/https ссылку.')
    await expect(native.enterGameMode()).rejects.toBe('Можно открыть только http/https ссылку.')
  })

  it('openExternalUrl: the shell opens the address inside, a new browsing context outside', async () => {
    const { bridge } = installBridge()
    await native.openExternalUrl('https://steamcommunity.com/openid')
    expect(bridge.invoke.mock.calls).toEqual([
      ['open_external_url', { url: 'https://steamcommunity.com/openid' }],
    ])
    delete window.__QUELLIX_BRIDGE__
    const open = vi.spyOn(window, 'open').mockReturnValue(null)
    await native.openExternalUrl('https://steamcommunity.com/openid')
    expect(open).toHaveBeenCalledWith('https://steamcommunity.com/openid', '_blank', 'noopener,noreferrer')
  })

  it('installGsiConfig gives the written path inside and fails outside', async () => {
    installBridge('/steam/cfg/gamestate_integration/gamestate_integration_morvash.cfg')
    await expect(native.installGsiConfig()).resolves.toMatch(/gamestate_integration_morvash\.cfg$/)
    delete window.__QUELLIX_BRIDGE__
    await expect(native.installGsiConfig()).rejects.toBeInstanceOf(Error)
  })

  it('isDesktopRuntime follows the bridge appearing and disappearing', () => {
    expect(native.isDesktopRuntime()).toBe(false)
    installBridge()
    expect(native.isDesktopRuntime()).toBe(true)
    delete window.__QUELLIX_BRIDGE__
    expect(native.isDesktopRuntime()).toBe(false)
  })
})

describe('event wrappers', () => {
  it.each([
    ['onOverlayPanelState', native.onOverlayPanelState, 'overlay:panel-state', { collapsed: true }, true],
    [
      'onOverlayPlaybackState',
      native.onOverlayPlaybackState,
      'overlay:playback-state',
      { lifecycleBlocked: true, panelBlocked: false, voiceBlocked: true },
      { lifecycleBlocked: true, panelBlocked: false, voiceBlocked: true },
    ],
    ['onAdviceHoverState', native.onAdviceHoverState, 'overlay:advice-hover-state', { hovered: true }, true],
  ] as const)(
    '%s hands the handler its part of the payload until unsubscribed',
    async (_name, subscribe, event, payload, received) => {
      const { emit, handlers } = installBridge()
      const handler = vi.fn()
      const unsubscribe = await (subscribe as (h: (v: unknown) => void) => Promise<() => void>)(handler)
      emit(event, payload)
      emit('overlay:other', payload)
      expect(handler.mock.calls).toEqual([[received]])
      unsubscribe()
      emit(event, payload)
      expect(handler).toHaveBeenCalledTimes(1)
      expect(handlers).toHaveLength(0)
    },
  )

  it('onOverlayMatchEnded hands over the event record', async () => {
    const { emit } = installBridge()
    const handler = vi.fn()
    await native.onOverlayMatchEnded(handler)
    emit('overlay:match-ended', null)
    expect(handler).toHaveBeenCalledWith({ event: 'overlay:match-ended', id: 1, payload: null })
  })

  it.each([
    native.onOverlayPanelState,
    native.onOverlayPlaybackState,
    native.onAdviceHoverState,
    native.onOverlayMatchEnded,
  ])('outside the shell subscribes to nothing and its unsubscribe does nothing', async (subscribe) => {
    const handler = vi.fn()
    const unsubscribe = await (subscribe as (h: () => void) => Promise<() => void>)(handler)
    expect(() => unsubscribe()).not.toThrow()
    expect(handler).not.toHaveBeenCalled()
  })
})

describe('enumerations', () => {
  it('carry the exact names and values', () => {
    expect(native.TtsProvider).toEqual({ WindowsNative: 'windows_native', WebviewBrowser: 'webview_browser' })
    expect(native.TtsDedupePolicy).toEqual({ MessageAndText: 'message_and_text', MessageOnly: 'message_id' })
    expect(native.AccountLanguage).toEqual({ Ru: 'ru', En: 'en' })
  })
})
