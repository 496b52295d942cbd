// The overlay content page in Chromium: the real bridge.js over a recording native table, a fake agent with
// a live match, and an audio context that records the cue's oscillators.
import { describe, expect, it } from 'vitest'
import { browserSuite, fakeBridge, ok, recordViolations, startFakeAgent, type NativeAnswer } from './harness'

const suite = browserSuite()

const RECORD_OSCILLATORS = `
window.__oscillators = [];
{
  const Base = window.AudioContext;
  window.AudioContext = class extends Base {
    createOscillator() {
      const oscillator = super.createOscillator();
      const record = {};
      window.__oscillators.push(record);
      const setValueAtTime = oscillator.frequency.setValueAtTime.bind(oscillator.frequency);
      oscillator.frequency.setValueAtTime = (value, time) => { record.frequency = value; return setValueAtTime(value, time); };
      const start = oscillator.start.bind(oscillator);
      oscillator.start = (time) => { record.type = oscillator.type; record.start = time; return start(time); };
      return oscillator;
    }
  };
}`

interface Oscillator {
  type: string
  frequency: number
  start: number
}

describe('overlay content page', () => {
  it('speaks a pushed speech command through the host: one claim, then the speech, with the cue', async () => {
    suite.agent = await startFakeAgent({ origins: [suite.server.origin] })
    await suite.agent.control('state', {
      status: {
        gsi: { connected: true, lastPayloadAt: new Date().toISOString() },
        game: { phase: 'in_progress', gameTimeSec: 600, matchId: 'M1' },
      },
      settings: {
        tts: { enabled: true, provider: 'windows_native', voice: 'ru-RU', rate: 2, volume: 80 },
        overlay: { enabled: true },
        account: {},
      },
    })
    suite.context = await suite.browser.newContext()
    await recordViolations(suite.context)
    const answers: Record<string, NativeAnswer> = {
      agent_connection: ok({ endpoint: suite.agent.endpoint, localApiToken: suite.agent.token }),
      overlay_panel_state: ok(false),
      overlay_playback_state: ok({ lifecycleBlocked: false, panelBlocked: false, voiceBlocked: false }),
      dota_hud_layout: ok({ minimapSide: 'left', minimapSize: 'standard', detected: false }),
      claim_tts_advice: ok(true),
    }
    const calls = await fakeBridge(suite.context, (_label, cmd) => answers[cmd] ?? ok())
    await suite.context.addInitScript({ content: RECORD_OSCILLATORS })
    const page = await suite.context.newPage()
    const errors: string[] = []
    page.on('pageerror', (error) => errors.push(error.message))
    await page.goto(`${suite.server.origin}/overlay.html`)
    const live = { userEnabled: true, authenticated: true, gsiMatchActive: true }
    await expect
      .poll(() =>
        calls.some(
          (c) => c.cmd === 'overlay_runtime_state' && JSON.stringify(c.args.state) === JSON.stringify(live),
        ),
      )
      .toBe(true)
    // The socket is open once the agent has seen its upgrade.
    await expect
      .poll(() => suite.agent!.log().some((r) => r.event === 'upgrade' && r.accepted), { timeout: 10_000 })
      .toBe(true)

    const command = { adviceMessageId: 'a1', text: '  Ставь варды.  ' }
    await suite.agent.control('push', { type: 'tts_command', payload: command })
    await expect.poll(() => calls.filter((c) => c.cmd === 'speak_text').length, { timeout: 10_000 }).toBe(1)
    const speech = calls.filter((c) => ['claim_tts_advice', 'speak_text'].includes(c.cmd))
    expect(speech.map((c) => [c.label, c.cmd, c.args])).toEqual([
      [
        'overlay',
        'claim_tts_advice',
        { adviceMessageId: 'a1', text: 'Ставь варды.', ttsDedupePolicy: 'message_and_text' },
      ],
      ['overlay', 'speak_text', { text: 'Ставь варды.', rate: 2, volume: 80, voice: 'ru-RU' }],
    ])
    // The advice is not in the page's history: the macro cue.
    const oscillators = await page.evaluate(
      () => (window as unknown as { __oscillators: Oscillator[] }).__oscillators,
    )
    expect(oscillators.map((o) => [o.type, o.frequency])).toEqual([
      ['triangle', 392],
      ['sine', 523.25],
    ])
    expect(oscillators[1]!.start - oscillators[0]!.start).toBeCloseTo(0.115, 6)

    // The same command again asks nothing; a new one pushed after it is claimed, and the page takes its
    // events in order, so by then the repeat has been taken too.
    await suite.agent.control('push', { type: 'tts_command', payload: command })
    await suite.agent.control('push', {
      type: 'tts_command',
      payload: { adviceMessageId: 'a2', text: 'Следи за картой.' },
    })
    const claims = () => calls.filter((c) => c.cmd === 'claim_tts_advice').map((c) => c.args.adviceMessageId)
    await expect.poll(() => claims().includes('a2'), { timeout: 10_000 }).toBe(true)
    expect(claims()).toEqual(['a1', 'a2'])
    expect(errors).toEqual([])
    expect(
      await page.evaluate(() => (window as unknown as { __violations: unknown[] }).__violations),
    ).toEqual([])
  })
})
