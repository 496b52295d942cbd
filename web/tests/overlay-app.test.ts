import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, ref, type App } from 'vue'
import { closeCueAudio } from '../shared/advice-rules'
import type { AgentSettings } from '../shared/agent-types'
import { cancelSpeech } from '../shared/native-bridge'
import { FRAME_FALLBACK_MS } from '../overlay/frame-gate'
import OverlayApp from '../overlay/OverlayApp.vue'
import { createOverlayStore, type OverlayStore } from '../overlay/overlay-store'
import { overlayView, type OverlayView } from '../overlay/overlay-view'
import {
  FakeWebSocket,
  advice,
  agentFetchStub,
  deferred,
  reaction,
  reactionAdvice,
  recordingBridge,
  session,
  settings,
  settle,
  status,
  type RecordingBridge,
} from './overlay-kit'
import { resetPageVisibility, setPageVisibility } from './fakes'

const NOW = Date.parse('2026-12-16T12:00:00.000Z')
const HUD = { minimapSide: 'right', minimapSize: 'extra_large', detected: true }
const ids = (list: Array<{ id: string }>) => list.map((a) => a.id)

interface Root {
  store: OverlayStore
  view: { [K in keyof OverlayView]: OverlayView[K] extends { value: infer V } ? V : never }
  runtimeActivationState:
    { userEnabled: boolean; authenticated: boolean; gsiMatchActive: boolean } | undefined
  nowMs: number
}

let app: App | undefined
let native: RecordingBridge

beforeEach(() => {
  vi.useFakeTimers({ now: NOW })
  FakeWebSocket.all = []
  vi.stubGlobal(
    'WebSocket',
    class extends FakeWebSocket {
      constructor(url: string, protocols?: string | string[]) {
        super(url, protocols)
        native.log.push('socket')
      }
    },
  )
  document.body.innerHTML = '<div id="app"></div>'
})

afterEach(async () => {
  app?.unmount()
  app = undefined
  delete window.__QUELLIX_BRIDGE__
  closeCueAudio()
  await cancelSpeech()
  resetPageVisibility()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

async function boot(answers: Record<string, unknown> = {}, held: string[] = []) {
  native = recordingBridge(
    {
      overlay_panel_state: false,
      overlay_playback_state: { voiceBlocked: false },
      dota_hud_layout: HUD,
      ...answers,
    },
    held,
  )
  app = createApp(OverlayApp)
  const root = app.mount('#app') as unknown as Root
  await settle(30)
  return root
}

const runtimeStates = () => native.named('overlay_runtime_state').map((c) => JSON.stringify(c.args.state))
const live = (gsiMatchActive: boolean, userEnabled = true) =>
  JSON.stringify({ userEnabled, authenticated: true, gsiMatchActive })

describe('boot', () => {
  it('subscribes, reads panel and playback, opens the socket and reports ready while the fetch still waits', async () => {
    const hanging = deferred<unknown>()
    agentFetchStub({ '/status': hanging, '/settings': hanging, '/account/session': hanging })
    await boot()
    expect(native.log).toEqual([
      'listen overlay:panel-state',
      'listen overlay:playback-state',
      'listen overlay:match-ended',
      'listen overlay:advice-hover-state',
      'overlay_panel_state',
      'overlay_playback_state',
      // The socket waits for the shell to confirm the agent's port, which the ready report does not.
      'overlay_surface_ready',
      'socket',
    ])
    expect(native.named('overlay_surface_ready')[0]!.args).toEqual({ surface: 'content' })
    expect(document.querySelector('#app [data-overlay-surface="content"]')).not.toBeNull()
  })

  it('beats every 2000 ms while the agent takes the requests and never answers', async () => {
    const hanging = deferred<unknown>()
    agentFetchStub({ '/status': hanging, '/settings': hanging, '/account/session': hanging })
    await boot()
    await vi.advanceTimersByTimeAsync(1999)
    expect(native.named('overlay_surface_heartbeat')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(native.named('overlay_surface_heartbeat')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(native.named('overlay_surface_heartbeat')).toHaveLength(31)
    expect(native.named('overlay_surface_heartbeat')[0]!.args).toEqual({ surface: 'content' })
    expect(native.named('overlay_runtime_state')).toHaveLength(0)
  })

  it.each([
    ['a failing panel read', 'overlay_panel_state'],
    ['a failing playback read', 'overlay_playback_state'],
    ['a failing ready report', 'overlay_surface_ready'],
  ])(
    '%s ends in "overlay_surface_failed" for the content surface, without a heartbeat',
    async (_why, cmd) => {
      // The agent never answers, so no reply clears the recorded failure.
      const hanging = deferred<unknown>()
      agentFetchStub({ '/status': hanging, '/settings': hanging, '/account/session': hanging })
      const root = await boot({
        [cmd]: () => {
          throw 'poisoned lock: another task failed inside'
        },
      })
      expect(native.named('overlay_surface_failed').map((c) => c.args)).toEqual([{ surface: 'content' }])
      expect(root.store.error).toBe('poisoned lock: another task failed inside')
      await vi.advanceTimersByTimeAsync(6000)
      expect(native.named('overlay_surface_heartbeat')).toHaveLength(0)
    },
  )

  it('reads the HUD layout once after the first fetch, with the Steam identity, and keeps it', async () => {
    agentFetchStub({ '/status': status(), '/settings': settings(), '/account/session': session })
    const root = await boot()
    await settle(30)
    expect(native.named('dota_hud_layout').map((c) => c.args)).toEqual([{ steamId: '76561198000000001' }])
    expect(root.view.hudLayout).toEqual(HUD)
    FakeWebSocket.latest().close()
    await vi.advanceTimersByTimeAsync(2000)
    FakeWebSocket.latest().open()
    await settle()
    expect(native.named('dota_hud_layout')).toHaveLength(1)
  })

  it('asks for the layout without `steamId` when the account has no Steam record', async () => {
    agentFetchStub({
      '/status': status(),
      '/settings': { ...settings(), account: {} },
      '/account/session': session,
    })
    await boot()
    expect(native.named('dota_hud_layout').map((c) => c.args)).toEqual([{}])
  })

  it('keeps the default layout for good when the first fetch fails, and swallows the failure', async () => {
    agentFetchStub({
      '/status': new Response('{}', { status: 500 }),
      '/settings': settings(),
      '/account/session': session,
    })
    const root = await boot()
    expect(root.store.error).toBe('')
    agentFetchStub({ '/status': status(), '/settings': settings(), '/account/session': session })
    FakeWebSocket.latest().open()
    await settle(30)
    expect(root.store.status).not.toBeNull()
    expect(native.named('dota_hud_layout')).toHaveLength(0)
    expect(root.view.hudLayout).toEqual({ minimapSide: 'left', minimapSize: 'standard', detected: false })
    expect(native.named('overlay_surface_failed')).toHaveLength(0)
  })
})

describe('runtime activation state', () => {
  it('is sent once status, settings and session are known, once while steady, once more when the payload turns 35 s old', async () => {
    const status$ = deferred<unknown>()
    agentFetchStub({ '/status': status$, '/settings': settings(), '/account/session': session })
    await boot()
    await vi.advanceTimersByTimeAsync(3000)
    expect(runtimeStates()).toEqual([])
    // The payload was stamped at boot; 3 s have passed.
    status$.resolve(status({ now: NOW }))
    await settle(30)
    expect(runtimeStates()).toEqual([live(true)])
    await vi.advanceTimersByTimeAsync(31_000)
    expect(runtimeStates()).toEqual([live(true)])
    // 35 s after the stamp the next tick finds the match over, without any event from the agent.
    await vi.advanceTimersByTimeAsync(1000)
    expect(runtimeStates()).toEqual([live(true), live(false)])
    await vi.advanceTimersByTimeAsync(10_000)
    expect(runtimeStates()).toHaveLength(2)
  })

  it('a failed send is retried at each tick until it goes through', async () => {
    let failures = 3
    agentFetchStub({ '/status': status(), '/settings': settings(), '/account/session': session })
    await boot({
      overlay_runtime_state: () => {
        if (failures-- > 0) throw 'poisoned lock: another task failed inside'
        return null
      },
    })
    expect(runtimeStates()).toHaveLength(1)
    for (const expected of [2, 3, 4, 4, 4]) {
      await vi.advanceTimersByTimeAsync(1000)
      expect(runtimeStates()).toHaveLength(expected)
    }
  })

  it('a settings record without `overlay` or with a non-boolean switch sends `userEnabled` false', async () => {
    const halfRecord = { tts: { enabled: true }, account: {} } as unknown as AgentSettings
    agentFetchStub({ '/status': status(), '/settings': halfRecord, '/account/session': session })
    await boot()
    FakeWebSocket.latest().event('settings', { ...settings(), overlay: { enabled: 'yes' } })
    await settle()
    expect(runtimeStates()).toEqual([live(true, false)])
  })

  it('opens the speech gate only while the overlay is enabled and the match live', async () => {
    agentFetchStub({ '/status': status(), '/settings': settings(), '/account/session': session })
    const root = await boot({ claim_tts_advice: false })
    const socket = FakeWebSocket.latest()
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    expect(native.named('claim_tts_advice')).toHaveLength(1)
    socket.event('settings', settings({}, { enabled: false }))
    socket.event('tts_command', { adviceMessageId: 'a2', text: 'Текст' })
    expect(native.named('claim_tts_advice')).toHaveLength(1)
    expect(root.store.status).not.toBeNull()
  })
})

describe('page clock while the host keeps the page hidden', () => {
  const hanging = () => deferred<unknown>()
  it.each([
    ['the agent unreachable', () => hanging(), 0],
    ['a payload 40 s old', () => status({ ageMs: 40_000 }), 1],
    ['Dota not connected', () => status({ connected: false }), 1],
    ['the game over', () => status({ phase: 'post_game' }), 1],
  ])('%s: no tick, no timer, until the page is shown', async (_why, reply, sent) => {
    agentFetchStub({ '/status': reply(), '/settings': settings(), '/account/session': session })
    setPageVisibility('hidden')
    const root = await boot()
    // The boot's last change to the drawn window waits for a frame; nothing else is due then.
    await vi.advanceTimersByTimeAsync(FRAME_FALLBACK_MS)
    const rested = root.nowMs
    const timers = vi.getTimerCount()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(root.nowMs).toBe(rested)
    expect(vi.getTimerCount()).toBe(timers)
    expect(runtimeStates()).toHaveLength(sent)
    // The heartbeat is not the clock's: it goes on.
    expect(native.named('overlay_surface_heartbeat')).toHaveLength(30)
    setPageVisibility('visible')
    expect(root.nowMs).toBe(Date.now())
    expect(vi.getTimerCount()).toBe(timers + 1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(root.nowMs).toBe(Date.now())
    setPageVisibility('hidden')
    const hiddenAt = root.nowMs
    await vi.advanceTimersByTimeAsync(5000)
    expect(root.nowMs).toBe(hiddenAt)
    expect(vi.getTimerCount()).toBe(timers)
  })

  it.each([
    ['1 s old counts live and wakes the clock', 1000, true],
    ['34,999 ms old counts live', 34_999, true],
    ['40 s old does not count', 40_000, false],
  ])('a status after a long rest, its payload %s', async (_why, ageMs, liveNow) => {
    agentFetchStub({
      '/status': status({ connected: false }),
      '/settings': settings(),
      '/account/session': session,
    })
    setPageVisibility('hidden')
    const root = await boot()
    await vi.advanceTimersByTimeAsync(600_000)
    FakeWebSocket.latest().event('status', status({ ageMs }))
    expect(root.nowMs).toBe(Date.now())
    expect(root.runtimeActivationState?.gsiMatchActive).toBe(liveNow)
    expect(runtimeStates()).toEqual(liveNow ? [live(false), live(true)] : [live(false)])
    const woke = root.nowMs
    await vi.advanceTimersByTimeAsync(1000)
    expect(root.nowMs).toBe(liveNow ? woke + 1000 : woke)
  })

  it('a running match keeps the clock while hidden, flips at the 35 s tick, then rests', async () => {
    agentFetchStub({ '/status': status({ now: NOW }), '/settings': settings(), '/account/session': session })
    setPageVisibility('hidden')
    const root = await boot()
    await vi.advanceTimersByTimeAsync(34_000)
    expect(root.nowMs).toBe(NOW + 34_000)
    expect(runtimeStates()).toEqual([live(true)])
    await vi.advanceTimersByTimeAsync(1000)
    expect(runtimeStates()).toEqual([live(true), live(false)])
    const timers = vi.getTimerCount()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(root.nowMs).toBe(NOW + 35_000)
    expect(vi.getTimerCount()).toBe(timers)
    expect(runtimeStates()).toHaveLength(2)
  })

  it('a failed report keeps the clock going while hidden until it goes through', async () => {
    let failures = 2
    agentFetchStub({
      '/status': status({ connected: false }),
      '/settings': settings(),
      '/account/session': session,
    })
    setPageVisibility('hidden')
    const root = await boot({
      overlay_runtime_state: () => {
        if (failures-- > 0) throw 'poisoned lock: another task failed inside'
        return null
      },
    })
    expect(runtimeStates()).toHaveLength(1)
    for (const expected of [2, 3]) {
      await vi.advanceTimersByTimeAsync(1000)
      expect(runtimeStates()).toHaveLength(expected)
    }
    const rested = root.nowMs
    await vi.advanceTimersByTimeAsync(10_000)
    expect(runtimeStates()).toHaveLength(3)
    expect(root.nowMs).toBe(rested)
  })
})

describe('native events', () => {
  it('"overlay:match-ended" empties the advice state and stops speech, keeping status, settings and session', async () => {
    agentFetchStub({ '/status': status(), '/settings': settings(), '/account/session': session })
    const root = await boot()
    const socket = FakeWebSocket.latest()
    socket.event('advice_message', advice({ id: 'm1', channel: 'macro' }))
    socket.event('map_reaction', reaction({ cooldownKey: 'K' }))
    const cancels = native.named('cancel_speech').length
    native.emit('overlay:match-ended', null)
    expect([root.store.adviceMessages, root.store.macroAdviceMessages, root.store.mapReactions]).toEqual([
      [],
      [],
      [],
    ])
    expect(native.named('cancel_speech')).toHaveLength(cancels + 1)
    expect([root.store.status, root.store.settings, root.store.accountSession].every((v) => v !== null)).toBe(
      true,
    )
  })

  it('the panel and hover events reach the view; the playback event sets the host blocker from `voiceBlocked` only', async () => {
    agentFetchStub({ '/status': status(), '/settings': settings(), '/account/session': session })
    const root = await boot({ claim_tts_advice: false })
    native.emit('overlay:panel-state', { collapsed: true })
    native.emit('overlay:advice-hover-state', { hovered: true })
    expect([root.view.rightPanelCollapsed, root.view.adviceHovered]).toEqual([true, true])
    native.emit('overlay:panel-state', { collapsed: false })
    native.emit('overlay:playback-state', { lifecycleBlocked: true, panelBlocked: true, voiceBlocked: false })
    FakeWebSocket.latest().event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    expect(native.named('claim_tts_advice')).toHaveLength(1)
    native.emit('overlay:playback-state', {
      lifecycleBlocked: false,
      panelBlocked: false,
      voiceBlocked: true,
    })
    FakeWebSocket.latest().event('tts_command', { adviceMessageId: 'a2', text: 'Текст' })
    expect(native.named('claim_tts_advice')).toHaveLength(1)
  })

  it('teardown stops the timers, ends the subscriptions and the socket', async () => {
    agentFetchStub({ '/status': status(), '/settings': settings(), '/account/session': session })
    await boot()
    const socket = FakeWebSocket.latest()
    app!.unmount()
    app = undefined
    expect(native.log.filter((l) => l.startsWith('unlisten'))).toHaveLength(4)
    expect(native.listeners).toHaveLength(0)
    expect(socket.closes).toBe(1)
    const calls = native.calls.length
    await vi.advanceTimersByTimeAsync(10_000)
    expect(native.calls.length).toBe(calls)
    expect(FakeWebSocket.all).toHaveLength(1)
  })
})

describe('advice window props', () => {
  let store: OverlayStore
  let view: OverlayView

  beforeEach(async () => {
    native = recordingBridge({ claim_tts_advice: false })
    agentFetchStub({ '/status': status(), '/settings': settings(), '/account/session': session })
    store = createOverlayStore()
    await store.fetchInitial()
    store.connect()
    view = overlayView(store, {
      hudLayout: ref(HUD as never),
      rightPanelCollapsed: ref(false),
      adviceHovered: ref(false),
    })
  })
  afterEach(() => store.dispose())

  it('the macro card falls back to the history only while the agent names no selection', () => {
    const socket = FakeWebSocket.latest()
    const removed = advice({ id: 'macro', channel: 'macro', directive: 'preserve_teleport' })
    socket.event('advice_message', removed)
    socket.event('advice_message', advice({ id: 'tp', directive: 'use_teleport' }))
    expect(store.macroAdviceMessages).toEqual([])
    expect(view.currentMacroMessage.value?.id).toBe('macro')
    socket.event('status', status({ extra: { activeAdvice: {} } }))
    expect(view.currentMacroMessage.value).toBeUndefined()
    expect(view.currentPurchaseMessage.value).toBeUndefined()
  })

  it('passes the same micro list while its ids stay, and drops what expires at the game time', async () => {
    const socket = FakeWebSocket.latest()
    socket.event('advice_message', advice({ id: 'a', adviceRuleId: 'r1', expiresAtGameTimeSec: 601 }))
    socket.event('advice_message', advice({ id: 'b', adviceRuleId: 'r2' }))
    const first = view.microMessages.value
    expect(ids(first)).toEqual(['b', 'a'])
    socket.event('status', status({ gameTimeSec: 600.5 }))
    expect(view.microMessages.value).toBe(first)
    socket.event('status', status({ gameTimeSec: 601 }))
    expect(ids(view.microMessages.value)).toEqual(['b'])
  })

  it('puts the current map-reaction message on top of the markers', () => {
    const socket = FakeWebSocket.latest()
    socket.event('map_reaction', reaction({ cooldownKey: 'listed' }))
    socket.event('advice_message', reactionAdvice('r1', { cooldownKey: 'alert', text: 'Телепорт' }))
    expect(view.currentMapReactionMessage.value?.id).toBe('r1')
    expect(view.mapReactions.value.map((r) => r.cooldownKey)).toEqual(['alert', 'listed'])
    expect(ids(view.microMessages.value)).toEqual([])
  })

  it('maps the overlay settings and the status records', async () => {
    const socket = FakeWebSocket.latest()
    socket.event('settings', settings({}, { position: 'bottom_center', opacity: 0.5, offsetX: 40 }))
    socket.event('status', status({ extra: { matchAdvantage: { state: 'ahead', winProbability: 0.625 } } }))
    expect(view.positionClass.value).toBe('overlay-position-bottom-center')
    expect(view.styleVars.value).toEqual({
      '--overlay-panel-alpha': '0.5',
      '--overlay-scale': '1',
      '--overlay-x': '40px',
      '--overlay-y': '24px',
    })
    expect(view.matchAdvantage.value).toEqual({ state: 'ahead', winProbabilityPercent: 62.5 })
    expect(view.skillBuildHints.value).toEqual([])
    expect(view.currentGameTimeSec.value).toBe(600)
    await nextTick()
  })
})
