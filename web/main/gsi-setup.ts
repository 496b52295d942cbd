// Whether Dota 2 has the configuration file that points its game state at the agent, installing it, and
// asking for a restart of Dota 2 when the running game has not read it yet. The native side decides all of
// that; the page asks and shows.
import { computed, ref, watch } from 'vue'
import { boundText } from '../shared/agent-text'
import { getGsiConfigStatus, installGsiConfig, isDesktopRuntime } from '../shared/native-bridge'
import { failureText } from './failure-text'

export const GSI_CHECK_FAILED_TEXT = 'Не удалось проверить подключение к Dota 2. Перезапусти Quellix.'
export const GSI_INSTALL_FAILED_TEXT =
  'Не удалось установить подключение к Dota 2. Перезапусти Quellix и попробуй снова.'
export const GSI_POLL_MS = 2000

/** The page's text and, beside it, the native reason, which names what is missing (Steam, Dota 2's folder). */
export function gsiFailureText(text: string, failure: unknown): string {
  const reason = failure === undefined ? '' : boundText(failureText(failure)).trim()
  return reason === '' ? text : `${text} ${reason}`
}

export function needsGsiPolling(installedPath: string, restartRequired: boolean): boolean {
  return installedPath === '' || restartRequired
}

/** `reportError` puts a text into the page's banner. */
export function useGsiSetup(reportError: (text: string) => void) {
  const installedPath = ref('')
  const restartRequired = ref(false)
  const dialogOpen = ref(false)
  const installing = ref(false)
  const dialogError = ref('')
  let foregroundCheck: Promise<void> | undefined
  let pollTimer: ReturnType<typeof setInterval> | undefined
  let polling = false

  const polled = computed(() => needsGsiPolling(installedPath.value, restartRequired.value))
  const setupNeeded = computed(() => isDesktopRuntime() && polled.value)

  async function checkGsiStatus({ background = false }: { background?: boolean } = {}): Promise<void> {
    // The poll leaves the dialog's line alone: a failure stays in front of the user until they act.
    if (!background) dialogError.value = ''
    let status: Awaited<ReturnType<typeof getGsiConfigStatus>> | undefined
    let failure: unknown
    try {
      status = await getGsiConfigStatus()
    } catch (refused) {
      failure = refused
    }
    // A reply without the record counts as a failed check, like a refused one (with no reason to add).
    if (typeof status !== 'object' || status === null) {
      const text = gsiFailureText(GSI_CHECK_FAILED_TEXT, failure)
      reportError(text)
      dialogError.value = text
      return
    }
    const installed = status.installed === true
    const path = typeof status.configPath === 'string' ? status.configPath : ''
    const restart = status.dotaRestartRequired === true
    installedPath.value = path
    restartRequired.value = restart
    const settled = installed && !restart
    if (!background) dialogOpen.value = !settled
    else if (settled) dialogOpen.value = false
  }

  async function runGsiInstall(): Promise<void> {
    installing.value = true
    dialogError.value = ''
    let path = ''
    try {
      path = await installGsiConfig()
    } catch (failure) {
      const text = gsiFailureText(GSI_INSTALL_FAILED_TEXT, failure)
      reportError(text)
      dialogError.value = text
    }
    installing.value = false
    if (typeof path !== 'string' || path === '') return
    installedPath.value = path
    reportError('')
    await checkGsiStatus()
  }

  /** The foreground check, once per page life; every caller shares its one run. */
  function setupAuthenticatedDesktopRuntime(): Promise<void> {
    foregroundCheck ??= checkGsiStatus()
    return foregroundCheck
  }

  // The interval exists only while a check is wanted, so a set-up page has no timer at all.
  function armPoll(wanted: boolean): void {
    if (wanted && polling && pollTimer === undefined) {
      pollTimer = setInterval(() => void checkGsiStatus({ background: true }), GSI_POLL_MS)
    } else if ((!wanted || !polling) && pollTimer !== undefined) {
      clearInterval(pollTimer)
      pollTimer = undefined
    }
  }
  watch(polled, armPoll)
  // Closing the dialog is acting on its line too.
  watch(dialogOpen, (open) => {
    if (!open) dialogError.value = ''
  })

  function startPolling(): void {
    polling = true
    armPoll(polled.value)
  }

  function stopPolling(): void {
    polling = false
    armPoll(false)
  }

  return {
    installedPath,
    restartRequired,
    dialogOpen,
    installing,
    dialogError,
    setupNeeded,
    checkGsiStatus,
    runGsiInstall,
    setupAuthenticatedDesktopRuntime,
    startPolling,
    stopPolling,
  }
}

export type GsiSetup = ReturnType<typeof useGsiSetup>
