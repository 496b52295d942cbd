import { describe, expect, it } from 'vitest'
import {
  defaultOverlaySettings,
  defaultTtsSettings,
  overlaySettingsWithDefaults,
  speakingSettings,
} from '../shared/settings-defaults'

describe('settings defaults', () => {
  it('hold the exact values', () => {
    expect(defaultTtsSettings).toEqual({
      enabled: true,
      provider: 'windows_native',
      voice: 'ru-RU',
      rate: 2,
      volume: 80,
    })
    expect(defaultOverlaySettings).toEqual({
      enabled: true,
      opacity: 0.86,
      scale: 1,
      position: 'right_rail',
      offsetX: 24,
      offsetY: 24,
    })
  })

  it.each([
    [undefined, defaultOverlaySettings],
    [{ enabled: false }, { ...defaultOverlaySettings, enabled: false }],
    [
      { enabled: true, scale: 1.5, offsetX: 0 },
      { ...defaultOverlaySettings, scale: 1.5, offsetX: 0 },
    ],
    [{ enabled: true, opacity: undefined }, defaultOverlaySettings],
  ])('the overlay layout of %o', (loaded, merged) => {
    expect(overlaySettingsWithDefaults(loaded)).toEqual(merged)
  })

  it.each([
    [undefined, { provider: 'windows_native', voice: 'ru-RU', rate: 0, volume: 90 }],
    [{ enabled: true }, { provider: 'windows_native', voice: 'ru-RU', rate: 0, volume: 90 }],
    [
      { enabled: true, provider: 'webview_browser', voice: 'ru', rate: -3, volume: 0 },
      { provider: 'webview_browser', voice: 'ru', rate: -3, volume: 0 },
    ],
  ] as const)('speech of %o', (tts, speaking) => {
    expect(speakingSettings(tts)).toEqual(speaking)
  })
})
