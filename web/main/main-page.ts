// The main window's page state: the error banner, the page clock, game mode, the overlay and voice
// switches, the role choice and what the screens are given.
import { computed, onBeforeUnmount, onMounted, ref, watch } from 'vue'
import type { PlayerRole } from '../shared/agent-types'
import {
  closeMainWindow,
  enterGameMode,
  isDesktopRuntime,
  leaveGameMode,
  minimizeMainWindow,
  setOverlayVoiceBlocked,
  startMainWindowDrag,
} from '../shared/native-bridge'
import { boundText, nameOf } from '../shared/agent-text'
import { createPageClock } from '../shared/page-clock'
import { applyVoiceToggle } from '../shared/playback'
import { defaultOverlaySettings, defaultTtsSettings } from '../shared/settings-defaults'
import { failureText } from './failure-text'
import {
  computeGsiLive,
  createGameModeLoop,
  gamePhase,
  lastPayloadAt,
  toEpochMs,
  type GameModeSnapshot,
} from './game-mode'
import { useGsiSetup } from './gsi-setup'
import {
  accountTitle,
  clientState,
  linkedSteam,
  mentionsStatistics,
  stratzProfileOf,
} from './home/home-state'
import { ROLE_OPTIONS, roleOption } from './roles/roles'
import { useRuntimeStore } from './stores/runtime'

export const BANNER_MS = 5600
export const CLOCK_MS = 1000
export const GAME_MODE_RESUMED_EVENT = 'morvash:game-mode-resumed'

/** What the statistics and update screens bring; until they are wired they do nothing. */
export interface MainPageHooks {
  refreshStratzIfDue?: (force: boolean) => Promise<void> | void
  updater?: { initialize: () => Promise<void> | void; check: (force: boolean) => void; dispose: () => void }
}

export function useMainPage(hooks: MainPageHooks = {}) {
  const runtime = useRuntimeStore()
  const reportError = (text: string) => {
    runtime.error = text
  }
  const gsi = useGsiSetup(reportError)

  const visibleError = ref('')
  // The clock's one reader is gsiLive, which time can only turn false: with no game state arriving a tick
  // changes nothing, shown or hidden, and the clock rests until a status wakes it. While the game state is
  // live it keeps running, so game mode is left about a second after the game stops sending.
  const clock = createPageClock({ periodMs: CLOCK_MS, needed: () => gsiLive.value })
  const nowMs = clock.nowMs
  const gameModeActive = ref(false)
  // The instant, not the value: the typed client hands dates and socket events hand texts.
  const ignoredLastPayloadAt = ref<number | undefined>()
  const overlaySwitchedOff = ref(false)
  const rolePulse = ref<PlayerRole | undefined>()
  const stratzRefreshing = ref(false)

  const authenticated = computed(() => runtime.accountSession?.authenticated === true)
  const overlayEnabled = computed(() => runtime.settings?.overlay?.enabled ?? defaultOverlaySettings.enabled)
  const voiceEnabled = computed(() => runtime.settings?.tts?.enabled ?? defaultTtsSettings.enabled)
  const playerRole = computed<PlayerRole>(() => runtime.settings?.playerRole ?? 'unknown')
  const gsiLive = computed(() =>
    computeGsiLive({
      status: runtime.status,
      restartRequired: gsi.restartRequired.value,
      ignoredLastPayloadAt: ignoredLastPayloadAt.value,
      nowMs: clock.read(),
    }),
  )
  // Each of these can turn gsiLive true without a tick.
  watch([() => runtime.status, gsi.restartRequired, ignoredLastPayloadAt], () => clock.wake(), {
    flush: 'sync',
  })

  function gameModeSnapshot(): GameModeSnapshot {
    return {
      desktop: isDesktopRuntime(),
      gsiLive: gsiLive.value,
      authenticated: authenticated.value,
      overlayEnabled: overlayEnabled.value && !overlaySwitchedOff.value,
      gameModeActive: gameModeActive.value,
      phase: gamePhase(runtime.status),
    }
  }

  const loop = createGameModeLoop({
    snapshot: gameModeSnapshot,
    enter: enterGameMode,
    leave: leaveGameMode,
    setupGsi: gsi.setupAuthenticatedDesktopRuntime,
    setActive: (active) => {
      gameModeActive.value = active
    },
    reportError,
  })
  const { requestGameModeSync } = loop

  // --- error banner ---
  let bannerTimer: ReturnType<typeof setTimeout> | undefined
  watch(
    () => runtime.error,
    (text) => {
      if (bannerTimer !== undefined) clearTimeout(bannerTimer)
      bannerTimer = undefined
      if (!text) {
        visibleError.value = ''
        return
      }
      // Agents' and native texts come whole: the banner shows them bounded, its box wraps what is left.
      const shown = boundText(text)
      visibleError.value = shown
      bannerTimer = setTimeout(() => {
        bannerTimer = undefined
        if (visibleError.value === shown) visibleError.value = ''
        if (runtime.error === text) runtime.error = ''
      }, BANNER_MS)
    },
    { immediate: true },
  )

  // --- triggers of the game-mode loop ---
  watch(gsiLive, () => void requestGameModeSync())
  // Dota goes on posting in its menus, so gsiLive holds from one match into the next: only the phase tells
  // that a new one began.
  watch(
    () => gamePhase(runtime.status),
    () => void requestGameModeSync(),
  )
  watch([() => runtime.accountSession, () => runtime.settings], () => void requestGameModeSync())

  function onGameModeResumed(): void {
    gameModeActive.value = false
    ignoredLastPayloadAt.value = toEpochMs(lastPayloadAt(runtime.status))
    loop.resetRetries()
    void hooks.refreshStratzIfDue?.(true)
  }

  async function syncOverlayWindowPresence(enabled: boolean): Promise<void> {
    if (!isDesktopRuntime()) return
    loop.resetRetries()
    if (!enabled) {
      await leaveGameMode()
      gameModeActive.value = false
      return
    }
    ignoredLastPayloadAt.value = undefined
    await requestGameModeSync()
  }

  async function setOverlayPresence(enabled: boolean): Promise<void> {
    if (!enabled) {
      overlaySwitchedOff.value = true
      const failures: string[] = []
      try {
        await syncOverlayWindowPresence(false)
      } catch (failure) {
        failures.push(failureText(failure))
      }
      try {
        await runtime.updateSettings({ overlay: { enabled: false } })
      } catch (failure) {
        failures.push(failureText(failure))
      }
      if (failures.length > 0) reportError(failures.join(' '))
      return
    }
    try {
      await runtime.updateSettings({ overlay: { enabled: true } })
      overlaySwitchedOff.value = false
      await syncOverlayWindowPresence(true)
    } catch (failure) {
      reportError(failureText(failure))
    }
  }

  async function setVoiceEnabled(enabled: boolean): Promise<void> {
    try {
      await applyVoiceToggle(enabled, {
        setHostBlocked: setOverlayVoiceBlocked,
        persist: () => runtime.updateSettings({ tts: { enabled } }),
      })
      reportError('')
    } catch (failure) {
      reportError(failureText(failure))
    }
  }

  async function setPlayerRole(role: PlayerRole): Promise<void> {
    rolePulse.value = role
    try {
      await runtime.updateSettings({ playerRole: role })
    } catch (failure) {
      reportError(failureText(failure))
    }
  }

  function roleAnimationEnd(role: PlayerRole, event: Event): void {
    if (event.target === event.currentTarget && rolePulse.value === role) rolePulse.value = undefined
  }

  /** A window command from the title bar; its failure goes to the banner. */
  function windowCommand(command: () => Promise<void>): void {
    command().catch((failure: unknown) => reportError(failureText(failure)))
  }
  const titleBar = {
    startDrag: () => windowCommand(startMainWindowDrag),
    minimize: () => windowCommand(minimizeMainWindow),
    close: () => windowCommand(closeMainWindow),
  }

  function onFocus(): void {
    void hooks.refreshStratzIfDue?.(false)
    runtime.fetchCoachingProgress().catch(() => {})
    hooks.updater?.check(false)
  }

  async function mount(): Promise<void> {
    window.addEventListener(GAME_MODE_RESUMED_EVENT, onGameModeResumed)
    window.addEventListener('focus', onFocus)
    clock.start()
    gsi.startPolling()
    try {
      await runtime.fetchInitial()
    } catch {
      // The agent is not up yet; the socket fills the page once it is.
      runtime.error = ''
    }
    void hooks.updater?.initialize()
    if (isDesktopRuntime()) {
      try {
        await setOverlayVoiceBlocked(runtime.settings === undefined || !voiceEnabled.value)
      } catch (failure) {
        reportError(failureText(failure))
      }
    }
    runtime.connect()
    await requestGameModeSync()
  }

  function unmount(): void {
    window.removeEventListener(GAME_MODE_RESUMED_EVENT, onGameModeResumed)
    window.removeEventListener('focus', onFocus)
    clock.stop()
    gsi.stopPolling()
    loop.resetRetries()
    hooks.updater?.dispose()
  }

  onMounted(() => void mount())
  onBeforeUnmount(unmount)

  const steam = computed(() => linkedSteam(runtime.settings))
  const homeScreenInputs = computed(() => {
    return {
      accountTitle: accountTitle(steam.value),
      clientState: clientState({
        roleRequired: playerRole.value === 'unknown',
        gsiLive: gsiLive.value,
        setupNeeded: gsi.setupNeeded.value,
        connected: runtime.connected,
      }),
      coachingProgress: runtime.coachingProgress,
      coachingProgressError: runtime.coachingProgressError,
      coachingProgressLoading: runtime.coachingProgressLoading,
      dotaRestartRequired: gsi.restartRequired.value,
      gsiInstalled: gsi.installedPath.value !== '',
      installingGsi: gsi.installing.value,
      isGsiLive: gsiLive.value,
      overlayEnabled: overlayEnabled.value,
      overlayVisible: overlayEnabled.value && !overlaySwitchedOff.value,
      progressHasUpdateError: mentionsStatistics(visibleError.value),
      progressLoading: runtime.settings === undefined,
      roleOptions: ROLE_OPTIONS,
      rolePulse: rolePulse.value,
      roleRequired: playerRole.value === 'unknown',
      selectedRole: playerRole.value,
      selectedRoleLabel: roleOption(playerRole.value)?.label ?? 'Не выбрана',
      steamAccountConnected: steam.value !== undefined,
      steamActionLabel: steam.value !== undefined ? 'Сменить Steam' : 'Подключить Steam',
      steamLabel: nameOf(steam.value?.steamId) || 'Не подключен',
      stratzProfile: stratzProfileOf(steam.value),
      stratzRefreshing: stratzRefreshing.value,
      visibleError: visibleError.value,
      voiceEnabled: voiceEnabled.value,
    }
  })

  return {
    runtime,
    gsi,
    visibleError,
    nowMs,
    gameModeActive,
    ignoredLastPayloadAt,
    overlaySwitchedOff,
    rolePulse,
    stratzRefreshing,
    authenticated,
    gsiLive,
    homeScreenInputs,
    titleBar,
    requestGameModeSync,
    retryCount: loop.retryCount,
    onGameModeResumed,
    syncOverlayWindowPresence,
    setOverlayPresence,
    setVoiceEnabled,
    setPlayerRole,
    roleAnimationEnd,
    installGsi: gsi.runGsiInstall,
    /** The two operations the account controller is given. */
    pageActions: {
      setupAuthenticatedDesktopRuntime: gsi.setupAuthenticatedDesktopRuntime,
      syncOverlayWindowPresence,
    },
  }
}

export type MainPage = ReturnType<typeof useMainPage>
