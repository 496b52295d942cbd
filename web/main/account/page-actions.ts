// The handlers behind the account screen, the Steam link and the manual statistics refresh. Each checks
// its input first (a refusal sends nothing), holds the busy flag for its request and puts a failure's text
// into the page error. Passwords go only into the request body.
import type { Ref } from 'vue'
import type { AccountSession, AgentSettings, ConfirmReply, LoginReply } from '../../shared/agent-types'
import { isDesktopRuntime, openExternalUrl } from '../../shared/native-bridge'
import { failureText } from '../failure-text'
import type { AccountActions } from './account-actions'
import { revokedSessionNotice } from './account-texts'

export interface PageActionsRuntime extends AccountActions {
  accountSession: AccountSession | undefined
  error: string
  startSteamAuth(): Promise<{ authUrl: string }>
  refreshStratzProfile(options?: { force?: boolean }): Promise<AgentSettings>
}

export interface PageActionsDeps {
  runtime: PageActionsRuntime
  accountAuthBusy: Ref<boolean>
  accountAuthCode: Ref<string>
  accountAuthEmail: Ref<string>
  accountAuthNotice: Ref<string>
  accountPasswordResetSent: Ref<boolean>
  isOverlay: boolean
  isDebug: boolean
  stratzRefreshing: Ref<boolean>
  setupAuthenticatedDesktopRuntime(): Promise<unknown>
  syncOverlayWindowPresence(visible: boolean): Promise<unknown>
}

const MIN_PASSWORD = 8
const SHORT_PASSWORD = 'Пароль должен быть не короче 8 символов'

export function usePageActions(deps: PageActionsDeps) {
  const { runtime } = deps

  /** Runs one account request under the busy flag; a refusal of the checks sends nothing. */
  async function guarded(refusal: string | undefined, work: () => Promise<void>): Promise<void> {
    if (refusal !== undefined) {
      runtime.error = refusal
      return
    }
    deps.accountAuthBusy.value = true
    try {
      await work()
    } catch (failure) {
      runtime.error = failureText(failure)
    } finally {
      deps.accountAuthBusy.value = false
    }
  }

  async function afterSignIn(reply: ConfirmReply | LoginReply): Promise<void> {
    deps.accountAuthCode.value = ''
    if (isDesktopRuntime()) await deps.setupAuthenticatedDesktopRuntime()
    runtime.error = revokedSessionNotice(reply.revokedDesktopSession) ?? ''
  }

  function takeDevCode(devCode: string | undefined): void {
    if (devCode) deps.accountAuthCode.value = devCode
  }

  return {
    handleAccountRegister(input: { email: string; password: string; passwordConfirm: string }) {
      const email = input.email.trim()
      const refusal =
        email === ''
          ? 'Укажи email'
          : input.password.length < MIN_PASSWORD
            ? SHORT_PASSWORD
            : input.password !== input.passwordConfirm
              ? 'Пароли не совпадают'
              : undefined
      return guarded(refusal, async () => {
        deps.accountAuthEmail.value = email
        const reply = await runtime.registerAccount(email, input.password)
        takeDevCode(reply.devCode)
        runtime.error = ''
      })
    },

    handleAccountRegistrationResend(rawEmail: string) {
      const email = rawEmail.trim()
      return guarded(email === '' ? 'Укажи email' : undefined, async () => {
        const reply = await runtime.resendAccountRegistration(email)
        takeDevCode(reply.devCode)
        runtime.error = ''
      })
    },

    handleAccountRegistrationConfirm(input: { email: string; code: string }) {
      const email = input.email.trim()
      const code = input.code.trim()
      return guarded(email === '' || code === '' ? 'Укажи email и код' : undefined, async () => {
        await afterSignIn(await runtime.confirmAccountRegistration(email, code))
      })
    },

    handleAccountLogin(input: { email: string; password: string }) {
      const email = input.email.trim()
      return guarded(email === '' || input.password === '' ? 'Укажи email и пароль' : undefined, async () => {
        deps.accountAuthEmail.value = email
        const reply = await runtime.loginAccountSession(email, input.password)
        if (reply.ok === false) takeDevCode(reply.verification?.devCode)
        else await afterSignIn(reply)
      })
    },

    handlePasswordResetStart(rawEmail: string) {
      const email = rawEmail.trim()
      return guarded(email === '' ? 'Укажи email' : undefined, async () => {
        deps.accountAuthEmail.value = email
        deps.accountAuthNotice.value = ''
        await runtime.startPasswordReset(email)
        deps.accountPasswordResetSent.value = true
        deps.accountAuthNotice.value =
          'Если аккаунт с такой почтой существует, код восстановления уже отправлен'
        runtime.error = ''
      })
    },

    handlePasswordResetConfirm(input: { email: string; code: string; newPassword: string }) {
      const email = input.email.trim()
      const code = input.code.trim()
      const refusal =
        email === '' || code === ''
          ? 'Укажи email и код из письма'
          : input.newPassword.length < MIN_PASSWORD
            ? SHORT_PASSWORD
            : undefined
      return guarded(refusal, async () => {
        await runtime.confirmPasswordReset(email, code, input.newPassword)
        deps.accountPasswordResetSent.value = false
        deps.accountAuthNotice.value = 'Пароль изменён. Теперь можно войти'
        runtime.error = ''
      })
    },

    async handleAccountLogout() {
      deps.accountAuthBusy.value = true
      deps.accountAuthCode.value = ''
      deps.accountAuthEmail.value = ''
      if (runtime.accountSession?.authenticated !== true) {
        runtime.clearLocalAccountState()
        runtime.error = ''
        deps.accountAuthBusy.value = false
        return
      }
      try {
        await runtime.logoutAccountSession()
        runtime.error = ''
        if (isDesktopRuntime() && !deps.isOverlay && !deps.isDebug)
          await deps.syncOverlayWindowPresence(false)
      } catch (failure) {
        runtime.error = failureText(failure)
      } finally {
        deps.accountAuthBusy.value = false
      }
    },

    async handleSteamAuth() {
      try {
        const reply = await runtime.startSteamAuth()
        await openExternalUrl(reply.authUrl)
      } catch (failure) {
        runtime.error = failureText(failure)
      }
    },

    async handleRefreshStratz() {
      deps.stratzRefreshing.value = true
      try {
        await runtime.refreshStratzProfile({ force: true })
      } catch (failure) {
        runtime.error = failureText(failure)
      } finally {
        deps.stratzRefreshing.value = false
      }
    },
  }
}

export type PageActions = ReturnType<typeof usePageActions>
