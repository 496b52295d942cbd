import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  canEnterGameMode,
  computeGsiLive,
  createGameModeLoop,
  createSyncCoalescer,
  gameModeRetryDelay,
  gamePhase,
  shouldLeaveGameMode,
  type GameModeSnapshot,
} from '../main/game-mode'
import type { AgentStatus } from '../shared/agent-types'
import { settle } from './fakes'

const T = Date.parse('2026-12-16T10:00:00.000Z')
const at = (ms: number) => new Date(T + ms).toISOString()
const live = (lastPayloadAt: unknown, extra: Partial<AgentStatus> = {}): AgentStatus =>
  ({ gsi: { connected: true, lastPayloadAt }, ...extra }) as AgentStatus

describe('gsiLive', () => {
  it.each([
    ['34,999 ms old', live(at(0)), T + 34_999, undefined, false, true],
    ['35,000 ms old', live(at(0)), T + 35_000, undefined, false, false],
    ['a future time', live(at(60_000)), T, undefined, false, true],
    ['as a Date', live(new Date(T)), T + 1000, undefined, false, true],
    ['gsi.connected false', { gsi: { connected: false, lastPayloadAt: at(0) } }, T, undefined, false, false],
    ['legacy gsiConnected', { gsiConnected: true, gsi: { lastPayloadAt: at(0) } }, T, undefined, false, true],
    [
      'legacy gsiConnected false',
      { gsiConnected: false, gsi: { lastPayloadAt: at(0) } },
      T,
      undefined,
      false,
      false,
    ],
    ['no connected flag at all', { gsi: { lastPayloadAt: at(0) } }, T, undefined, false, false],
    ['a required restart', live(at(0)), T, undefined, true, false],
    ['an unparsable time', live('vorhin'), T, undefined, false, false],
    ['an empty time', live(''), T, undefined, false, false],
    ['no time', live(null), T, undefined, false, false],
    ['no status', undefined, T, undefined, false, false],
    ['the ignored instant, as text', live(at(0)), T, T, false, false],
    ['the ignored instant, as Date', live(new Date(T)), T, T, false, false],
    ['the ignored instant written another way', live('2026-12-16T13:00:00+03:00'), T, T, false, false],
    ['a newer payload than the ignored one', live(at(1)), T, T, false, true],
  ])('%s', (_name, status, nowMs, ignored, restartRequired, expected) => {
    expect(
      computeGsiLive({
        status: status as AgentStatus | undefined,
        restartRequired,
        ignoredLastPayloadAt: ignored,
        nowMs,
      }),
    ).toBe(expected)
  })
})

const wanted: GameModeSnapshot = {
  desktop: true,
  gsiLive: true,
  authenticated: true,
  overlayEnabled: true,
  gameModeActive: false,
  phase: undefined,
}

describe('gamePhase', () => {
  // Field by field, as the agent serialises its status: null for an absent member.
  it.each([
    [{ game: { phase: 'in_progress' }, currentState: { phase: 'post_game' } }, 'in_progress'],
    [{ game: { gameTimeSec: 10 }, currentState: { phase: 'post_game' } }, 'post_game'],
    [{ game: { phase: null }, currentState: { phase: 'post_game' } }, 'post_game'],
    [{ game: null, currentState: { phase: 'post_game' } }, 'post_game'],
    [{ game: { phase: null }, currentState: { phase: null } }, undefined],
    [{ game: null, currentState: null }, undefined],
    [{}, undefined],
  ])('%j: %s', (status, expected) => {
    expect(gamePhase(status as unknown as AgentStatus)).toBe(expected)
  })
})

describe('entry and leave conditions', () => {
  it.each([
    [{}, true],
    [{ phase: 'in_progress' }, true],
    [{ phase: 'pre_game' }, true],
    [{ phase: 'post_game' }, false],
    [{ phase: 'unknown' }, false],
    [{ desktop: false }, false],
    [{ gsiLive: false }, false],
    [{ authenticated: false }, false],
    [{ overlayEnabled: false }, false],
    [{ gameModeActive: true }, false],
  ])('enter with %j: %s', (change, expected) => {
    expect(canEnterGameMode({ ...wanted, ...change })).toBe(expected)
  })

  it.each([
    [{}, false],
    [{ gsiLive: false }, true],
    [{ authenticated: false }, true],
    [{ overlayEnabled: false }, true],
    // A match that ended with fresh heartbeats is left only when they stop.
    [{ phase: 'post_game' }, false],
    [{ desktop: false, gsiLive: false }, false],
  ])('leave an active game mode with %j: %s', (change, expected) => {
    expect(shouldLeaveGameMode({ ...wanted, gameModeActive: true, ...change })).toBe(expected)
  })

  it('retry delays', () => {
    expect([-3, 0, 1, 2, 3, 4, 5, 6, 40, 2.7, Number.NaN].map(gameModeRetryDelay)).toEqual([
      500, 500, 1000, 2000, 4000, 5000, 5000, 5000, 5000, 2000, 500,
    ])
  })
})

describe('coalescing', () => {
  it('three requests during one pass give exactly one more pass, and every caller waits for the loop', async () => {
    const finish: Array<() => void> = []
    const pass = vi.fn(() => new Promise<void>((resolve) => finish.push(resolve)))
    const request = createSyncCoalescer(pass, () => {})
    const first = request()
    const during = [request(), request(), request()]
    expect(pass).toHaveBeenCalledTimes(1)
    let done = false
    void Promise.all([first, ...during]).then(() => (done = true))
    finish.shift()!()
    await settle()
    expect(pass).toHaveBeenCalledTimes(2)
    expect(done).toBe(false)
    finish.shift()!()
    await settle()
    expect(pass).toHaveBeenCalledTimes(2)
    expect(done).toBe(true)
  })

  it('a failing pass is reported and the loop goes on', async () => {
    const failures: unknown[] = []
    let calls = 0
    const request = createSyncCoalescer(
      async () => {
        calls += 1
        if (calls === 1) {
          void request()
          throw 'broken'
        }
      },
      (f) => failures.push(f),
    )
    await request()
    expect([calls, failures]).toEqual([2, ['broken']])
  })
})

describe('game-mode loop', () => {
  let snapshot: GameModeSnapshot
  let enter: ReturnType<typeof vi.fn<() => Promise<boolean>>>
  let leave: ReturnType<typeof vi.fn<() => Promise<void>>>
  let setupGsi: ReturnType<typeof vi.fn<() => Promise<void>>>
  let errors: string[]
  let enterTimes: number[]

  function makeLoop() {
    return createGameModeLoop({
      snapshot: () => ({ ...snapshot }),
      enter,
      leave,
      setupGsi,
      setActive: (active) => (snapshot.gameModeActive = active),
      reportError: (text) => errors.push(text),
    })
  }

  beforeEach(() => {
    vi.useFakeTimers()
    snapshot = { ...wanted }
    enterTimes = []
    enter = vi.fn(async () => {
      enterTimes.push(Date.now())
      throw 'Оверлей не успел подготовиться к окну Dota 2.'
    })
    leave = vi.fn(async () => {})
    setupGsi = vi.fn(async () => {})
    errors = []
  })

  afterEach(() => vi.useRealTimers())

  it('failed entries are retried after 500, 1000, 2000, 4000, then every 5000 ms', async () => {
    const loop = makeLoop()
    const start = Date.now()
    await loop.requestGameModeSync()
    await vi.advanceTimersByTimeAsync(500 + 1000 + 2000 + 4000 + 5000 + 5000 + 5000)
    const gaps = enterTimes.map((t, i) => t - (i === 0 ? start : enterTimes[i - 1]!))
    expect(gaps).toEqual([0, 500, 1000, 2000, 4000, 5000, 5000, 5000])
    expect(errors.every((e) => e === 'Оверлей не успел подготовиться к окну Dota 2.')).toBe(true)
    expect(snapshot.gameModeActive).toBe(false)
    expect(setupGsi).toHaveBeenCalledTimes(8)
  })

  it.each([
    [
      'a success',
      async (loop: ReturnType<typeof makeLoop>) => {
        enter.mockResolvedValueOnce(true)
        await vi.advanceTimersByTimeAsync(4000)
        expect(snapshot.gameModeActive).toBe(true)
        expect(loop.retryCount()).toBe(0)
        snapshot.gameModeActive = false
        await loop.requestGameModeSync()
      },
    ],
    [
      'a leave',
      async (loop: ReturnType<typeof makeLoop>) => {
        snapshot.gameModeActive = true
        snapshot.overlayEnabled = false
        await loop.requestGameModeSync()
        expect(leave).toHaveBeenCalledTimes(1)
        expect(snapshot.gameModeActive).toBe(false)
        snapshot.overlayEnabled = true
        await loop.requestGameModeSync()
      },
    ],
    [
      'gsiLive turning false',
      async (loop: ReturnType<typeof makeLoop>) => {
        snapshot.gsiLive = false
        await loop.requestGameModeSync()
        snapshot.gsiLive = true
        await loop.requestGameModeSync()
      },
    ],
    [
      'an outside reset (resume event, overlay switch)',
      async (loop: ReturnType<typeof makeLoop>) => {
        loop.resetRetries()
        await loop.requestGameModeSync()
      },
    ],
  ])('%s starts the count again at 0', async (_name, reset) => {
    const loop = makeLoop()
    await loop.requestGameModeSync()
    await vi.advanceTimersByTimeAsync(500 + 1000 + 2000)
    expect(loop.retryCount()).toBe(4)
    // Each reset is followed by one failing pass, so the next retry comes after the first delay again.
    await reset(loop)
    enterTimes = []
    const from = Date.now()
    await vi.advanceTimersByTimeAsync(500)
    expect(enterTimes).toEqual([from + 500])
    expect(loop.retryCount()).toBe(2)
  })

  it('a trigger during a pending retry runs at once; its failure arms no second timer and raises no count', async () => {
    const loop = makeLoop()
    await loop.requestGameModeSync()
    await vi.advanceTimersByTimeAsync(500)
    expect(loop.retryCount()).toBe(2)
    const pendingSince = Date.now()
    await loop.requestGameModeSync()
    expect(enter).toHaveBeenCalledTimes(3)
    expect(loop.retryCount()).toBe(2)
    await vi.advanceTimersByTimeAsync(1000)
    expect(enterTimes.slice(3)).toEqual([pendingSince + 1000])
    expect(vi.getTimerCount()).toBe(1)
  })

  it('a false answer is retried; no retry once entry is no longer wanted', async () => {
    enter.mockResolvedValue(false)
    const loop = makeLoop()
    await loop.requestGameModeSync()
    expect(vi.getTimerCount()).toBe(1)
    snapshot.phase = 'post_game'
    await vi.advanceTimersByTimeAsync(500)
    expect(enter).toHaveBeenCalledTimes(1)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('post-game heartbeats never enter, however fresh', async () => {
    snapshot.phase = 'post_game'
    const loop = makeLoop()
    for (let i = 0; i < 5; i += 1) await loop.requestGameModeSync()
    expect([enter.mock.calls.length, setupGsi.mock.calls.length, vi.getTimerCount()]).toEqual([0, 0, 0])
  })

  it('a failed leave keeps game mode active and reports its text', async () => {
    snapshot.gameModeActive = true
    snapshot.gsiLive = false
    leave.mockRejectedValue('Оверлей не успел полностью скрыться.')
    const loop = makeLoop()
    await loop.requestGameModeSync()
    expect(snapshot.gameModeActive).toBe(true)
    expect(errors).toEqual(['Оверлей не успел полностью скрыться.'])
  })

  it('the entry is dropped when the conditions changed during the GSI check', async () => {
    setupGsi.mockImplementation(async () => {
      snapshot.overlayEnabled = false
    })
    const loop = makeLoop()
    await loop.requestGameModeSync()
    expect(enter).not.toHaveBeenCalled()
  })
})
