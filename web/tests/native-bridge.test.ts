import { afterEach, describe, expect, it, vi } from 'vitest'
import { invokeNative, isDesktopRuntime, type NativeBridge } from '../shared/native-bridge'

function installBridge(result: unknown = null): NativeBridge {
  const bridge: NativeBridge = { invoke: vi.fn(async () => result) }
  window.__QUELLIX_BRIDGE__ = bridge
  return bridge
}

afterEach(() => {
  delete window.__QUELLIX_BRIDGE__
})

describe('isDesktopRuntime', () => {
  it('follows the bridge appearing and disappearing instead of remembering the first answer', () => {
    expect(isDesktopRuntime()).toBe(false)
    installBridge()
    expect(isDesktopRuntime()).toBe(true)
    delete window.__QUELLIX_BRIDGE__
    expect(isDesktopRuntime()).toBe(false)
  })
})

describe('invokeNative', () => {
  it('passes the command and its arguments to the bridge and resolves with its answer', async () => {
    const bridge = installBridge({ ok: 1 })
    await expect(invokeNative('set_overlay_voice_blocked', { blocked: true })).resolves.toEqual({ ok: 1 })
    expect(bridge.invoke).toHaveBeenCalledWith('set_overlay_voice_blocked', { blocked: true })
  })

  it('sends an empty argument object when none is given', async () => {
    const bridge = installBridge()
    await invokeNative('leave_game_mode')
    expect(bridge.invoke).toHaveBeenCalledWith('leave_game_mode', {})
  })

  it('rejects outside the desktop shell rather than throwing synchronously', async () => {
    const pending = invokeNative('leave_game_mode')
    await expect(pending).rejects.toThrow(/leave_game_mode/)
  })
})
