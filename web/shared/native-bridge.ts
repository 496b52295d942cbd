export interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>
}

declare global {
  interface Window {
    __QUELLIX_BRIDGE__?: NativeBridge
  }
}

// Looked up on every call: the shell installs the bridge at document start, and tests swap it.
export function isDesktopRuntime(): boolean {
  return typeof window !== 'undefined' && window.__QUELLIX_BRIDGE__ != null
}

export function invokeNative<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = typeof window === 'undefined' ? undefined : window.__QUELLIX_BRIDGE__
  if (bridge == null) return Promise.reject(new Error(`native bridge unavailable for ${cmd}`))
  return bridge.invoke(cmd, args) as Promise<T>
}
