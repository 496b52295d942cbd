// The order of the two steps of the voice switch, shared by the control page and the main page, and the
// switch's voice-on icon.
import { h, type FunctionalComponent } from 'vue'

export interface VoiceToggleSteps {
  /** Sets or clears the overlay host's voice flag. */
  setHostBlocked: (blocked: boolean) => Promise<unknown>
  /** Saves `tts.enabled` in the agent's settings. */
  persist: () => Promise<unknown>
}

/**
 * The host never lets speech through before the setting is saved, and stops it before the save: on, the
 * save comes first and a failed save leaves the host blocked; off, the host is blocked first and the save
 * runs whatever the block gave, the block's failure reported first.
 */
export async function applyVoiceToggle(enabled: boolean, steps: VoiceToggleSteps): Promise<void> {
  if (enabled) {
    await steps.persist()
    await steps.setHostBlocked(false)
    return
  }
  let blockFailed = false
  let blockFailure: unknown
  try {
    await steps.setHostBlocked(true)
  } catch (error) {
    blockFailed = true
    blockFailure = error
  }
  try {
    await steps.persist()
  } catch (error) {
    if (!blockFailed) throw error
  }
  if (blockFailed) throw blockFailure
}

// Line drawings on a 24-unit grid in the current text colour, hidden from assistive technology; they stay in
// this module, which every page already loads, rather than in a chunk of their own.
export const LINE_ICON_ATTRS = {
  xmlns: 'http://www.w3.org/2000/svg',
  viewBox: '0 0 24 24',
  fill: 'none',
  stroke: 'currentColor',
  'stroke-width': 2,
  'stroke-linecap': 'round',
  'stroke-linejoin': 'round',
  'aria-hidden': 'true',
} as const

export const lineIcon =
  (paths: string[]): FunctionalComponent =>
  () =>
    h(
      'svg',
      LINE_ICON_ATTRS,
      paths.map((d) => h('path', { d })),
    )

/** A speaker with two sound waves. */
export const VoiceOnIcon = lineIcon([
  'M11 4.7a.7.7 0 0 0-1.2-.5L6.4 7.6A1.4 1.4 0 0 1 5.4 8H3a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.4a1.4 1.4 0 0 1 1 .4l3.4 3.4a.7.7 0 0 0 1.2-.5z',
  'M16 9a5 5 0 0 1 0 6',
  'M19.4 18.4a9 9 0 0 0 0-12.8',
])
