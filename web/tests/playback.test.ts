import { describe, expect, it } from 'vitest'
import { createApp, h } from 'vue'
import { VoiceOnIcon, applyVoiceToggle } from '../shared/playback'

function steps(fail: { block?: boolean; persist?: boolean } = {}) {
  const log: string[] = []
  return {
    log,
    setHostBlocked: async (blocked: boolean) => {
      log.push(`host ${blocked}`)
      if (fail.block) throw 'overlay host is not connected'
    },
    persist: async () => {
      log.push('persist')
      if (fail.persist) throw new Error('gsi-agent ответил 500')
    },
  }
}

describe('voice switch ordering', () => {
  it.each([
    ['on', true, {}, ['persist', 'host false'], undefined],
    ['on, the save failing', true, { persist: true }, ['persist'], 'gsi-agent ответил 500'],
    ['off', false, {}, ['host true', 'persist'], undefined],
    ['off, the save failing', false, { persist: true }, ['host true', 'persist'], 'gsi-agent ответил 500'],
    [
      'off, the block failing',
      false,
      { block: true },
      ['host true', 'persist'],
      'overlay host is not connected',
    ],
    [
      'off, both failing',
      false,
      { block: true, persist: true },
      ['host true', 'persist'],
      'overlay host is not connected',
    ],
  ])('%s', async (_why, enabled, fail, order, failure) => {
    const s = steps(fail)
    const outcome = await applyVoiceToggle(enabled, s).then(
      () => undefined,
      (e: unknown) => (e instanceof Error ? e.message : String(e)),
    )
    expect([s.log, outcome]).toEqual([order, failure])
  })

  it('draws the voice-on icon as a speaker with two waves', () => {
    const root = document.createElement('div')
    createApp({ render: () => h(VoiceOnIcon) }).mount(root)
    expect(root.querySelectorAll('svg > path')).toHaveLength(3)
    expect(root.querySelector('svg')?.getAttribute('aria-hidden')).toBe('true')
  })
})
