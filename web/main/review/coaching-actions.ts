// The store's load of the last-match review.
import type { AccountSession, CoachingProgress } from '../../shared/agent-types'
import { rejectErrorReply, unwrapAgentReply, type AgentApi } from '../agent-api'

export const COACHING_FALLBACK = 'Не удалось загрузить разбор последнего матча'

export interface CoachingState {
  accountSession: AccountSession | undefined
  coachingProgress: CoachingProgress | undefined
  coachingProgressLoading: boolean
  coachingProgressError: string
}

/** GET /coaching/progress with the reply's code or the fallback as its failure text. */
export async function requestCoachingProgress(api: AgentApi): Promise<CoachingProgress> {
  return rejectErrorReply(
    await unwrapAgentReply(api.coaching.progress.get(), COACHING_FALLBACK),
    COACHING_FALLBACK,
  )
}

export function createCoachingActions(state: CoachingState, api: () => AgentApi) {
  return {
    /** Signed out: clears the review without a request. A failure keeps the review shown and is passed on. */
    async fetchCoachingProgress(): Promise<void> {
      if (state.accountSession?.authenticated !== true) {
        state.coachingProgress = undefined
        state.coachingProgressError = ''
        return
      }
      state.coachingProgressLoading = true
      state.coachingProgressError = ''
      try {
        state.coachingProgress = await requestCoachingProgress(api())
      } catch (failure) {
        state.coachingProgressError = (failure instanceof Error && failure.message) || COACHING_FALLBACK
        throw failure
      } finally {
        state.coachingProgressLoading = false
      }
    },
  }
}
