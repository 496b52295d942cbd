// The order of the voice switch, shared by the main page and the overlay control page: the host never lets
// speech through before the setting is saved, and stops it before the save.

export interface VoiceToggleSteps {
  setHostBlocked: (blocked: boolean) => Promise<unknown>
  persist: () => Promise<unknown>
}

export async function applyVoiceToggle(enabled: boolean, steps: VoiceToggleSteps): Promise<void> {
  if (enabled) {
    await steps.persist()
    await steps.setHostBlocked(false)
    return
  }
  let blockFailure: { failure: unknown } | undefined
  try {
    await steps.setHostBlocked(true)
  } catch (failure) {
    blockFailure = { failure }
  }
  try {
    await steps.persist()
  } catch (failure) {
    if (blockFailure === undefined) throw failure
  }
  if (blockFailure !== undefined) throw blockFailure.failure
}
