// The main window's one updater: its match activity follows the agent's status, the page's GSI-live flag and
// the game phase.
import { computed, ref, watch } from 'vue'
import type { AgentStatus } from '../../shared/agent-types'
import { isDesktopRuntime } from '../../shared/native-bridge'
import { gamePhase } from '../game-mode'
import { createUpdateController, type UpdateControllerOptions } from './controller'
import { initialMatchActivity, nextMatchActivity, type MatchActivity } from './match-activity'

export interface UpdaterInputs {
  status: () => AgentStatus | null | undefined
  gsiLive: () => boolean
}

export function useUpdater(
  inputs: UpdaterInputs,
  dependencies?: UpdateControllerOptions['dependencies'],
  enabled = isDesktopRuntime(),
) {
  const activity = ref<MatchActivity>({ ...initialMatchActivity })
  const follow = () => {
    activity.value = nextMatchActivity(activity.value, inputs.status(), inputs.gsiLive())
  }
  const phase = () => gamePhase(inputs.status())
  watch([inputs.status, inputs.gsiLive, phase], follow, { flush: 'sync' })
  follow()
  const matchActive = computed(() => activity.value.matchActive)
  return createUpdateController({ enabled, matchActive, dependencies })
}
