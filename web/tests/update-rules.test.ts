import { describe, expect, it } from 'vitest'
import type { AgentStatus } from '../shared/agent-types'
import { updateButtonState } from '../main/update/button-state'
import type { UpdateAction, UpdatePhase } from '../main/update/controller'
import { initialMatchActivity, nextMatchActivity, type MatchActivity } from '../main/update/match-activity'
import { trackDownloadProgress, type DownloadProgress } from '../main/update/prepare-update'
import type { DownloadEvent } from '../main/update/plugin'

// A status as the agent serialises it, nulls included.
const agentStatus = (record: Record<string, unknown>) => record as AgentStatus

describe('nextMatchActivity', () => {
  const observed = (matchActive: boolean): MatchActivity => ({ statusObserved: true, matchActive })
  const game = (phase?: string): AgentStatus => ({ game: phase === undefined ? {} : { phase } })
  const cases: Array<[string, MatchActivity, AgentStatus | null, boolean, MatchActivity]> = [
    ['no status yet keeps the record', initialMatchActivity, null, false, initialMatchActivity],
    ['live GSI is a match', observed(false), game('post_game'), true, observed(true)],
    ['post_game ends it', observed(true), game('post_game'), false, observed(false)],
    ['any other phase is a match', observed(false), game('strategy_time'), false, observed(true)],
    ['no phase keeps a running match', observed(true), game(), false, observed(true)],
    ['unknown keeps no match', observed(false), game('unknown'), false, observed(false)],
    ['a first status without a phase is no match', initialMatchActivity, game(), false, observed(false)],
    ['a first status "unknown" is no match', initialMatchActivity, game('unknown'), false, observed(false)],
    [
      'currentState stands in for a missing game',
      observed(true),
      { currentState: { phase: 'post_game' } },
      false,
      observed(false),
    ],
    [
      'game wins over currentState',
      observed(false),
      { game: { phase: 'pre_game' }, currentState: { phase: 'post_game' } },
      false,
      observed(true),
    ],
    // The agent's own shapes: a game record without a phase, and null for an absent member.
    [
      'a game without a phase leaves the phase of currentState',
      observed(true),
      { game: { gameTimeSec: 10 }, currentState: { phase: 'post_game' } },
      false,
      observed(false),
    ],
    [
      'game null',
      observed(true),
      agentStatus({ game: null, currentState: { phase: 'post_game' } }),
      false,
      observed(false),
    ],
    [
      'game.phase null',
      observed(true),
      agentStatus({ game: { phase: null }, currentState: { phase: 'post_game' } }),
      false,
      observed(false),
    ],
    [
      'both phases null keep a running match',
      observed(true),
      agentStatus({ game: { phase: null }, currentState: { phase: null } }),
      false,
      observed(true),
    ],
    [
      'both null on a first status is no match',
      initialMatchActivity,
      agentStatus({ game: null, currentState: null }),
      false,
      observed(false),
    ],
  ]
  it.each(cases)('%s', (_name, previous, status, gsiLive, expected) => {
    expect(nextMatchActivity(previous, status, gsiLive)).toEqual(expected)
  })
})

describe('trackDownloadProgress', () => {
  function run(events: DownloadEvent[]): DownloadProgress[] {
    const seen: DownloadProgress[] = []
    const track = trackDownloadProgress((progress) => seen.push(progress))
    events.forEach(track)
    return seen
  }

  it('reports bytes and a rounded percentage of an announced length', () => {
    expect(
      run([
        { event: 'Started', data: { contentLength: 200 } },
        { event: 'Progress', data: { chunkLength: 1 } },
        { event: 'Progress', data: { chunkLength: 98 } },
        { event: 'Finished' },
      ]),
    ).toEqual([
      { downloadedBytes: 0, totalBytes: 200, percent: 0 },
      { downloadedBytes: 1, totalBytes: 200, percent: 1 },
      { downloadedBytes: 99, totalBytes: 200, percent: 50 },
      { downloadedBytes: 200, totalBytes: 200, percent: 100 },
    ])
  })

  it('has no percentage without a length above 0, and never passes 100', () => {
    const none = run([
      { event: 'Started', data: {} },
      { event: 'Progress', data: { chunkLength: 10 } },
      { event: 'Finished' },
    ])
    expect(none.map((p) => p.percent)).toEqual([undefined, undefined, undefined])
    expect(none.at(-1)?.downloadedBytes).toBe(10)
    expect(
      run([
        { event: 'Started', data: { contentLength: 0 } },
        { event: 'Progress', data: { chunkLength: 5 } },
      ]).map((p) => p.percent),
    ).toEqual([undefined, undefined])
    expect(
      run([
        { event: 'Started', data: { contentLength: 10 } },
        { event: 'Progress', data: { chunkLength: 15 } },
      ]).at(-1),
    ).toEqual({ downloadedBytes: 15, totalBytes: 10, percent: 100 })
  })
})

describe('updateButtonState', () => {
  const cases: Array<[UpdatePhase, UpdateAction, ReturnType<typeof updateButtonState>]> = [
    ['downloading', 'none', { shown: true, enabled: false, label: 'Обновляю…' }],
    ['waiting', 'relaunch', { shown: true, enabled: false, label: 'Обновляю…' }],
    ['installing', 'install', { shown: true, enabled: false, label: 'Обновляю…' }],
    ['error', 'relaunch', { shown: true, enabled: true, label: 'Перезапустить' }],
    ['error', 'download', { shown: true, enabled: true, label: 'Повторить' }],
    ['error', 'install', { shown: true, enabled: true, label: 'Обновить' }],
    ['error', 'none', { shown: false }],
    ['current', 'none', { shown: false }],
    ['checking', 'none', { shown: false }],
  ]
  it.each(cases)('%s with %s', (phase, action, expected) => {
    expect(updateButtonState(phase, action)).toEqual(expected)
  })
})
