import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { closeCueAudio } from '../shared/advice-rules'
import type { AgentSettings } from '../shared/agent-types'
import { cancelSpeech } from '../shared/native-bridge'
import { BAD_EVENT, createOverlayStore, type OverlayStore } from '../overlay/overlay-store'
import {
  FakeWebSocket,
  RecordingAudioContext,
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

const NOW = Date.parse('2026-12-16T12:00:00.000Z')
const ids = (list: Array<{ id: string }>) => list.map((a) => a.id)

let store: OverlayStore

beforeEach(() => {
  vi.useFakeTimers({ now: NOW })
  FakeWebSocket.all = []
  RecordingAudioContext.made = []
  vi.stubGlobal('WebSocket', FakeWebSocket)
  vi.stubGlobal('AudioContext', RecordingAudioContext)
  agentFetchStub({ '/status': status(), '/settings': settings(), '/account/session': session })
})

afterEach(async () => {
  store?.dispose()
  delete window.__QUELLIX_BRIDGE__
  closeCueAudio()
  await cancelSpeech()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

/** A store that has loaded a live match and connected its socket. */
async function loadedStore(options: { settings?: AgentSettings; lifecycleOpen?: boolean } = {}) {
  agentFetchStub({
    '/status': status(),
    '/settings': options.settings ?? settings(),
    '/account/session': session,
  })
  store = createOverlayStore()
  await store.fetchInitial()
  store.connect()
  // With a bridge installed the socket waits for the shell's confirmation.
  await settle()
  FakeWebSocket.latest().open()
  // The page root opens the gate once the match is live.
  if (options.lifecycleOpen !== false) store.setPlaybackBlocked('lifecycle', false)
  return FakeWebSocket.latest()
}

describe('initial fetch', () => {
  it('applies all three replies, in order, or none of them', async () => {
    agentFetchStub({
      '/status': status(),
      '/settings': settings(),
      '/account/session': new Response('{"error":"account_unavailable"}', { status: 503 }),
    })
    store = createOverlayStore()
    store.error = 'earlier'
    await expect(store.fetchInitial()).rejects.toThrow('account_unavailable')
    expect([store.status, store.settings, store.accountSession, store.error]).toEqual([
      null,
      null,
      null,
      'earlier',
    ])

    agentFetchStub({ '/status': status(), '/settings': settings(), '/account/session': session })
    await store.fetchInitial()
    expect(store.settings?.tts.volume).toBe(80)
    expect(store.accountSession).toEqual(session)
    expect(store.status?.matchId).toBe('M1')
    expect(store.error).toBe('')
  })
})

describe('event socket', () => {
  it('offers the subprotocols, fetches on open only while status or settings are unknown', async () => {
    const fetches = agentFetchStub({
      '/status': status(),
      '/settings': settings(),
      '/account/session': session,
    })
    store = createOverlayStore()
    store.connect()
    store.connect()
    expect(FakeWebSocket.all).toHaveLength(1)
    expect(FakeWebSocket.latest().url).toBe('ws://127.0.0.1:3000/events')
    expect(FakeWebSocket.latest().protocols).toEqual(['quellix-v1'])
    FakeWebSocket.latest().open()
    await settle()
    expect(store.connected).toBe(true)
    expect(fetches.requests.sort()).toEqual(['/account/session', '/settings', '/status'])
    FakeWebSocket.latest().close()
    await vi.advanceTimersByTimeAsync(2000)
    FakeWebSocket.latest().open()
    await settle()
    expect(fetches.requests).toHaveLength(3)
  })

  it('reconnects 2000 ms after a close, one timer at a time, and after an error through its close', async () => {
    store = createOverlayStore()
    store.connect()
    const first = FakeWebSocket.latest()
    first.open()
    first.close()
    expect(store.connected).toBe(false)
    await vi.advanceTimersByTimeAsync(1999)
    expect(FakeWebSocket.all).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(FakeWebSocket.all).toHaveLength(2)

    const second = FakeWebSocket.latest()
    second.error()
    expect(second.closes).toBe(1)
    // A stray close of the old socket schedules nothing more.
    first.onclose?.(new Event('close'))
    await vi.advanceTimersByTimeAsync(2000)
    expect(FakeWebSocket.all).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(FakeWebSocket.all).toHaveLength(3)
  })

  it('after disposal closes its socket and never reconnects', async () => {
    store = createOverlayStore()
    store.connect()
    const socket = FakeWebSocket.latest()
    socket.open()
    store.dispose()
    expect([socket.closes, store.connected]).toEqual([1, false])
    store.connect()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(FakeWebSocket.all).toHaveLength(1)
  })

  it('records a bad event with the exact text and keeps the socket and what the handler had changed', async () => {
    const socket = await loadedStore()
    socket.message('not json {')
    expect(store.error).toBe(BAD_EVENT)
    expect(socket.closes).toBe(0)
    socket.event('error', { message: 'Агент перезапускается' })
    expect(store.error).toBe('Агент перезапускается')

    const halfRecord = { overlay: { enabled: true }, account: {} }
    socket.event('settings', halfRecord)
    expect(store.error).toBe(BAD_EVENT)
    expect(store.settings).toEqual(halfRecord)
    // Every later reader copes with the half record.
    store.error = ''
    socket.event('map_reaction', reaction({ cooldownKey: 'K' }))
    socket.event('tts_command', { adviceMessageId: 'x', text: 'Текст' })
    socket.event('match_reset', null)
    socket.event('something_new', { a: 1 })
    socket.event('tts_command', null)
    await settle()
    expect(store.error).toBe('')
  })
})

describe('advice state', () => {
  it('a status with the same match keeps the stacks, another match clears before hydrating', async () => {
    const socket = await loadedStore()
    socket.event('advice_message', advice({ id: 'm1', channel: 'macro' }))
    socket.event('status', status({ matchId: 'M1' }))
    expect(ids(store.macroAdviceMessages)).toEqual(['m1'])

    const fresh = advice({ id: 'b1', channel: 'macro' })
    socket.event('status', status({ matchId: 'M2', extra: { lastAdviceMessage: fresh } }))
    expect(ids(store.macroAdviceMessages)).toEqual(['b1'])
    expect(ids(store.adviceMessages)).toEqual(['b1'])
  })

  it('a match id after none clears nothing; a status that is not live clears, forgets the match and still counts', async () => {
    agentFetchStub({
      '/status': status({ matchId: undefined }),
      '/settings': settings(),
      '/account/session': session,
    })
    store = createOverlayStore()
    await store.fetchInitial()
    store.connect()
    const socket = FakeWebSocket.latest()
    socket.event('advice_message', advice({ id: 'm1', channel: 'macro' }))
    socket.event('status', status({ matchId: 'M2' }))
    expect(ids(store.macroAdviceMessages)).toEqual(['m1'])

    socket.event('map_reaction', reaction({ cooldownKey: 'K' }))
    socket.event('status', status({ matchId: 'M2', ageMs: 35_000, gameTimeSec: 777 }))
    expect(store.status?.gameTimeSec).toBe(777)
    expect([store.macroAdviceMessages, store.adviceMessages, store.mapReactions]).toEqual([[], [], []])
    socket.event('advice_message', advice({ id: 'm2', channel: 'macro' }))
    socket.event('status', status({ matchId: 'M3' }))
    expect(ids(store.macroAdviceMessages)).toEqual(['m2'])
  })

  it('"match_reset" clears the advice but remembers the match', async () => {
    const socket = await loadedStore()
    socket.event('advice_message', advice({ id: 'm1', channel: 'macro' }))
    socket.event('match_reset', null)
    expect(store.adviceMessages).toEqual([])
    socket.event('advice_message', advice({ id: 'm2', channel: 'macro' }))
    socket.event('status', status({ matchId: 'M1' }))
    expect(ids(store.macroAdviceMessages)).toEqual(['m2'])
    socket.event('status', status({ matchId: 'M9' }))
    expect(store.macroAdviceMessages).toEqual([])
  })

  it('keeps lists and sub-records whose ids and JSON did not change', async () => {
    const socket = await loadedStore()
    const extra = {
      activeAdvice: { macro: advice({ id: 'x', channel: 'macro' }) },
      skillBuildHints: [{ level: 1, abilityName: 'a' }],
    }
    socket.event('status', status({ extra }))
    const [macro, history, hints] = [
      store.macroAdviceMessages,
      store.adviceMessages,
      store.status?.skillBuildHints,
    ]
    socket.event(
      'status',
      status({
        gameTimeSec: 601,
        extra: {
          ...extra,
          activeAdvice: { macro: advice({ id: 'x', channel: 'macro', text: 'Новый текст' }) },
        },
      }),
    )
    expect(store.macroAdviceMessages).toBe(macro)
    expect(store.adviceMessages).toBe(history)
    expect(store.macroAdviceMessages[0]!.text).toBe('Совет')
    expect(store.status?.skillBuildHints).toBe(hints)
  })

  it('filters the lists of a live status and adds each reported map reaction on top', async () => {
    const socket = await loadedStore()
    const seen = {
      heroName: 'lina',
      position: { x: 0, y: 0 },
      lastSeenAtGameTimeSec: 590,
      expiresAtGameTimeSec: 610,
    }
    socket.event(
      'status',
      status({
        gameTimeSec: 600,
        extra: {
          mapReactions: [
            reaction({ cooldownKey: 'old', expiresAtGameTimeSec: 600 }),
            reaction({ cooldownKey: 'now' }),
          ],
          enemyLastSeen: [seen, { ...seen, heroName: 'gone', expiresAtGameTimeSec: 600 }],
        },
      }),
    )
    expect(store.mapReactions.map((r) => r.cooldownKey)).toEqual(['now'])
    expect(store.enemyLastSeen.map((s) => s.heroName)).toEqual(['lina'])
    socket.event('map_reaction', reaction({ cooldownKey: 'new' }))
    expect(store.mapReactions.map((r) => r.cooldownKey)).toEqual(['new', 'now'])
    socket.event('status', status({ gameTimeSec: 601 }))
    expect(store.mapReactions.map((r) => r.cooldownKey)).toEqual(['new', 'now'])
  })
})

describe('speech', () => {
  let native: RecordingBridge
  const claims = () => native.named('claim_tts_advice')
  const speeches = () => native.named('speak_text')
  const tones = () => RecordingAudioContext.made.flatMap((c) => c.tones.map((t) => t.frequency[0]![0]))

  beforeEach(() => {
    native = recordingBridge({}, ['claim_tts_advice', 'speak_text'])
  })

  it('claims the trimmed text, marks the advice for 4200 ms, plays its cue and speaks at once', async () => {
    const socket = await loadedStore()
    socket.event('advice_message', advice({ id: 'p1', channel: 'purchase', text: 'Купи варды' }))
    socket.event('tts_command', { adviceMessageId: 'p1', text: '  Купи варды  ' })
    expect(claims().map((c) => c.args)).toEqual([
      { adviceMessageId: 'p1', text: 'Купи варды', ttsDedupePolicy: 'message_and_text' },
    ])
    expect(speeches()).toHaveLength(0)
    claims()[0]!.answer.resolve(true)
    await settle()
    expect(store.speakingAdviceMessageId).toBe('p1')
    expect(tones()).toEqual([659.25, 783.99])
    expect(speeches().map((c) => c.args)).toEqual([
      { text: 'Купи варды', rate: 2, volume: 80, voice: 'ru-RU' },
    ])
    await vi.advanceTimersByTimeAsync(4199)
    expect(store.speakingAdviceMessageId).toBe('p1')
    await vi.advanceTimersByTimeAsync(1)
    expect(store.speakingAdviceMessageId).toBe('')
  })

  // The commands and settings as the agent and older clients send them: null for absent, any stored number.
  it.each([
    ['no policy', {}, 'message_and_text'],
    ['a null policy', { ttsDedupePolicy: null }, 'message_and_text'],
    ['"message_id"', { ttsDedupePolicy: 'message_id' }, 'message_id'],
  ])('a command with %s is claimed with %s and spoken', async (_name, policy, claimed) => {
    const socket = await loadedStore()
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст', ...policy })
    expect(claims().map((c) => c.args.ttsDedupePolicy)).toEqual([claimed])
    claims()[0]!.answer.resolve(true)
    await settle()
    expect([speeches().length, store.error]).toEqual([1, ''])
  })

  it.each([
    ['null rate and volume', { rate: null, volume: null }, 0, 90],
    ['a fractional rate and a negative volume', { rate: 1.5, volume: -5 }, 2, 0],
    ['a rate below the scale and a fractional volume', { rate: -12.5, volume: 79.5 }, -10, 80],
    ['both above the scale', { rate: 20, volume: 250 }, 10, 100],
  ])('settings with %s speak natively at rate %s and volume %s', async (_name, tts, rate, volume) => {
    const socket = await loadedStore({ settings: settings(tts as Partial<AgentSettings['tts']>) })
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    claims()[0]!.answer.resolve(true)
    await settle()
    expect(speeches().map((c) => [c.args.rate, c.args.volume])).toEqual([[rate, volume]])
  })

  it('one claim and one speech for an advice coming by command and by status', async () => {
    const socket = await loadedStore()
    const last = advice({ id: 'a1', channel: 'micro', text: 'Отходи' })
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Отходи' })
    socket.event('status', status({ extra: { lastAdviceMessage: last } }))
    socket.event('status', status({ extra: { lastAdviceMessage: last } }))
    expect(claims()).toHaveLength(1)
    claims()[0]!.answer.resolve(true)
    await settle()
    expect(speeches()).toHaveLength(1)
    // It is in the history by now: the micro cue.
    expect(tones()).toEqual([880, 1174.66])
  })

  it('a refused claim is not retried until the advice state clears', async () => {
    const socket = await loadedStore()
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    claims()[0]!.answer.resolve(false)
    await settle()
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    expect(claims()).toHaveLength(1)
    socket.event('match_reset', null)
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    expect(claims()).toHaveLength(2)
    expect([speeches(), tones(), store.speakingAdviceMessageId]).toEqual([[], [], ''])
  })

  it('a failed claim records its text and releases the advice', async () => {
    const socket = await loadedStore()
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст', ttsDedupePolicy: 'odd' })
    claims()[0]!.answer.reject('Unsupported TTS dedupe policy')
    await settle()
    expect(store.error).toBe('Unsupported TTS dedupe policy')
    expect(speeches()).toHaveLength(0)
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    expect(claims()).toHaveLength(2)
  })

  it('a blocker added during the claim silences the advice for the match', async () => {
    const socket = await loadedStore()
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    store.setPlaybackBlocked('host', true)
    expect(native.named('cancel_speech')).toHaveLength(1)
    claims()[0]!.answer.resolve(true)
    await settle()
    store.setPlaybackBlocked('host', false)
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    expect([claims().length, speeches(), tones(), store.speakingAdviceMessageId, store.error]).toEqual([
      1,
      [],
      [],
      '',
      '',
    ])
  })

  it('a second advice during the first speech takes over, and the first leaves no error', async () => {
    const socket = await loadedStore()
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Первый' })
    claims()[0]!.answer.resolve(true)
    await settle()
    await vi.advanceTimersByTimeAsync(1000)
    socket.event('tts_command', { adviceMessageId: 'a2', text: 'Второй' })
    claims()[1]!.answer.resolve(true)
    await settle()
    speeches()[0]!.answer.reject('Windows Native TTS не завершил озвучку за 13 секунд.')
    await settle()
    expect(speeches().map((c) => c.args.text)).toEqual(['Первый', 'Второй'])
    expect(store.speakingAdviceMessageId).toBe('a2')
    expect(store.error).toBe('')
    // The first mark's timer finds another id and leaves the mark alone.
    await vi.advanceTimersByTimeAsync(3200)
    expect(store.speakingAdviceMessageId).toBe('a2')
    speeches()[1]!.answer.reject('Не удалось запустить озвучку Windows TTS для русского текста.')
    await settle()
    expect(store.error).toBe('Не удалось запустить озвучку Windows TTS для русского текста.')
  })

  it('collapsing the panel mid-speech stops it and removes the mark; expanding replays nothing', async () => {
    const socket = await loadedStore()
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    claims()[0]!.answer.resolve(true)
    await settle()
    const audio = RecordingAudioContext.made[0]!
    store.setPlaybackBlocked('panel', true)
    store.setPlaybackBlocked('panel', true)
    expect(native.named('cancel_speech')).toHaveLength(1)
    expect([store.speakingAdviceMessageId, audio.state]).toEqual(['', 'closed'])
    store.setPlaybackBlocked('panel', false)
    await settle()
    expect([claims().length, speeches().length, native.named('cancel_speech').length]).toEqual([1, 1, 1])
  })

  it('a map reaction while collapsed gives the cue once and no speech; with speech off, nothing', async () => {
    const socket = await loadedStore()
    store.setPlaybackBlocked('panel', true)
    const warn = reaction({ kind: 'enemy_teleport_threat', cooldownKey: 'K', text: 'Телепорт' })
    socket.event('map_reaction', warn)
    socket.event('map_reaction', warn)
    expect(tones()).toEqual([1567.98, 1174.66, 1567.98])
    expect(claims()).toHaveLength(0)
    expect(store.mapReactions).toHaveLength(1)

    socket.event('settings', settings({ enabled: false }))
    socket.event('map_reaction', reaction({ cooldownKey: 'other' }))
    expect(tones()).toHaveLength(3)
    expect(store.mapReactions).toHaveLength(2)
  })

  it('a spoken map-reaction advice plays its cue through the gate', async () => {
    const socket = await loadedStore()
    const message = reactionAdvice('r1', { cooldownKey: 'K', text: 'Телепорт' })
    socket.event('advice_message', message)
    socket.event('map_reaction', reaction({ cooldownKey: 'K' }))
    socket.event('tts_command', { adviceMessageId: 'r1', text: 'Телепорт' })
    claims()[0]!.answer.resolve(true)
    await settle()
    // The event's cue was heard; the advice's is refused by the gate, its speech still goes.
    expect(tones()).toEqual([1567.98, 1174.66, 1567.98])
    expect(speeches()).toHaveLength(1)
  })

  it.each([
    ['no other blocker', [], 1],
    ['the host still blocked', ['host'], 0],
  ] as const)(
    'switching the voice on with the web view speaks the current advice only with %s',
    async (_why, blockers, spoken) => {
      const socket = await loadedStore({
        settings: settings({ enabled: false, provider: 'webview_browser' }),
      })
      socket.event('advice_message', advice({ id: 'm1', channel: 'macro', text: 'Иди в лес' }))
      for (const blocker of blockers) store.setPlaybackBlocked(blocker, true)
      socket.event('settings', settings({ enabled: true, provider: 'webview_browser' }))
      expect(claims().map((c) => c.args.adviceMessageId)).toEqual(spoken ? ['m1'] : [])
    },
  )

  it('with the native provider switching the voice on speaks nothing until the next advice', async () => {
    const socket = await loadedStore({ settings: settings({ enabled: false }) })
    socket.event('advice_message', advice({ id: 'm1', channel: 'macro' }))
    socket.event('settings', settings({ enabled: true }))
    expect(claims()).toHaveLength(0)
  })

  it('nothing is spoken before the match is known to be live', async () => {
    const socket = await loadedStore({ lifecycleOpen: false })
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    expect(claims()).toHaveLength(0)
    store.setPlaybackBlocked('lifecycle', false)
    socket.event('tts_command', { adviceMessageId: 'a1', text: 'Текст' })
    expect(claims()).toHaveLength(1)
  })

  it('every status without a live match stops playback again', async () => {
    const socket = await loadedStore()
    const before = native.named('cancel_speech').length
    socket.event('status', status({ ageMs: 40_000 }))
    socket.event('status', status({ ageMs: 41_000 }))
    expect(native.named('cancel_speech')).toHaveLength(before + 2)
  })
})
