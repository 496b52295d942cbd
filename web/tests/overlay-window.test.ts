import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createApp, nextTick, type App } from 'vue'
import { closeCueAudio } from '../shared/advice-rules'
import type { AdviceMessage, AgentStatus } from '../shared/agent-types'
import { cancelSpeech } from '../shared/native-bridge'
import OverlayAdviceWindow from '../overlay/OverlayAdviceWindow.vue'
import OverlayApp from '../overlay/OverlayApp.vue'
import {
  FakeWebSocket,
  advice,
  agentFetchStub,
  reaction,
  reactionAdvice,
  recordingBridge,
  session,
  settings,
  settle,
  status,
  type RecordingBridge,
} from './overlay-kit'

type Props = InstanceType<typeof OverlayAdviceWindow>['$props']

function props(overrides: Partial<Props> = {}): Props {
  return {
    positionClass: 'overlay-position-right-rail',
    styleVars: { '--overlay-scale': '1' },
    hudLayout: { minimapSide: 'left', minimapSize: 'standard', detected: false },
    currentMacroMessage: undefined,
    currentPurchaseMessage: undefined,
    microMessages: [],
    currentMapReactionMessage: undefined,
    mapReactions: [],
    enemyLastSeen: [],
    currentGameTimeSec: 600,
    metaBuildStrip: undefined,
    skillBuildHints: [],
    matchAdvantage: undefined,
    rightPanelCollapsed: false,
    speakingAdviceMessageId: '',
    adviceHovered: false,
    ...overrides,
  }
}

const macro = advice({ id: 'm1', channel: 'macro', text: 'Иди в лес...', priority: 'high', category: 'plan' })
const purchase = advice({ id: 'p1', channel: 'purchase', text: 'Купи варды.', category: 'item' })
const micros = ['a', 'b', 'c'].map((id) => advice({ id, text: `Совет ${id}`, category: 'fight' }))
const hint = { level: 2, abilityName: 'antimage_blink', readableName: 'Blink' }
const strip = { items: [{ itemName: 'item_blink', kind: 'core', averageMinute: 12.3 }], startingItems: [] }

let wrapper: VueWrapper | undefined
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

const draw = (overrides: Partial<Props> = {}) =>
  (wrapper = mount(OverlayAdviceWindow, {
    props: props(overrides),
    // The real transitions: the element order and keys are what is tested.
    global: { stubs: { transition: false, 'transition-group': false } },
  }))
const slots = () =>
  [
    ...wrapper!
      .get('#overlay-advice-stack')
      .element.querySelectorAll('.meta-build-strip, article, .supporting-advice-stack'),
  ].map((el) =>
    el.className.split(' ').find((c) => /strip|card|item|supporting/.test(c) && c !== 'advice-card'),
  )

describe('OverlayAdviceWindow', () => {
  it('draws the slots in order: strip, macro, then the supporting group with purchase, skill card and micro cards', () => {
    draw({
      metaBuildStrip: strip,
      currentMacroMessage: macro,
      currentPurchaseMessage: purchase,
      microMessages: micros,
      skillBuildHints: [hint],
      matchAdvantage: { state: 'ahead', winProbabilityPercent: 60 },
    })
    expect(slots()).toEqual([
      'meta-build-strip',
      'macro-card',
      'supporting-advice-stack',
      'purchase-card',
      'micro-item',
      'micro-advice-card',
      'micro-advice-card',
    ])
    // With the skill card, two micro cards.
    expect(wrapper!.findAll('.micro-advice-card').map((c) => c.text())).toEqual(['Совет a', 'Совет b'])
    expect(wrapper!.get('.macro-card').classes()).toEqual(
      expect.arrayContaining(['advice-card', 'priority-high', 'overlay-live']),
    )
    expect(wrapper!.get('.macro-card .advice-title').text()).toBe('Иди в лес')
    expect(wrapper!.get('.purchase-card').attributes('aria-label')).toBe('item advice')
    expect(wrapper!.find('.match-advantage-gauge').exists()).toBe(true)
    expect(wrapper!.get('main').classes()).toEqual([
      'overlay-window',
      'overlay-position-right-rail',
      'minimap-left',
      'minimap-standard',
    ])
  })

  it('without the skill card shows three micro cards, and an empty stack keeps its supporting group', () => {
    draw({ microMessages: [...micros, advice({ id: 'd' })] })
    expect(wrapper!.findAll('.micro-advice-card')).toHaveLength(3)
    wrapper!.setProps({ microMessages: [] })
    return nextTick(() => {
      expect(wrapper!.get('#overlay-advice-stack').element.children).toHaveLength(1)
      expect(wrapper!.find('.supporting-advice-stack').exists()).toBe(true)
    })
  })

  it('collapsed keeps only the markers', () => {
    draw({
      rightPanelCollapsed: true,
      currentMacroMessage: macro,
      matchAdvantage: { state: 'even', winProbabilityPercent: 50 },
      mapReactions: [reaction({ cooldownKey: 'K' })],
      currentMapReactionMessage: reactionAdvice('r1', { text: 'Телепорт' }),
      hudLayout: { minimapSide: 'right', minimapSize: 'extra_large', detected: true },
    })
    expect(wrapper!.get('main').element.children).toHaveLength(1)
    expect(wrapper!.find('.map-reaction-minimap-layer .map-reaction-marker').exists()).toBe(true)
    expect(wrapper!.find('#overlay-advice-stack').exists()).toBe(false)
    expect(wrapper!.get('main').classes()).toEqual(
      expect.arrayContaining(['minimap-right', 'minimap-extra-large']),
    )
  })

  it('shows the alert only for an alerting reaction, with the advice text', () => {
    const alertOf = (message: AdviceMessage) => {
      draw({ currentMapReactionMessage: message, mapReactions: [reaction()] })
      const alert = wrapper!.find('aside.map-reaction-alert')
      const shown = alert.exists() ? [alert.classes(), alert.text()] : undefined
      wrapper!.unmount()
      return shown
    }
    expect(
      alertOf(
        reactionAdvice('r1', { text: 'Телепорт', severity: 'critical' }, { text: 'Враг телепортируется.' }),
      ),
    ).toEqual([['map-reaction-alert', 'overlay-live', 'severity-critical'], 'Враг телепортируется'])
    expect(alertOf(reactionAdvice('r2', { kind: 'enemy_ward', text: 'Вард' }))).toBeUndefined()
    expect(alertOf(reactionAdvice('r3', { visualOnly: true, text: 'Вард' }))).toBeUndefined()
    expect(alertOf(reactionAdvice('r4', { text: '  ' }))).toBeUndefined()
    wrapper = undefined
  })

  it.each([
    ['beside starting items a multi-item purchase gets no card', true, { itemNames: ['a', 'b'] }, false],
    [
      'beside starting items a single-item purchase keeps its card',
      true,
      { itemNames: ['a'], itemName: 'a' },
      true,
    ],
    ['beside the item build a multi-item purchase keeps its card', false, { itemNames: ['a', 'b'] }, true],
  ])('%s', (_why, starting, purchaseAdvice, shown) => {
    draw({
      metaBuildStrip: starting ? { items: [], startingItems: [{ itemName: 'item_tango', count: 1 }] } : strip,
      currentPurchaseMessage: advice({ id: 'p', channel: 'purchase', meta: { purchaseAdvice } }),
    })
    expect(wrapper!.find('.purchase-card').exists()).toBe(shown)
  })

  it('only the spoken card carries the speaking look', async () => {
    draw({
      currentMacroMessage: macro,
      currentPurchaseMessage: purchase,
      microMessages: micros,
      speakingAdviceMessageId: 'b',
    })
    expect(wrapper!.findAll('.speaking').map((c) => c.text())).toEqual(['Совет b'])
    await wrapper!.setProps({ speakingAdviceMessageId: 'm1' })
    expect(wrapper!.findAll('.speaking').map((c) => c.classes('macro-card'))).toEqual([true])
    await wrapper!.setProps({ speakingAdviceMessageId: '' })
    expect(wrapper!.findAll('.speaking')).toHaveLength(0)
  })

  it('keeps a card element under the same id and makes a new one under a new id', async () => {
    draw({ currentMacroMessage: macro, microMessages: micros })
    const macroElement = wrapper!.get('.macro-card').element
    const microElement = wrapper!.findAll('.micro-advice-card')[1]!.element
    await wrapper!.setProps({
      currentMacroMessage: { ...macro, text: 'Другой текст' },
      microMessages: [advice({ id: 'z' }), ...micros.slice(0, 2)],
    })
    expect(wrapper!.get('.macro-card').element).toBe(macroElement)
    expect(wrapper!.get('.macro-card').text()).toBe('Другой текст')
    expect(wrapper!.findAll('.micro-advice-card').find((c) => c.text() === 'Совет b')!.element).toBe(
      microElement,
    )
    await wrapper!.setProps({ currentMacroMessage: { ...macro, id: 'm2' } })
    // The new card comes once the old one has left.
    await expect.poll(() => wrapper!.find('.macro-card').element, { timeout: 10_000 }).not.toBe(macroElement)
    expect(wrapper!.findAll('.macro-card')).toHaveLength(1)
  })

  it('draws agent texts as text, never as markup', () => {
    draw({ currentMacroMessage: { ...macro, text: '<img src=x onerror=alert(1)><b>жирный</b>' } })
    expect(wrapper!.get('.advice-title').text()).toBe('<img src=x onerror=alert(1)><b>жирный</b>')
    expect(wrapper!.find('.advice-title img, .advice-title b').exists()).toBe(false)
  })

  it('the build strip: tiles, a count badge from 2 on, a timing badge, unique keys for a repeated item', () => {
    draw({
      metaBuildStrip: {
        startingItems: [
          { itemName: 'item_tango', count: 1 },
          { itemName: 'item_branches', count: 3 },
        ],
        items: [],
      },
    })
    const stripElement = wrapper!.get('aside.meta-build-strip')
    expect([stripElement.classes('starting'), stripElement.attributes('aria-label')]).toEqual([
      true,
      'Стартовый закуп',
    ])
    expect(
      wrapper!.findAll('.meta-build-strip-item').map((t) => t.find('.meta-build-strip-count').exists()),
    ).toEqual([false, true])
    expect(wrapper!.get('.meta-build-strip-count').element.textContent).toBe(' x3')
    wrapper!.unmount()

    draw({
      currentGameTimeSec: 781,
      metaBuildStrip: {
        items: [
          { itemName: 'item_blink', kind: 'core', averageMinute: 12.3 },
          { itemName: 'item_ward', kind: 'situational' },
          { itemName: 'item_ward', kind: 'situational' },
        ],
        startingItems: [],
      },
    })
    const tiles = wrapper!.findAll('.meta-build-strip-item')
    expect(tiles).toHaveLength(3)
    expect(tiles.map((t) => t.classes().filter((c) => c !== 'meta-build-strip-item'))).toEqual([
      ['current'],
      ['situational'],
      ['situational'],
    ])
    const badge = tiles[0]!.get('.meta-build-strip-timing')
    expect([badge.text(), badge.classes('state-late'), badge.attributes('aria-label')]).toEqual([
      '13:00',
      true,
      'Средний тайминг Pro Tracker 13:00, тайминг уже прошёл',
    ])
    expect(wrapper!.get('aside.meta-build-strip').attributes('aria-label')).toBe('Билд предметов')
  })

  it('markers: one per reaction under its list key, then one per sighting, a repeated hero kept apart', async () => {
    const seen = (heroName: string, x: number) => ({
      heroName,
      position: { x, y: 0 },
      lastSeenAtGameTimeSec: 590,
      expiresAtGameTimeSec: 601,
    })
    draw({
      mapReactions: [
        reaction({ coachPlanIdentity: 'plan-1', cooldownKey: 'same' }),
        reaction({
          coachPlanIdentity: 'plan-2',
          cooldownKey: 'same',
          kind: 'enemy_ward',
          wardType: 'observer',
        }),
      ],
      enemyLastSeen: [seen('npc_dota_hero_pudge', 0), seen('npc_dota_hero_pudge', 4144)],
      currentGameTimeSec: 600,
    })
    const layer = wrapper!.get('.map-reaction-minimap-layer')
    expect(layer.attributes('aria-hidden')).toBe('true')
    expect([...layer.element.children].map((c) => c.className)).toEqual([
      'map-reaction-marker severity-warning kind-enemy-teleport-threat',
      'map-reaction-marker severity-warning kind-enemy-ward ward-observer',
      'enemy-last-seen-marker',
      'enemy-last-seen-marker',
    ])
    const sightings = wrapper!.findAll('.enemy-last-seen-marker')
    expect(sightings.map((s) => (s.element as HTMLElement).style.left)).toEqual(['50%', '75%'])
    expect((sightings[0]!.element as HTMLElement).style.getPropertyValue('--enemy-last-seen-opacity')).toBe(
      '0.5',
    )
    // The second report of one plan replaces the marker in place.
    const first = layer.element.children[0]
    await wrapper!.setProps({
      mapReactions: [
        reaction({ coachPlanIdentity: 'plan-1', cooldownKey: 'same', position: { x: 8288, y: 8288 } }),
      ],
    })
    expect(layer.element.children[0]).toBe(first)
    expect((first as HTMLElement).style.left).toBe('100%')
  })

  it('an image is tried at both addresses, then the picture, and never again under its key', async () => {
    const hints = [{ level: 1, abilityName: 'antimage_blink' }]
    draw({ skillBuildHints: hints })
    const sources: string[] = []
    for (let i = 0; i < 2; i++) {
      const image = wrapper!.get('.skill-build-cell img')
      sources.push(image.attributes('src')!)
      await image.trigger('error')
    }
    expect(sources.map((s) => new URL(s).pathname)).toEqual([
      '/apps/dota2/images/dota_react/abilities/antimage_blink.png',
      '/apps/dota2/images/abilities/antimage_blink_hp1.png',
    ])
    expect(wrapper!.find('.skill-build-cell img').exists()).toBe(false)
    expect(wrapper!.find('.skill-build-fallback').exists()).toBe(true)
    // A new card for the same ability starts at the picture.
    await wrapper!.setProps({ skillBuildHints: [{ level: 6, abilityName: 'antimage_blink' }] })
    // Looked at once the old card has left, so that only the new one is seen.
    await expect.poll(() => wrapper!.findAll('.skill-build-cell').length, { timeout: 10_000 }).toBe(1)
    expect(wrapper!.find('.skill-build-cell img').exists()).toBe(false)
    expect(wrapper!.find('.skill-build-fallback').exists()).toBe(true)
  })
})

// --- in the page ---

describe('a repeated status', () => {
  let app: App | undefined
  let native: RecordingBridge

  beforeEach(() => {
    vi.useFakeTimers()
    FakeWebSocket.all = []
    vi.stubGlobal('WebSocket', FakeWebSocket)
    document.body.innerHTML = '<div id="app"></div>'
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

  it('with equal sub-records sends no bounds report and leaves the stack untouched', async () => {
    const rich = (): AgentStatus =>
      status({
        extra: {
          activeAdvice: { macro: macro, micro: micros },
          metaBuildStrip: strip,
          skillBuildHints: [hint],
          matchAdvantage: { state: 'ahead', winProbability: 0.6 },
        },
      })
    agentFetchStub({ '/status': rich(), '/settings': settings(), '/account/session': session })
    native = recordingBridge({
      overlay_panel_state: false,
      overlay_playback_state: { voiceBlocked: false },
      dota_hud_layout: { minimapSide: 'left', minimapSize: 'standard', detected: true },
    })
    app = createApp(OverlayApp)
    app.mount('#app')
    await settle(30)
    await vi.advanceTimersByTimeAsync(1000)
    FakeWebSocket.latest().open()
    await settle()
    // Past the entering cards' motion.
    await vi.advanceTimersByTimeAsync(1000)
    const stack = document.getElementById('overlay-advice-stack')!
    expect(stack.querySelectorAll('.advice-card')).toHaveLength(4)
    const reports = native.named('overlay_advice_bounds').length
    expect(reports).toBeGreaterThan(0)
    const changes: MutationRecord[] = []
    const observer = new MutationObserver((records) => changes.push(...records))
    observer.observe(stack, { subtree: true, childList: true, attributes: true, characterData: true })

    FakeWebSocket.latest().event('status', rich())
    await settle()
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    observer.disconnect()
    expect(native.named('overlay_advice_bounds')).toHaveLength(reports)
    expect(changes.map((c) => [c.type, c.attributeName, (c.target as Element).className])).toEqual([])

    // A changed sub-record does report.
    FakeWebSocket.latest().event('status', { ...rich(), skillBuildHints: [] })
    await settle()
    await vi.advanceTimersByTimeAsync(1)
    expect(native.named('overlay_advice_bounds')).toHaveLength(reports + 1)
  })
})
