// What the content page shows, derived from its store: the props of the advice window. Each value is its own
// computed, so a change reaches only the parts that read it.
import { computed, type Ref } from 'vue'
import {
  addMapReaction,
  filterMapReactions,
  isAdviceCurrent,
  isMapReactionMessage,
  parseMapReaction,
  visibleEnemyLastSeen,
  visibleMicroMessages,
} from '../shared/advice-rules'
import type { AdviceMessage, AgentStatus } from '../shared/agent-types'
import type { DotaHudLayout } from '../shared/native-bridge'
import { overlaySettingsWithDefaults } from '../shared/settings-defaults'
import { sameIds } from './advice-state'
import type { OverlayStore } from './overlay-store'

export interface OverlayPageState {
  hudLayout: Ref<DotaHudLayout>
  rightPanelCollapsed: Ref<boolean>
  adviceHovered: Ref<boolean>
}

type SkillBuildHints = NonNullable<AgentStatus['skillBuildHints']>

export interface MatchAdvantageView {
  state: string
  winProbabilityPercent: number
}

export function overlayView(store: OverlayStore, page: OverlayPageState) {
  const currentGameTimeSec = computed(() => store.status?.gameTimeSec ?? undefined)
  // The history stands in for an empty stack only while the agent names no selection of its own.
  const historyFallback = computed(
    () =>
      store.status === null || store.status.activeAdvice === null || store.status.activeAdvice === undefined,
  )
  const newestOfChannel = (channel: string) => store.adviceMessages.find((a) => a.channel === channel)

  const currentMacroMessage = computed<AdviceMessage | undefined>(
    () => store.macroAdviceMessages[0] ?? (historyFallback.value ? newestOfChannel('macro') : undefined),
  )
  const currentPurchaseMessage = computed<AdviceMessage | undefined>(
    () =>
      store.purchaseAdviceMessages[0] ?? (historyFallback.value ? newestOfChannel('purchase') : undefined),
  )

  let previousMicro: AdviceMessage[] = []
  const microMessages = computed(() => {
    const next = visibleMicroMessages(store.microAdviceMessages, currentGameTimeSec.value)
    if (!sameIds(previousMicro, next)) previousMicro = next
    return previousMicro
  })

  const currentMapReactionMessage = computed<AdviceMessage | undefined>(() => {
    const candidates: Array<AdviceMessage | null | undefined> = [...store.microAdviceMessages]
    if (historyFallback.value) candidates.push(...store.adviceMessages, store.status?.lastAdviceMessage)
    return (
      candidates.find((a) => isMapReactionMessage(a) && isAdviceCurrent(a, currentGameTimeSec.value)) ??
      undefined
    )
  })

  const mapReactions = computed(() => {
    const listed = filterMapReactions(store.mapReactions, currentGameTimeSec.value)
    const alerted = parseMapReaction(currentMapReactionMessage.value)
    return alerted === undefined ? listed : addMapReaction(listed, alerted)
  })

  const enemyLastSeen = computed(() => visibleEnemyLastSeen(store.enemyLastSeen, currentGameTimeSec.value))

  const overlaySettings = computed(() => overlaySettingsWithDefaults(store.settings?.overlay))

  return {
    currentGameTimeSec,
    currentMacroMessage,
    currentPurchaseMessage,
    microMessages,
    currentMapReactionMessage,
    mapReactions,
    enemyLastSeen,
    metaBuildStrip: computed(() => store.status?.metaBuildStrip ?? undefined),
    // Both keep the value they gave while the status's record stays the same, so an equal status redraws
    // nothing and asks for no bounds report.
    skillBuildHints: computed((previous?: SkillBuildHints) => {
      const hints = store.status?.skillBuildHints ?? []
      return hints.length === 0 && previous?.length === 0 ? previous : hints
    }),
    matchAdvantage: computed<MatchAdvantageView | undefined>((previous) => {
      const advantage = store.status?.matchAdvantage
      if (advantage === null || advantage === undefined) return undefined
      const percent = advantage.winProbability * 100
      if (
        previous !== undefined &&
        previous.state === advantage.state &&
        previous.winProbabilityPercent === percent
      )
        return previous
      return { state: advantage.state, winProbabilityPercent: percent }
    }),
    speakingAdviceMessageId: computed(() => store.speakingAdviceMessageId),
    positionClass: computed(
      () => `overlay-position-${String(overlaySettings.value.position).replaceAll('_', '-')}`,
    ),
    styleVars: computed(() => ({
      '--overlay-panel-alpha': String(overlaySettings.value.opacity),
      '--overlay-scale': String(overlaySettings.value.scale),
      '--overlay-x': `${overlaySettings.value.offsetX}px`,
      '--overlay-y': `${overlaySettings.value.offsetY}px`,
    })),
    hudLayout: page.hudLayout,
    rightPanelCollapsed: page.rightPanelCollapsed,
    adviceHovered: page.adviceHovered,
  }
}

export type OverlayView = ReturnType<typeof overlayView>
