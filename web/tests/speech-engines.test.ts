import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  NATIVE_SPEECH_OUTSIDE_SHELL,
  WEBVIEW_SPEECH_FAILED,
  browserSpeechRate,
  cancelSpeech,
  chooseSpeechVoice,
  claimTtsAdvice,
  speakText,
} from '../shared/native-bridge'
import { recordingBridge, settle } from './overlay-kit'

const voice = (name: string, lang: string, isDefault = false) =>
  ({ name, lang, default: isDefault, localService: true, voiceURI: name }) as SpeechSynthesisVoice

class FakeUtterance {
  lang = ''
  rate = 1
  volume = 1
  voice: SpeechSynthesisVoice | null = null
  onstart: (() => void) | null = null
  onend: (() => void) | null = null
  onerror: (() => void) | null = null
  constructor(readonly text: string) {}
}

/** A speech engine the test drives: it starts nothing by itself. */
class FakeSynthesis extends EventTarget {
  voices: SpeechSynthesisVoice[] = []
  spoken: FakeUtterance[] = []
  cancels = 0
  resumes = 0
  speaking = false
  pending = false
  getVoices() {
    return this.voices
  }
  speak(utterance: FakeUtterance) {
    this.spoken.push(utterance)
  }
  cancel() {
    this.cancels += 1
  }
  resume() {
    this.resumes += 1
  }
}

let synthesis: FakeSynthesis

beforeEach(() => {
  vi.useFakeTimers()
  synthesis = new FakeSynthesis()
  vi.stubGlobal('speechSynthesis', synthesis)
  vi.stubGlobal('SpeechSynthesisUtterance', FakeUtterance)
  // As in a hidden web view: no frame is ever painted.
  vi.stubGlobal('requestAnimationFrame', () => 0)
})

afterEach(async () => {
  delete window.__QUELLIX_BRIDGE__
  await cancelSpeech()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('voice of the web view', () => {
  it.each([
    [0, 1],
    [2, 1.08],
    [10, 1.4],
    [-10, 0.6],
    [20, 1.8],
    [25, 1.8],
    [-12.5, 0.5],
    [-20, 0.5],
  ])('rate %d reads as %d', (rate, browser) => {
    expect(browserSpeechRate(rate)).toBeCloseTo(browser, 12)
  })

  const english = voice('Alex', 'en-US', true)
  const irina = voice('Microsoft Irina', 'ru-RU')
  const pavel = voice('Pavel', 'ru-RU')
  const byName = voice('Голос рус', 'xx')
  const plainRu = voice('Yuri', 'RU-ru')
  const bob = voice('Bob', 'en-GB')
  const ann = voice('Ann', 'de')

  it.each([
    ['female', [english, pavel, irina], irina],
    ['female', [english, pavel], pavel],
    ['female', [english], undefined],
    ['male', [english, irina, pavel], pavel],
    ['male', [english, irina], irina],
    ['Pavel', [english, irina, pavel], pavel],
    ['pavel', [english, irina, pavel], irina],
    ['ru-RU', [english, byName, irina], byName],
    ['ru-RU', [english, plainRu], plainRu],
    ['ru-RU', [bob, english], english],
    ['ru-RU', [bob, ann], bob],
  ])('preference %s among voices %#', (preference, voices, chosen) => {
    expect(chooseSpeechVoice(voices, preference)).toBe(chosen)
  })
})

describe('browser speech', () => {
  it('speaks with the chosen voice, rate and volume, and resolves when the utterance ends', async () => {
    synthesis.voices = [voice('Alex', 'en-US', true), voice('Irina', 'ru-RU')]
    const spoken = speakText('  Ставь варды  ', {
      provider: 'webview_browser',
      rate: 2,
      volume: 80,
      voice: 'female',
    })
    // No frame comes: the wait for one is bounded.
    await vi.advanceTimersByTimeAsync(99)
    expect(synthesis.spoken).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    const [utterance] = synthesis.spoken
    expect(utterance).toMatchObject({ text: 'Ставь варды', lang: 'ru-RU', volume: 0.8 })
    expect(utterance!.rate).toBeCloseTo(1.08, 12)
    expect(utterance!.voice?.name).toBe('Irina')
    let done = false
    void spoken.then(() => (done = true))
    await vi.advanceTimersByTimeAsync(80 + 250 * 2)
    expect(synthesis.resumes).toBe(3)
    expect(done).toBe(false)
    utterance!.onend!()
    await settle()
    expect(done).toBe(true)
  })

  it('without voices waits 2500 ms, then lets the engine choose; nothing started in 7 s is a failure', async () => {
    const spoken = speakText('Текст', { provider: 'webview_browser' })
    const outcome = spoken.then(
      () => 'resolved',
      (e: Error) => e.message,
    )
    await vi.advanceTimersByTimeAsync(2499)
    expect(synthesis.spoken).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1 + 100)
    expect(synthesis.spoken).toHaveLength(1)
    expect(synthesis.spoken[0]!.voice).toBeNull()
    await vi.advanceTimersByTimeAsync(6999)
    await settle()
    expect(await Promise.race([outcome, Promise.resolve('pending')])).toBe('pending')
    await vi.advanceTimersByTimeAsync(1)
    expect(await outcome).toBe(WEBVIEW_SPEECH_FAILED)
  })

  it('a voice still speaking after 7 s resolves the wait and stops the resuming', async () => {
    synthesis.voices = [voice('Irina', 'ru-RU')]
    const spoken = speakText('Длинный текст', { provider: 'webview_browser' })
    await vi.advanceTimersByTimeAsync(100)
    synthesis.spoken[0]!.onstart!()
    await vi.advanceTimersByTimeAsync(7000)
    await expect(spoken).resolves.toBeUndefined()
    const resumes = synthesis.resumes
    await vi.advanceTimersByTimeAsync(1000)
    expect(synthesis.resumes).toBe(resumes)
  })

  it.each([
    ['an utterance error', 'webview_browser', WEBVIEW_SPEECH_FAILED],
    ['native speech outside the shell', 'windows_native', NATIVE_SPEECH_OUTSIDE_SHELL],
  ] as const)('%s rejects with the provider text', async (_why, provider, text) => {
    synthesis.voices = [voice('Irina', 'ru-RU')]
    const spoken = speakText('Текст', { provider })
    const outcome = spoken.catch((e: Error) => e.message)
    await vi.advanceTimersByTimeAsync(100)
    synthesis.spoken[0]!.onerror!()
    expect(await outcome).toBe(text)
  })

  it('a web view without speech fails at once', async () => {
    vi.stubGlobal('speechSynthesis', undefined)
    delete (window as { speechSynthesis?: unknown }).speechSynthesis
    await expect(speakText('Текст', { provider: 'webview_browser' })).rejects.toThrow(WEBVIEW_SPEECH_FAILED)
  })

  it('a newer speech during the voice loading makes the first resolve without speaking', async () => {
    const first = speakText('Первый', { provider: 'webview_browser' })
    await vi.advanceTimersByTimeAsync(1000)
    synthesis.voices = [voice('Irina', 'ru-RU')]
    const second = speakText('Второй', { provider: 'webview_browser' })
    synthesis.dispatchEvent(new Event('voiceschanged'))
    await vi.advanceTimersByTimeAsync(100)
    await expect(first).resolves.toBeUndefined()
    expect(synthesis.spoken.map((u) => u.text)).toEqual(['Второй'])
    synthesis.spoken[0]!.onend!()
    await expect(second).resolves.toBeUndefined()
  })

  it('white space speaks nothing and stops nothing; a cancel ends the wait of the speech playing', async () => {
    synthesis.voices = [voice('Irina', 'ru-RU')]
    const spoken = speakText('Текст', { provider: 'webview_browser' })
    await vi.advanceTimersByTimeAsync(100)
    const cancels = synthesis.cancels
    await speakText('   ', { provider: 'webview_browser' })
    expect(synthesis.cancels).toBe(cancels)
    await cancelSpeech()
    expect(synthesis.cancels).toBe(cancels + 1)
    await expect(spoken).resolves.toBeUndefined()
  })
})

describe('speech inside the shell', () => {
  it('native speech goes to the host with the filled-in options', async () => {
    const native = recordingBridge()
    await speakText(' Текст ', { rate: 3 })
    await speakText('Текст', { provider: 'windows_native', rate: -2, volume: 0, voice: 'female' })
    expect(native.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['speak_text', { text: 'Текст', rate: 3, volume: 90, voice: 'ru-RU' }],
      ['speak_text', { text: 'Текст', rate: -2, volume: 0, voice: 'female' }],
    ])
    expect(synthesis.spoken).toEqual([])
  })

  it('browser speech first cancels native speech, and gives up when overtaken meanwhile', async () => {
    synthesis.voices = [voice('Irina', 'ru-RU')]
    const native = recordingBridge({}, ['cancel_speech'])
    const first = speakText('Первый', { provider: 'webview_browser' })
    const second = speakText('Второй', { provider: 'webview_browser' })
    for (const call of native.named('cancel_speech')) call.answer.resolve(null)
    await expect(first).resolves.toBeUndefined()
    await vi.advanceTimersByTimeAsync(100)
    expect(synthesis.spoken.map((u) => u.text)).toEqual(['Второй'])
    synthesis.spoken[0]!.onend!()
    await second
  })

  it("the host's failures pass through unchanged", async () => {
    recordingBridge({
      speak_text: () => {
        throw 'TTS playback lock is unavailable'
      },
      cancel_speech: () => {
        throw 'cancel failed'
      },
      claim_tts_advice: () => {
        throw 'Unsupported TTS dedupe policy'
      },
    })
    await expect(speakText('Текст')).rejects.toBe('TTS playback lock is unavailable')
    await expect(speakText('Текст', { provider: 'webview_browser' })).rejects.toBe('cancel failed')
    await expect(cancelSpeech()).rejects.toBe('cancel failed')
    await expect(claimTtsAdvice('a', 'b')).rejects.toBe('Unsupported TTS dedupe policy')
  })

  it('outside the shell a claim is granted and a cancel stops only the browser', async () => {
    await expect(claimTtsAdvice('a', 'b')).resolves.toBe(true)
    await cancelSpeech()
    expect(synthesis.cancels).toBe(1)
  })
})
