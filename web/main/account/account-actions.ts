// The store's account actions: each request through the typed client, its failure as the account text of
// the reply's code in the action's context, else the action's fallback.
import type {
  AccountSession,
  AccountVerification,
  CoachingProgress,
  ConfirmReply,
  LoginReply,
} from '../../shared/agent-types'
import { AccountLanguage } from '../../shared/native-bridge'
import {
  agentReplyErrorCode,
  rejectErrorReply,
  unwrapAgentReply,
  type AgentApi,
  type AgentErrorMap,
  type AgentReply,
} from '../agent-api'
import { accountErrorMap } from './account-texts'

/** The store fields the account actions write. */
export interface AccountState {
  accountSession: AccountSession | undefined
  accountRegistration: AccountVerification | undefined
  coachingProgress: CoachingProgress | undefined
  coachingProgressError: string
  error: string
}

export interface AccountActionDeps {
  api: AgentApi
  fetchInitial(): Promise<unknown>
  fetchStatus(): Promise<unknown>
}

async function request<T>(pending: Promise<AgentReply<T>>, fallback: string, map: AgentErrorMap): Promise<T> {
  return rejectErrorReply(await unwrapAgentReply(pending, fallback, map), fallback, map)
}

const language = AccountLanguage.Ru

export function createAccountActions(state: AccountState, deps: AccountActionDeps) {
  async function signedIn<T extends ConfirmReply | LoginReply>(reply: T): Promise<T> {
    state.accountSession = { authenticated: true, account: reply.session?.account ?? null }
    state.accountRegistration = undefined
    await deps.fetchInitial().catch(() => undefined)
    state.error = ''
    return reply
  }

  async function verificationSent(
    pending: Promise<AgentReply<AccountVerification>>,
    fallback: string,
    map: AgentErrorMap,
  ) {
    const reply = await request(pending, fallback, map)
    state.accountRegistration = reply
    state.error = ''
    return reply
  }

  return {
    registerAccount(email: string, password: string) {
      return verificationSent(
        deps.api.account.register.post({ email, password, language }),
        'Не удалось зарегистрироваться',
        accountErrorMap('registration'),
      )
    },

    resendAccountRegistration(email: string) {
      return verificationSent(
        deps.api.account.register.resend.post({ email, language }),
        'Не удалось отправить код повторно',
        accountErrorMap('email'),
      )
    },

    async confirmAccountRegistration(email: string, code: string) {
      const reply = await request(
        deps.api.account.register.confirm.post({ email, code }),
        'Не удалось подтвердить email',
        accountErrorMap('email'),
      )
      return signedIn(reply)
    },

    async loginAccountSession(email: string, password: string) {
      const reply = await request(
        deps.api.account.session.login.post({ email, password, language }),
        'Не удалось войти',
        accountErrorMap('login'),
      )
      if (reply.ok === false) {
        state.accountRegistration = reply.verification ?? {}
        state.accountSession = { authenticated: false }
        state.error = ''
        return reply
      }
      return signedIn(reply)
    },

    async startPasswordReset(email: string) {
      const reply = await request(
        deps.api.account.password.reset.start.post({ email, language }),
        'Не удалось отправить код восстановления. Попробуйте позже',
        accountErrorMap('email'),
      )
      state.error = ''
      return reply
    },

    async confirmPasswordReset(email: string, code: string, newPassword: string) {
      const reply = await request(
        deps.api.account.password.reset.confirm.post({ email, code, newPassword }),
        'Не удалось изменить пароль. Проверьте код и попробуйте снова',
        accountErrorMap('email'),
      )
      state.error = ''
      return reply
    },

    async logoutAccountSession() {
      const reply = await request(
        deps.api.account.session.logout.post(),
        'Не удалось выйти',
        agentReplyErrorCode,
      )
      state.accountSession = reply
      state.accountRegistration = undefined
      state.coachingProgress = undefined
      state.coachingProgressError = ''
      await deps.fetchStatus().catch(() => undefined)
      return reply
    },

    clearLocalAccountState() {
      state.accountSession = { authenticated: false }
      state.accountRegistration = undefined
      state.coachingProgress = undefined
      state.coachingProgressError = ''
    },
  }
}

export type AccountActions = ReturnType<typeof createAccountActions>
