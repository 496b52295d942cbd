// What the pages assume for settings the agent has not sent (yet).
import type { AgentOverlaySettings, AgentTtsSettings } from './agent-types'

export const defaultTtsSettings: Readonly<Required<AgentTtsSettings>> = Object.freeze({
  enabled: true,
  provider: 'windows_native',
  voice: 'ru-RU',
  rate: 2,
  volume: 80,
})

export const defaultOverlaySettings: Readonly<Required<AgentOverlaySettings>> = Object.freeze({
  enabled: true,
  opacity: 0.86,
  scale: 1,
  position: 'right_rail',
  offsetX: 24,
  offsetY: 24,
})

/** The defaults overlaid field by field with what was loaded. */
export function overlaySettingsWithDefaults(
  loaded: Partial<AgentOverlaySettings> | null | undefined,
): Required<AgentOverlaySettings> {
  const merged: Required<AgentOverlaySettings> = { ...defaultOverlaySettings }
  for (const key of Object.keys(merged) as Array<keyof AgentOverlaySettings>) {
    const value = loaded?.[key]
    if (value !== undefined && value !== null) (merged as Record<string, unknown>)[key] = value
  }
  return merged
}

export interface SpeakingSettings {
  provider: NonNullable<AgentTtsSettings['provider']>
  voice: string
  rate: number
  volume: number
}

/** The volume of speech and cues when the record names none. */
export const SPEAKING_VOLUME_FALLBACK = 90

/** How speech sounds when the loaded record lacks a field; not the same as `defaultTtsSettings`. */
export function speakingSettings(tts: Partial<AgentTtsSettings> | null | undefined): SpeakingSettings {
  return {
    provider: tts?.provider ?? 'windows_native',
    voice: tts?.voice ?? 'ru-RU',
    rate: tts?.rate ?? 0,
    volume: tts?.volume ?? SPEAKING_VOLUME_FALLBACK,
  }
}
