// The main page's updater: checks the feed, downloads at once, installs only outside a match and after a
// quiet period, then restarts into the new version.
import { readonly, ref, watch, type Ref } from 'vue'
import { DownloadRemovedError, FALLBACK_VERSION, readAppVersion, relaunchApp } from './plugin'
import {
  prepareUpdate,
  type PreparedUpdate,
  type PrepareResult,
  type PrepareCallbacks,
} from './prepare-update'

export type UpdatePhase = 'checking' | 'current' | 'downloading' | 'waiting' | 'installing' | 'error'
export type UpdateAction = 'none' | 'download' | 'install' | 'relaunch'

export const INSTALL_QUIET_PERIOD_MS = 45_000
export const RETRY_INTERVAL_MS = 900_000
export const RECHECK_AFTER_FAILURE_MS = 60_000
export const INSTALL_FAILED = 'Не удалось установить обновление. Попробуйте ещё раз'
export const RESTART_MANUALLY = 'Перезапустите Quellix вручную'
export const DOWNLOAD_REMOVED =
  'Скачанное обновление повреждено и удалено. Нажмите «Повторить», чтобы скачать его заново'

type TimerHandle = unknown

export interface UpdateControllerDependencies {
  getCurrentVersion: () => Promise<string>
  prepareUpdate: (callbacks: PrepareCallbacks) => Promise<PrepareResult>
  relaunch: () => Promise<void>
  now: () => number
  schedule: (run: () => void, delayMs: number) => TimerHandle
  clearScheduled: (handle: TimerHandle) => void
}

export interface UpdateControllerOptions {
  enabled: boolean
  matchActive: Readonly<Ref<boolean>>
  installQuietPeriodMs?: number
  retryIntervalMs?: number
  dependencies?: Partial<UpdateControllerDependencies>
}

export function createUpdateController(options: UpdateControllerOptions) {
  const { enabled, matchActive } = options
  const quietPeriodMs = options.installQuietPeriodMs ?? INSTALL_QUIET_PERIOD_MS
  const retryIntervalMs = options.retryIntervalMs ?? RETRY_INTERVAL_MS
  const deps: UpdateControllerDependencies = {
    getCurrentVersion: readAppVersion,
    prepareUpdate: (callbacks) => prepareUpdate(callbacks),
    relaunch: relaunchApp,
    now: () => Date.now(),
    schedule: (run, delayMs) => setTimeout(run, delayMs),
    clearScheduled: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    ...options.dependencies,
  }

  const currentVersion = ref(FALLBACK_VERSION)
  const targetVersion = ref('')
  const phase = ref<UpdatePhase>(enabled ? 'checking' : 'current')
  const progressPercent = ref<number | undefined>(undefined)
  const errorMessage = ref('')
  const action = ref<UpdateAction>('none')

  let held: PreparedUpdate | undefined
  let running: Promise<void> | undefined
  let lastCheckAt = 0
  let disposed = false
  let quietStart: number | undefined
  let pending: 'install' | 'relaunch' | undefined
  let quietTimer: TimerHandle | undefined

  function cancelQuietTimer() {
    if (quietTimer === undefined) return
    deps.clearScheduled(quietTimer)
    quietTimer = undefined
  }

  function fail(message: string, next: UpdateAction) {
    phase.value = 'error'
    errorMessage.value = message
    action.value = next
  }

  async function installAttempt(): Promise<void> {
    if (disposed || pending === undefined) return
    cancelQuietTimer()
    if (matchActive.value) {
      // The next change of match activity resumes.
      quietStart = undefined
      phase.value = 'waiting'
      return
    }
    const now = deps.now()
    quietStart ??= now
    const remaining = Math.max(0, quietPeriodMs - (now - quietStart))
    if (remaining > 0) {
      phase.value = 'waiting'
      quietTimer = deps.schedule(() => {
        quietTimer = undefined
        void installStep()
      }, remaining)
      return
    }
    await installStep()
  }

  async function installStep(): Promise<void> {
    if (disposed || pending === undefined) return
    quietStart ??= deps.now()
    if (matchActive.value || deps.now() - quietStart < quietPeriodMs) return installAttempt()
    const step = pending
    pending = undefined
    phase.value = 'installing'
    if (step === 'relaunch') {
      try {
        await deps.relaunch()
      } catch {
        fail(RESTART_MANUALLY, 'relaunch')
      }
      return
    }
    try {
      await held?.installAndRelaunch((message) => fail(message, 'relaunch'))
    } catch (failure) {
      if (!(failure instanceof DownloadRemovedError)) {
        // The plugin keeps the downloaded file: "Обновить" installs it again.
        fail(INSTALL_FAILED, 'install')
        return
      }
      // Nothing is left to install: the offer goes, and "Повторить" checks and downloads anew.
      held?.dispose()
      held = undefined
      fail(DOWNLOAD_REMOVED, 'download')
    }
  }

  async function runCheck(): Promise<void> {
    phase.value = 'checking'
    action.value = 'none'
    errorMessage.value = ''
    targetVersion.value = ''
    progressPercent.value = undefined
    const result = await deps.prepareUpdate({
      onUpdateFound: (version) => {
        targetVersion.value = version
        phase.value = 'downloading'
      },
      onProgress: (progress) => {
        progressPercent.value = progress.percent
      },
    })
    if (disposed) {
      if (result.status === 'ready') result.update.dispose()
      return
    }
    currentVersion.value = result.currentVersion
    if (result.status === 'ready') {
      held = result.update
      targetVersion.value = held.version
      progressPercent.value = 100
      pending = 'install'
      action.value = 'none'
      await installAttempt()
      lastCheckAt = deps.now()
    } else if (result.status === 'failed') {
      fail(result.message, result.retryable ? 'download' : 'none')
      // An unforced check is allowed again a minute after a failure.
      lastCheckAt = deps.now() - retryIntervalMs + RECHECK_AFTER_FAILURE_MS
    } else {
      phase.value = 'current'
      action.value = 'none'
      lastCheckAt = deps.now()
    }
  }

  async function check(force = false): Promise<void> {
    if (
      disposed ||
      !enabled ||
      phase.value === 'downloading' ||
      phase.value === 'waiting' ||
      phase.value === 'installing' ||
      held !== undefined ||
      pending !== undefined ||
      action.value === 'relaunch' ||
      (!force && deps.now() - lastCheckAt < retryIntervalMs)
    ) {
      return
    }
    if (running !== undefined) {
      await running
      return
    }
    running = runCheck().finally(() => {
      running = undefined
    })
    await running
  }

  async function runAction(): Promise<void> {
    if (disposed) return
    if (action.value === 'download') {
      await check(true)
    } else if (action.value === 'relaunch') {
      pending = 'relaunch'
      action.value = 'none'
      await installAttempt()
    } else if (action.value === 'install' && held !== undefined) {
      pending = 'install'
      action.value = 'none'
      errorMessage.value = ''
      await installAttempt()
    }
  }

  function onMatchActivity() {
    cancelQuietTimer()
    quietStart = matchActive.value ? undefined : deps.now()
    if (pending !== undefined) void installAttempt()
  }
  const stopWatching = watch(matchActive, onMatchActivity, { flush: 'sync' })
  onMatchActivity()

  async function initialize(): Promise<void> {
    disposed = false
    currentVersion.value = await deps.getCurrentVersion()
    if (enabled) await check(true)
  }

  function dispose() {
    disposed = true
    stopWatching()
    cancelQuietTimer()
    pending = undefined
    held?.dispose()
  }

  return {
    currentVersion: readonly(currentVersion),
    targetVersion: readonly(targetVersion),
    phase: readonly(phase),
    progressPercent: readonly(progressPercent),
    errorMessage: readonly(errorMessage),
    action: readonly(action),
    initialize,
    check,
    runAction,
    dispose,
  }
}

export type UpdateController = ReturnType<typeof createUpdateController>
