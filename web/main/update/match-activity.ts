// Whether a match runs, as far as the updater must know: until the first status arrives one counts as
// running, and a running one stays running until a phase "post_game" is seen.
import type { AgentStatus } from '../../shared/agent-types'
import { gamePhase } from '../game-mode'

export interface MatchActivity {
  statusObserved: boolean
  matchActive: boolean
}

export const initialMatchActivity: Readonly<MatchActivity> = Object.freeze({
  statusObserved: false,
  matchActive: true,
})

export function nextMatchActivity(
  previous: MatchActivity,
  status: AgentStatus | null | undefined,
  gsiLive: boolean,
): MatchActivity {
  if (status === null || status === undefined) return previous
  const phase = gamePhase(status)
  let matchActive: boolean
  if (gsiLive) matchActive = true
  else if (phase === 'post_game') matchActive = false
  else if (phase !== undefined && phase !== 'unknown') matchActive = true
  else matchActive = previous.statusObserved ? previous.matchActive : false
  return { statusObserved: true, matchActive }
}
