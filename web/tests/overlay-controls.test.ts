import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import OverlayControlsApp from '../overlay-controls/OverlayControlsApp.vue'
import OverlayPanelToggleButton from '../overlay-controls/OverlayPanelToggleButton.vue'
import {
  FakeWebSocket,
  deferred,
  recordingBridge,
  settings,
  settle,
  type RecordingBridge,
} from './overlay-kit'

describe('OverlayPanelToggleButton', () => {
  it.each([
    {
      collapsed: false,
      voiceEnabled: true,
      panel: ['true', 'Свернуть правую панель', 'Свернуть подсказки', 'icon-chevron-right'],
      voice: ['false', 'Выключить голос', 'Выключить озвучку', 'icon-voice-on', false],
    },
    {
      collapsed: true,
      voiceEnabled: true,
      panel: ['false', 'Развернуть правую панель', 'Развернуть подсказки', 'icon-chevron-left'],
      voice: ['false', 'Выключить голос', 'Выключить озвучку', 'icon-voice-on', false],
    },
    {
      collapsed: false,
      voiceEnabled: false,
      panel: ['true', 'Свернуть правую панель', 'Свернуть подсказки', 'icon-chevron-right'],
      voice: ['true', 'Включить голос', 'Включить озвучку', 'icon-voice-off', true],
    },
    {
      collapsed: true,
      voiceEnabled: false,
      panel: ['false', 'Развернуть правую панель', 'Развернуть подсказки', 'icon-chevron-left'],
      voice: ['true', 'Включить голос', 'Включить озвучку', 'icon-voice-off', true],
    },
  ])('collapsed $collapsed, voice $voiceEnabled', async ({ collapsed, voiceEnabled, panel, voice }) => {
    const wrapper = mount(OverlayPanelToggleButton, { props: { collapsed, voiceEnabled, disabled: false } })
    const group = wrapper.get('.overlay-panel-toggle-window')
    expect([group.attributes('role'), group.attributes('aria-label')]).toEqual([
      'group',
      'Управление подсказками',
    ])
    const [panelButton, voiceButton] = wrapper.findAll('button')
    expect([
      panelButton!.attributes('aria-expanded'),
      panelButton!.attributes('aria-label'),
      panelButton!.attributes('title'),
      panelButton!.get('svg').classes()[0],
    ]).toEqual(panel)
    expect([
      voiceButton!.attributes('aria-pressed'),
      voiceButton!.attributes('aria-label'),
      voiceButton!.attributes('title'),
      voiceButton!.get('svg').classes()[0],
      voiceButton!.classes('muted'),
    ]).toEqual(voice)
    for (const button of [panelButton!, voiceButton!]) {
      expect([
        button.attributes('type'),
        button.attributes('data-slot'),
        button.attributes('disabled'),
      ]).toEqual(['button', 'button', undefined])
      expect(button.get('svg').attributes('aria-hidden')).toBe('true')
    }
    expect(voiceButton!.classes()).toEqual(expect.arrayContaining(['overlay-panel-toggle', 'voice-toggle']))

    await panelButton!.trigger('click')
    await voiceButton!.trigger('click')
    expect(wrapper.emitted()).toMatchObject({ toggle: [[]], setVoiceEnabled: [[!voiceEnabled]] })
    const menu = new MouseEvent('contextmenu', { cancelable: true, bubbles: true })
    group.element.dispatchEvent(menu)
    expect(menu.defaultPrevented).toBe(true)
  })

  it('disabled disables both buttons', () => {
    const wrapper = mount(OverlayPanelToggleButton, {
      props: { collapsed: false, voiceEnabled: true, disabled: true },
    })
    expect(wrapper.findAll('button').map((b) => b.attributes('disabled'))).toEqual(['', ''])
  })
})

// --- the page ---

const BAD_EVENT = 'Некорректное событие локального сервиса'

let native: RecordingBridge
let wrapper: VueWrapper | undefined
let order: string[]
let putReply: () => Promise<Response>

function json(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } })
}

/** The agent: GET answers `getReply`, PUT answers `putReply`; both are logged in the bridge's order. */
function agent(getReply: () => Promise<Response>) {
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const method = init?.method ?? 'GET'
      order.push(`${method} ${new URL(String(input)).pathname}${init?.body ? ` ${String(init.body)}` : ''}`)
      return method === 'PUT' ? putReply() : getReply()
    }),
  )
}

beforeEach(() => {
  vi.useFakeTimers()
  FakeWebSocket.all = []
  vi.stubGlobal('WebSocket', FakeWebSocket)
  putReply = async () => json({ error: 'agent_down' }, 500)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  delete window.__QUELLIX_BRIDGE__
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

async function boot(answers: Record<string, unknown> = {}, held: string[] = []) {
  native = recordingBridge({ overlay_panel_state: false, toggle_overlay_panel: true, ...answers }, held)
  order = native.log
  wrapper = mount(OverlayControlsApp, { attachTo: document.body })
  await settle(30)
  return wrapper
}

const voiceButton = () => wrapper!.get('.voice-toggle')
const panelButton = () => wrapper!.findAll('button')[0]!
const hostVoiceCalls = () => native.named('set_overlay_voice_blocked').map((c) => c.args.blocked)
const voiceShown = () => [voiceButton().attributes('aria-pressed'), voiceButton().classes('muted')]

describe('OverlayControlsApp boot', () => {
  it.each([
    ['tts.enabled false', async () => json(settings({ enabled: false })), [true], ['true', true]],
    [
      'no tts.enabled',
      async () => json({ ...settings(), tts: { provider: 'windows_native' } }),
      [true],
      ['false', false],
    ],
    ['tts.enabled true', async () => json(settings({ enabled: true })), [false], ['false', false]],
    ['the GET failing', async () => json({ error: 'agent_down' }, 500), [], ['false', false]],
  ])('with %s the host gets %j and the button shows %j', async (_why, getReply, host, shown) => {
    agent(getReply)
    await boot()
    expect(hostVoiceCalls()).toEqual(host)
    expect(voiceShown()).toEqual(shown)
    expect(native.named('overlay_surface_ready').map((c) => c.args)).toEqual([{ surface: 'controls' }])
  })

  it('asks for the panel state beside the subscription, and follows "overlay:panel-state"', async () => {
    agent(async () => json(settings()))
    await boot({ overlay_panel_state: true })
    expect(order.slice(0, 2)).toEqual(['listen overlay:panel-state', 'overlay_panel_state'])
    expect(panelButton().attributes('aria-expanded')).toBe('false')
    native.emit('overlay:panel-state', { collapsed: false })
    await settle()
    expect(panelButton().attributes('aria-label')).toBe('Свернуть правую панель')
  })

  it('beats every 2000 ms from its ready report while the settings load hangs', async () => {
    const hanging = deferred<Response>()
    agent(() => hanging.promise)
    await boot()
    expect(native.named('overlay_surface_ready')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1999)
    expect(native.named('overlay_surface_heartbeat')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(58_001)
    expect(native.named('overlay_surface_heartbeat')).toHaveLength(30)
    expect(native.named('overlay_surface_heartbeat')[0]!.args).toEqual({ surface: 'controls' })
  })

  it.each([
    ['the subscription failing (step 1)', 'listen'],
    ['the panel read failing (step 1)', 'overlay_panel_state'],
    ['the ready report failing (step 4)', 'overlay_surface_ready'],
  ])('%s reports "controls" failed and never beats', async (_why, failing) => {
    agent(async () => json(settings()))
    const answers: Record<string, unknown> = {}
    if (failing === 'overlay_panel_state' || failing === 'overlay_surface_ready')
      answers[failing] = () => {
        throw 'Unknown overlay surface'
      }
    native = recordingBridge({ overlay_panel_state: false, ...answers })
    if (failing === 'listen') native.bridge.listen = () => Promise.reject('no events')
    wrapper = mount(OverlayControlsApp)
    await settle(30)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(native.named('overlay_surface_failed').map((c) => c.args)).toEqual([{ surface: 'controls' }])
    expect(native.named('overlay_surface_heartbeat')).toHaveLength(0)
  })

  it('a socket that cannot be made once the shell confirmed the agent is tried again; the start goes on', async () => {
    agent(async () => json(settings()))
    let made = 0
    vi.stubGlobal(
      'WebSocket',
      class {
        constructor() {
          made += 1
          throw new SyntaxError('bad protocol')
        }
      },
    )
    await boot()
    expect(native.named('overlay_surface_ready')).toHaveLength(1)
    expect(native.named('overlay_surface_failed')).toHaveLength(0)
    expect(made).toBe(1)
    await vi.advanceTimersByTimeAsync(2000)
    expect(made).toBe(2)
  })
})

describe('OverlayControlsApp buttons', () => {
  it('a click on either button while the other runs is dropped; both are disabled meanwhile', async () => {
    agent(async () => json(settings()))
    await boot({}, ['toggle_overlay_panel'])
    await panelButton().trigger('click')
    expect(wrapper!.findAll('button').map((b) => b.attributes('disabled'))).toEqual(['', ''])
    // A disabled button takes no click; the handler refuses one that comes anyway.
    await voiceButton().trigger('click')
    wrapper!.getComponent(OverlayPanelToggleButton).vm.$emit('setVoiceEnabled', false)
    wrapper!.getComponent(OverlayPanelToggleButton).vm.$emit('toggle')
    await settle()
    expect(native.named('toggle_overlay_panel')).toHaveLength(1)
    expect(hostVoiceCalls()).toEqual([false])
    native.named('toggle_overlay_panel')[0]!.answer.resolve(true)
    await settle()
    expect(panelButton().attributes()).toMatchObject({
      'aria-expanded': 'false',
      title: 'Развернуть подсказки',
    })
    expect(panelButton().attributes('disabled')).toBeUndefined()
  })

  it('a failing toggle keeps the panel state and frees the buttons', async () => {
    agent(async () => json(settings()))
    await boot({
      toggle_overlay_panel: () => {
        throw 'poisoned lock: another task failed inside'
      },
    })
    await panelButton().trigger('click')
    await settle()
    expect(panelButton().attributes('aria-expanded')).toBe('true')
    expect(panelButton().attributes('disabled')).toBeUndefined()
    expect((wrapper!.vm as unknown as { connection: { error: string } }).connection.error).toBe(
      'poisoned lock: another task failed inside',
    )
  })

  it('voice off with the save failing blocks the host first and still shows the voice on', async () => {
    agent(async () => json(settings({ enabled: true })))
    await boot()
    order.length = 0
    await voiceButton().trigger('click')
    await settle(20)
    expect(order).toEqual(['set_overlay_voice_blocked', 'PUT /settings {"tts":{"enabled":false}}'])
    expect(hostVoiceCalls()).toEqual([false, true])
    expect(voiceShown()).toEqual(['false', false])
    expect(voiceButton().attributes('disabled')).toBeUndefined()
  })

  it('voice on with the save failing calls no host', async () => {
    agent(async () => json(settings({ enabled: false })))
    await boot()
    order.length = 0
    await voiceButton().trigger('click')
    await settle(20)
    expect(order).toEqual(['PUT /settings {"tts":{"enabled":true}}'])
    expect(voiceShown()).toEqual(['true', true])
  })

  it('voice on with the save answering: saved first, then the host cleared, and the button follows', async () => {
    agent(async () => json(settings({ enabled: false })))
    putReply = async () => json(settings({ enabled: true }))
    await boot()
    order.length = 0
    await voiceButton().trigger('click')
    await settle(20)
    expect(order).toEqual(['PUT /settings {"tts":{"enabled":true}}', 'set_overlay_voice_blocked'])
    expect(hostVoiceCalls()).toEqual([true, false])
    expect(voiceShown()).toEqual(['false', false])
  })
})

describe('OverlayControlsApp socket', () => {
  it('a "settings" event changes only the button; other types and bad JSON change nothing of it', async () => {
    agent(async () => json(settings({ enabled: true })))
    await boot()
    const socket = FakeWebSocket.latest()
    socket.open()
    await settle()
    const calls = native.calls.length
    socket.event('settings', settings({ enabled: false }))
    await settle()
    expect(voiceShown()).toEqual(['true', true])
    socket.event('status', {})
    socket.message('{not json')
    await settle()
    expect(voiceShown()).toEqual(['true', true])
    expect((wrapper!.vm as unknown as { connection: { error: string } }).connection.error).toBe(BAD_EVENT)
    expect(native.calls.length).toBe(calls)
    expect(socket.closes).toBe(0)
  })

  it('reconnects 2000 ms after each close, loads settings on open while they are missing, and stops on unmount', async () => {
    let answer = async () => json({ error: 'agent_down' }, 500)
    agent(() => answer())
    await boot()
    FakeWebSocket.latest().close()
    await vi.advanceTimersByTimeAsync(1999)
    expect(FakeWebSocket.all).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(FakeWebSocket.all).toHaveLength(2)
    answer = async () => json(settings({ enabled: false }))
    FakeWebSocket.latest().open()
    await settle(20)
    expect(voiceShown()).toEqual(['true', true])
    // A later load does not touch the host's voice flag.
    expect(hostVoiceCalls()).toEqual([])
    const open = FakeWebSocket.latest()
    wrapper!.unmount()
    wrapper = undefined
    expect(open.closes).toBe(1)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(FakeWebSocket.all).toHaveLength(2)
    expect(native.log.filter((l) => l === 'unlisten overlay:panel-state')).toHaveLength(1)
  })
})
