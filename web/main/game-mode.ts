// When the main page enters and leaves the overlay's game mode: whether Dota's game state is arriving,
// the entry and leave conditions, the retry cadence and the one-pass-at-a-time loop.
import { GSI_FRESHNESS_MS } from '../shared/advice-rules'
import type { AgentStatus, AgentTimeStamp } from '../shared/agent-types'
import { failureText } from './failure-text'

/**
 * The instant of a time stamp in epoch milliseconds. The typed client hands dates and socket events hand
 * texts for the same field, so instants are what gets compared, never the values themselves.
 */
export function toEpochMs(value: AgentTimeStamp | null | undefined): number | undefined {
  if (value === null || value === undefined || value === '') return undefined
  const ms = value instanceof Date ? value.getTime() : Date.parse(value)
  return Number.isNaN(ms) ? undefined : ms
}

export function lastPayloadAt(status: AgentStatus | undefined): AgentTimeStamp | null | undefined {
  return status?.gsi?.lastPayloadAt
}

/**
 * The game phase, field by field: `game.phase`, else `currentState.phase`. A `game` without a phase does not
 * hide the other record's, and `null` counts as absent, as the agent's serialiser sends it.
 */
export function gamePhase(status: AgentStatus | null | undefined): string | undefined {
  return status?.game?.phase ?? status?.currentState?.phase ?? undefined
}

export interface GsiLiveInputs {
  status: AgentStatus | undefined
  restartRequired: boolean
  /** The instant of a payload that must not count as live any more. */
  ignoredLastPayloadAt: number | undefined
  nowMs: number
}

export function computeGsiLive({
  status,
  restartRequired,
  ignoredLastPayloadAt,
  nowMs,
}: GsiLiveInputs): boolean {
  const connected = !restartRequired && (status?.gsi?.connected ?? status?.gsiConnected ?? false)
  if (!connected) return false
  const payloadMs = toEpochMs(lastPayloadAt(status))
  if (payloadMs === undefined || payloadMs === ignoredLastPayloadAt) return false
  return nowMs - payloadMs < GSI_FRESHNESS_MS
}

export interface GameModeSnapshot {
  desktop: boolean
  gsiLive: boolean
  authenticated: boolean
  overlayEnabled: boolean
  gameModeActive: boolean
  phase: string | undefined
}

// Dota keeps posting heartbeats in its menus, so fresh payloads alone do not mean a match; the overlay
// page refuses these phases the same way.
const NO_MATCH_PHASES = new Set(['unknown', 'post_game'])

export function canEnterGameMode(s: GameModeSnapshot): boolean {
  return (
    s.desktop &&
    s.gsiLive &&
    s.authenticated &&
    s.overlayEnabled &&
    !s.gameModeActive &&
    !(s.phase !== undefined && NO_MATCH_PHASES.has(s.phase))
  )
}

export function shouldLeaveGameMode(s: GameModeSnapshot): boolean {
  return s.desktop && s.gameModeActive && (!s.gsiLive || !s.authenticated || !s.overlayEnabled)
}

/** 500, 1000, 2000, 4000, then 5000 ms. */
export function gameModeRetryDelay(retries: number): number {
  const n = Math.max(0, Math.trunc(Number.isFinite(retries) ? retries : 0))
  return Math.min(5000, 500 * 2 ** Math.min(n, 4))
}

/**
 * One pass at a time: a request during a pass costs one more pass, however many arrive. Every caller waits
 * for the running loop; a failing pass is reported and the loop goes on.
 */
export function createSyncCoalescer(
  pass: () => Promise<void>,
  onFailure: (failure: unknown) => void,
): () => Promise<void> {
  let pending = false
  let loop: Promise<void> | undefined
  async function run(): Promise<void> {
    try {
      while (pending) {
        pending = false
        try {
          await pass()
        } catch (failure) {
          onFailure(failure)
        }
      }
    } finally {
      loop = undefined
    }
  }
  return () => {
    pending = true
    loop ??= run()
    return loop
  }
}

export interface GameModeLoopDeps {
  snapshot: () => GameModeSnapshot
  enter: () => Promise<boolean>
  leave: () => Promise<void>
  /** The once-per-page GSI check; its outcome never stops an entry. */
  setupGsi: () => Promise<void>
  setActive: (active: boolean) => void
  reportError: (text: string) => void
}

export interface GameModeLoop {
  requestGameModeSync: () => Promise<void>
  resetRetries: () => void
  retryCount: () => number
}

export function createGameModeLoop(deps: GameModeLoopDeps): GameModeLoop {
  let retries = 0
  let retryTimer: ReturnType<typeof setTimeout> | undefined

  function resetRetries(): void {
    if (retryTimer !== undefined) clearTimeout(retryTimer)
    retryTimer = undefined
    retries = 0
  }

  function scheduleRetry(): void {
    if (retryTimer !== undefined || !canEnterGameMode(deps.snapshot())) return
    const delay = gameModeRetryDelay(retries)
    retries += 1
    retryTimer = setTimeout(() => {
      retryTimer = undefined
      void requestGameModeSync()
    }, delay)
  }

  async function syncGameMode(): Promise<void> {
    let s = deps.snapshot()
    if (shouldLeaveGameMode(s)) {
      resetRetries()
      await deps.leave()
      deps.setActive(false)
      return
    }
    if (!s.gsiLive) {
      resetRetries()
      return
    }
    if (!canEnterGameMode(s)) return
    if (s.authenticated) await deps.setupGsi()
    s = deps.snapshot()
    if (!canEnterGameMode(s)) return
    let entered: boolean
    try {
      entered = (await deps.enter()) === true
    } catch (failure) {
      deps.setActive(false)
      deps.reportError(failureText(failure))
      scheduleRetry()
      return
    }
    deps.setActive(entered)
    if (entered) resetRetries()
    else scheduleRetry()
  }

  const requestGameModeSync = createSyncCoalescer(syncGameMode, (failure) =>
    deps.reportError(failureText(failure)),
  )
  return { requestGameModeSync, resetRetries, retryCount: () => retries }
}
