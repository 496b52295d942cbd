// A buggy or hostile agent against the content page: each malformed field costs only what it carries, the
// other cards stay, a later good status shows everything again, and no text reaches layout unbounded.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { closeCueAudio } from '../shared/advice-rules'
import { boundText, TEXT_LIMIT } from '../shared/agent-text'
import type { AgentStatus } from '../shared/agent-types'
import { cancelSpeech } from '../shared/native-bridge'
import OverlayApp from '../overlay/OverlayApp.vue'
import { FRAME_FALLBACK_MS } from '../overlay/frame-gate'
import {
  FakeWebSocket,
  advice,
  agentFetchStub,
  reaction,
  recordingBridge,
  session,
  settings,
  settle,
  status,
} from './overlay-kit'

const NOW = Date.parse('2026-12-16T12:00:00.000Z')

const CARDS = {
  macro: '.macro-card',
  purchase: '.purchase-card',
  micro: '.micro-advice-card',
  strip: '.meta-build-strip',
  skills: '.skill-build-micro-item',
  gauge: '.match-advantage',
  reaction: '.map-reaction-marker',
  enemy: '.enemy-last-seen-marker',
} as const
type Card = keyof typeof CARDS

/** A live status that shows every card once. */
function fullStatus(): Record<string, unknown> {
  return {
    ...status({ now: NOW }),
    activeAdvice: {
      macro: advice({ id: 'm', channel: 'macro', text: 'Иди на Рошана', now: NOW }),
      purchase: advice({ id: 'p', channel: 'purchase', text: 'Купи варды', now: NOW }),
      micro: [advice({ id: 'u', text: 'Добей крипа', now: NOW })],
    },
    metaBuildStrip: {
      items: [{ itemName: 'item_blink', kind: 'core', averageMinute: 12 }],
      startingItems: [],
    },
    skillBuildHints: [{ level: 1, abilityName: 'lina_laguna_blade', readableName: 'Laguna Blade' }],
    matchAdvantage: { state: 'ahead', winProbability: 0.6 },
    mapReactions: [reaction({ cooldownKey: 'r1' })],
    enemyLastSeen: [
      {
        heroName: 'npc_dota_hero_lina',
        position: { x: 0, y: 0 },
        lastSeenAtGameTimeSec: 590,
        expiresAtGameTimeSec: 620,
      },
    ],
  }
}

type Damage = (status: Record<string, any>) => void // eslint-disable-line @typescript-eslint/no-explicit-any

let app: App | undefined
let renderErrors: unknown[]

beforeEach(() => {
  vi.useFakeTimers({ now: NOW })
  FakeWebSocket.all = []
  vi.stubGlobal('WebSocket', FakeWebSocket)
  document.body.innerHTML = '<div id="app"></div>'
  renderErrors = []
})

afterEach(async () => {
  app?.unmount()
  app = undefined
  delete window.__QUELLIX_BRIDGE__
  closeCueAudio()
  await cancelSpeech()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

async function bootWith(initial: unknown) {
  recordingBridge({
    overlay_panel_state: false,
    overlay_playback_state: { voiceBlocked: false },
    dota_hud_layout: { minimapSide: 'left', minimapSize: 'standard', detected: false },
    claim_tts_advice: false,
  })
  agentFetchStub({ '/status': initial, '/settings': settings(), '/account/session': session })
  app = createApp(OverlayApp)
  // A throw in a render is what blanked the page for good: every one is caught here and fails the test.
  app.config.errorHandler = (error) => renderErrors.push(error)
  app.mount('#app')
  await settle(30)
  await nextTick()
}

const shown = () =>
  (Object.keys(CARDS) as Card[]).filter((card) => document.querySelector(CARDS[card]) !== null)
const all = Object.keys(CARDS) as Card[]

describe('a malformed field at page load', () => {
  it('the full status shows every card', async () => {
    await bootWith(fullStatus())
    expect(shown()).toEqual(all)
    expect(renderErrors).toEqual([])
  })

  it.each<[string, Damage, Card[]]>([
    ['matchAdvantage a list', (s) => (s.matchAdvantage = []), ['gauge']],
    ['winProbability a text', (s) => (s.matchAdvantage.winProbability = '60%'), ['gauge']],
    ['activeAdvice.macro a text', (s) => (s.activeAdvice.macro = 'x'), ['macro']],
    ['the micro advice text a number', (s) => (s.activeAdvice.micro[0].text = 42), []],
    ['activeAdvice.micro an object', (s) => (s.activeAdvice.micro = { 0: 1 }), ['micro']],
    ['activeAdvice a text', (s) => (s.activeAdvice = 'x'), ['macro', 'purchase', 'micro']],
    ['skillBuildHints holding null', (s) => (s.skillBuildHints = [null]), ['skills']],
    ['a skill hint without an ability name', (s) => (s.skillBuildHints[0].abilityName = 7), ['skills']],
    ['metaBuildStrip.items a text', (s) => (s.metaBuildStrip.items = 'x'), ['strip']],
    ['metaBuildStrip a number', (s) => (s.metaBuildStrip = 5), ['strip']],
    ['a lone surrogate in an item name', (s) => (s.metaBuildStrip.items[0].itemName = 'item_\ud800'), []],
    ['a lone surrogate in a hero name', (s) => (s.enemyLastSeen[0].heroName = 'npc_dota_hero_\udfff'), []],
    ['a reaction without a position', (s) => (s.mapReactions[0].position = 'mid'), ['reaction']],
    ['mapReactions a record', (s) => (s.mapReactions = { kind: 'x' }), ['reaction']],
    ['enemyLastSeen holding a text', (s) => (s.enemyLastSeen = ['lina']), ['enemy']],
    [
      'the purchase meta of the wrong shape',
      (s) => (s.activeAdvice.purchase.meta = { purchaseAdvice: 1 }),
      [],
    ],
  ])('%s drops only what it carries, and a good status shows all again', async (_name, damage, lost) => {
    const bad = fullStatus()
    damage(bad)
    await bootWith(bad)
    expect(shown()).toEqual(all.filter((card) => !lost.includes(card)))
    FakeWebSocket.latest().open()
    FakeWebSocket.latest().event('status', fullStatus())
    // The advice window shows a change this close to the last one at the next frame.
    await vi.advanceTimersByTimeAsync(FRAME_FALLBACK_MS)
    expect(shown()).toEqual(all)
    expect(renderErrors).toEqual([])
  })

  it('a status that is no record at all shows nothing and breaks nothing', async () => {
    await bootWith([])
    expect(shown()).toEqual([])
    FakeWebSocket.latest().open()
    FakeWebSocket.latest().event('status', fullStatus())
    // The advice window shows a change this close to the last one at the next frame.
    await vi.advanceTimersByTimeAsync(FRAME_FALLBACK_MS)
    expect(shown()).toEqual(all)
    expect(renderErrors).toEqual([])
  })

  it('events of the wrong shape are dropped, the ones after them shown', async () => {
    await bootWith(fullStatus())
    const socket = FakeWebSocket.latest()
    socket.open()
    for (const payload of [null, 'x', [], { id: { nested: true } }, { text: 'no id' }])
      socket.event('advice_message', payload)
    socket.event('map_reaction', { kind: 'base_pressure' })
    socket.event('tts_command', { text: ['x'], adviceMessageId: 5 })
    socket.event('error', { message: { text: 'x' } })
    await nextTick()
    expect(shown()).toEqual(all)
    expect(renderErrors).toEqual([])
  })
})

describe('texts from the agent', () => {
  it('a one-megabyte word reaches the card cut to the bound, with an ellipsis', async () => {
    const word = 'Ы'.repeat(1 << 20)
    const bad = fullStatus() as AgentStatus
    bad.activeAdvice!.macro!.text = word
    bad.skillBuildHints![0]!.readableName = word
    await bootWith(bad)
    const macro = document.querySelector('.macro-card .advice-title')!.textContent!
    expect(macro.length).toBe(TEXT_LIMIT)
    expect(macro.endsWith('…')).toBe(true)
    expect(document.querySelector('.skill-build-micro-item')!.textContent!.length).toBeLessThan(
      TEXT_LIMIT + 50,
    )
  })

  it.each([
    ['a short text', 'Купи варды', 10, 'Купи варды'],
    ['a text at the bound', 'abcde', 5, 'abcde'],
    ['a longer text', 'abcdefgh', 5, 'abcd…'],
    ['a cut between the halves of a pair', 'abc😀def', 5, 'abc…'],
    ['a pair before the cut', 'ab😀defg', 5, 'ab😀…'],
    ['a lone high surrogate', 'a\ud800b', 10, 'a\ufffdb'],
    ['a lone low surrogate at the start', '\udc00b', 10, '\ufffdb'],
  ])('boundText: %s', (_name, text, limit, bounded) => {
    expect(boundText(text, limit)).toBe(bounded)
    expect(() => encodeURIComponent(boundText(text, limit))).not.toThrow()
  })
})
