// The content page's test bench: a socket the test drives, a fetch the test answers, a bridge that records
// every command and answers when the test says so, and builders for the agent's records.
import { vi } from 'vitest'
import type { AdviceMessage, AgentSettings, AgentStatus, MapReaction } from '../shared/agent-types'
import type { NativeBridge, NativeEventRecord } from '../shared/native-bridge'
import { currentAgentConnection } from '../shared/theme'

export class FakeWebSocket {
  static all: FakeWebSocket[] = []
  static latest(): FakeWebSocket {
    const socket = FakeWebSocket.all.at(-1)
    if (socket === undefined) throw new Error('no socket was opened')
    return socket
  }

  readyState = 0
  closes = 0
  onopen: ((event: Event) => void) | null = null
  onclose: ((event: Event) => void) | null = null
  onerror: ((event: Event) => void) | null = null
  onmessage: ((event: MessageEvent) => void) | null = null

  constructor(
    readonly url: string,
    readonly protocols?: string | string[],
  ) {
    FakeWebSocket.all.push(this)
  }

  open() {
    this.readyState = 1
    this.onopen?.(new Event('open'))
  }
  message(data: unknown) {
    this.onmessage?.(
      new MessageEvent('message', { data: typeof data === 'string' ? data : JSON.stringify(data) }),
    )
  }
  event(type: string, payload: unknown) {
    this.message({ type, payload })
  }
  error() {
    this.onerror?.(new Event('error'))
  }
  close() {
    this.closes += 1
    if (this.readyState === 3) return
    this.readyState = 3
    this.onclose?.(new Event('close'))
  }
}

export interface Deferred<T> {
  promise: Promise<T>
  resolve(value: T): void
  reject(error: unknown): void
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

type Answer = unknown | ((args: Record<string, unknown>) => unknown)

export interface NativeCallRecord {
  cmd: string
  args: Record<string, unknown>
  answer: Deferred<unknown>
}

/**
 * The shell's answer to the pages' ask before every request and event stream, while the agent is its own:
 * the page's connection. Not recorded, so a test's record shows the page's own commands.
 */
export function confirmedConnection(): Promise<unknown> {
  return Promise.resolve(currentAgentConnection())
}

/**
 * A recording bridge. Commands named in `answers` answer with that value (a function is called with the
 * arguments; a thrown value or rejected promise is the command's failure); `held` commands wait until the test
 * answers their record; every other command answers null.
 */
export function recordingBridge(answers: Record<string, Answer> = {}, held: string[] = []) {
  const calls: NativeCallRecord[] = []
  const listeners: Array<{ event: string; handler: (record: NativeEventRecord) => void }> = []
  const log: string[] = []
  const bridge: NativeBridge = {
    invoke(cmd, args) {
      if (cmd === 'agent_connection') {
        const table = answers[cmd]
        return table === undefined
          ? confirmedConnection()
          : Promise.resolve().then(() => (typeof table === 'function' ? table(args) : table))
      }
      const answer = deferred<unknown>()
      calls.push({ cmd, args, answer })
      log.push(cmd)
      if (!held.includes(cmd)) {
        const table = answers[cmd]
        try {
          answer.resolve(typeof table === 'function' ? table(args) : (table ?? null))
        } catch (failure) {
          answer.reject(failure)
        }
      }
      return answer.promise
    },
    async listen(event, handler) {
      log.push(`listen ${event}`)
      const entry = { event, handler }
      listeners.push(entry)
      return () => {
        log.push(`unlisten ${event}`)
        listeners.splice(listeners.indexOf(entry), 1)
      }
    },
  }
  window.__QUELLIX_BRIDGE__ = bridge
  return {
    bridge,
    calls,
    log,
    listeners,
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    emit(event: string, payload: unknown) {
      for (const l of listeners.filter((l) => l.event === event)) l.handler({ event, id: 1, payload })
    },
  }
}

export type RecordingBridge = ReturnType<typeof recordingBridge>

/** `fetch` answering the agent's three reads; a path mapped to a deferred waits for the test. */
export function agentFetchStub(replies: Record<string, unknown | Deferred<unknown>>) {
  const requests: string[] = []
  const stub = vi.fn(async (input: RequestInfo | URL) => {
    const path = new URL(String(input)).pathname
    requests.push(path)
    const reply = replies[path]
    const body =
      typeof reply === 'object' && reply !== null && 'promise' in reply
        ? await (reply as Deferred<unknown>).promise
        : reply
    if (body instanceof Response) return body
    return new Response(JSON.stringify(body), {
      status: 200,
      headers: { 'content-type': 'application/json' },
    })
  })
  vi.stubGlobal('fetch', stub)
  return { stub, requests }
}

/** A tick of promise jobs, enough for a chain of awaits to run through. */
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}

// --- records ---

export function settings(
  tts: Partial<AgentSettings['tts']> = {},
  overlay: Partial<AgentSettings['overlay']> = {},
) {
  return {
    tts: { enabled: true, provider: 'windows_native', voice: 'ru-RU', rate: 2, volume: 80, ...tts },
    overlay: { enabled: true, ...overlay },
    account: { steam: { steamId: '76561198000000001' } },
  } as AgentSettings
}

export const session = { authenticated: true, account: { id: 'a' } }

export interface StatusOptions {
  now?: number
  ageMs?: number
  phase?: string | undefined
  matchId?: string | undefined
  gameTimeSec?: number
  connected?: unknown
  lastPayloadAt?: string | null
  extra?: Partial<AgentStatus>
}

/** A live status unless told otherwise: connected, in progress, a payload `ageMs` old. */
export function status(options: StatusOptions = {}): AgentStatus {
  const now = options.now ?? Date.now()
  const lastPayloadAt =
    'lastPayloadAt' in options ? options.lastPayloadAt : new Date(now - (options.ageMs ?? 0)).toISOString()
  return {
    gsi: { connected: (options.connected ?? true) as boolean, lastPayloadAt },
    game: {
      phase: 'phase' in options ? options.phase : 'in_progress',
      gameTimeSec: options.gameTimeSec ?? 600,
      matchId: 'matchId' in options ? options.matchId : 'M1',
    },
    ...options.extra,
  }
}

export interface AdviceOptions extends Partial<Omit<AdviceMessage, 'createdAt'>> {
  createdAgoMs?: number
  now?: number
}

export function advice(options: AdviceOptions = {}): AdviceMessage {
  const { createdAgoMs = 0, now = Date.now(), ...fields } = options
  return {
    id: 'a1',
    channel: 'micro',
    text: 'Совет',
    priority: 'normal',
    category: 'general',
    createdAt: new Date(now - createdAgoMs).toISOString(),
    ...fields,
  }
}

export function reaction(fields: Partial<MapReaction> = {}): MapReaction {
  return {
    kind: 'enemy_teleport_threat',
    severity: 'warning',
    action: 'x',
    position: { x: 0, y: 0 },
    ...fields,
  }
}

/** An advice carrying a map reaction. */
export function reactionAdvice(id: string, fields: Partial<MapReaction> = {}, extra: AdviceOptions = {}) {
  return advice({ id, channel: 'micro', ...extra, meta: { mapReaction: reaction(fields) } })
}

// --- audio ---

export interface RecordedTone {
  type: string
  frequency: Array<[number, number]>
  gain: Array<[string, number, number]>
  start?: number
  stop?: number
}

/** An audio context that records what a cue schedules; its clock starts at 10 s and runs on as it is read. */
export class RecordingAudioContext {
  static made: RecordingAudioContext[] = []
  state: 'suspended' | 'running' | 'closed' = 'running'
  private clock = 10
  get currentTime() {
    const now = this.clock
    this.clock += 0.003
    return now
  }
  destination = {}
  tones: RecordedTone[] = []
  resumes = 0
  closes = 0

  constructor() {
    RecordingAudioContext.made.push(this)
  }
  resume() {
    this.resumes += 1
    this.state = 'running'
    return Promise.resolve()
  }
  close() {
    this.closes += 1
    this.state = 'closed'
    return Promise.resolve()
  }
  createOscillator() {
    if (this.state === 'closed') throw new Error('closed')
    const tone: RecordedTone = { type: '', frequency: [], gain: [] }
    this.tones.push(tone)
    return {
      set type(value: string) {
        tone.type = value
      },
      frequency: { setValueAtTime: (v: number, t: number) => tone.frequency.push([v, t]) },
      connect: () => {},
      start: (t: number) => (tone.start = t),
      stop: (t: number) => (tone.stop = t),
    }
  }
  createGain() {
    const tone = () => this.tones.at(-1)!
    return {
      gain: {
        setValueAtTime: (v: number, t: number) => tone().gain.push(['set', v, t]),
        exponentialRampToValueAtTime: (v: number, t: number) => {
          if (!(v > 0) || !Number.isFinite(v)) throw new RangeError('not a positive number')
          tone().gain.push(['ramp', v, t])
        },
      },
      connect: () => {},
    }
  }
}
