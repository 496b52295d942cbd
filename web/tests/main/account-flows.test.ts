import { afterEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import type { AgentApi, AgentReply } from '../../main/agent-api'
import { createAccountActions, type AccountState } from '../../main/account/account-actions'
import {
  accountErrorText,
  resendAvailabilityMs,
  resendSecondsLeft,
  resendTimerDelay,
  revokedSessionNotice,
  type AccountErrorContext,
} from '../../main/account/account-texts'
import { usePageActions, type PageActionsRuntime } from '../../main/account/page-actions'

const contexts: AccountErrorContext[] = ['login', 'registration', 'email']

describe('accountErrorText', () => {
  const sameInEveryContext: Array<[string, string]> = [
    ['email_code_not_found', 'Сначала запроси код'],
    ['email_code_expired', 'Код истек'],
    ['email_code_locked', 'Слишком много попыток'],
    ['email_code_invalid', 'Неверный код'],
    ['email_code_resend_cooldown', 'Новый код можно запросить позже'],
    ['password_reset_code_invalid', 'Неверный или просроченный код восстановления'],
    ['account_already_exists', 'Аккаунт с этой почтой уже существует. Войди или восстанови пароль'],
    ['account_already_verified', 'Аккаунт уже подтвержден'],
    ['account_not_found', 'Аккаунт не найден'],
    ['email_not_verified', 'Сначала подтвердите email кодом из письма'],
    ['invalid_credentials', 'Неверная почта или пароль'],
    ['cloud_unreachable', 'Сервис аккаунтов временно недоступен'],
    ['cloud_not_configured', 'Сервис аккаунтов временно недоступен'],
  ]

  it.each(contexts.flatMap((context) => sameInEveryContext.map(([code, text]) => [context, code, text])))(
    'in %s, %s reads %s',
    (context, code, text) => {
      expect(accountErrorText(context as AccountErrorContext, { error: code })).toBe(text)
    },
  )

  it.each([
    ['login', 'Не удалось войти. Попробуйте позже'],
    ['registration', 'Не удалось зарегистрироваться. Попробуйте позже'],
    ['email', 'Не удалось отправить письмо. Попробуйте позже'],
  ])('the mail failures depend on the context: %s', (context, text) => {
    for (const code of ['email_provider_unconfigured', 'email_send_failed']) {
      expect(accountErrorText(context as AccountErrorContext, { error: code })).toBe(text)
    }
  })

  it.each([
    ['an unknown code', { error: 'no_such_code' }],
    ['an inherited name', { error: 'toString' }],
    ['an array body', [{ error: 'invalid_credentials' }]],
    ['a non-text error', { error: { code: 'invalid_credentials' } }],
    ['no body', null],
    ['a text body', 'invalid_credentials'],
  ])('%s gives no text', (_name, body) => {
    expect(accountErrorText('login', body)).toBeUndefined()
  })
})

describe('revoked-device notice', () => {
  it.each([
    [{ machineName: 'DESKTOP-7' }, 'Предыдущее устройство DESKTOP-7 разлогинено'],
    [{ machineName: '' }, 'Предыдущее устройство вышло из аккаунта'],
    [{}, 'Предыдущее устройство вышло из аккаунта'],
    [null, undefined],
    [undefined, undefined],
  ])('%j gives %j', (revoked, text) => {
    expect(revokedSessionNotice(revoked)).toBe(text)
  })
})

describe('resend hold-back', () => {
  const now = Date.UTC(2026, 0, 1, 12)

  it('60.4 s ahead shows 61 and keeps it until the time; the timer wakes 250 ms after it', () => {
    const at = resendAvailabilityMs(new Date(now + 60_400).toISOString())
    expect(resendSecondsLeft(true, at, now)).toBe(61)
    expect(resendTimerDelay(at, now)).toBe(60_650)
    expect(resendSecondsLeft(true, at, now + 60_650)).toBeUndefined()
    expect(resendSecondsLeft(false, at, now)).toBeUndefined()
  })

  it.each([undefined, 'soon', ''])('an absent or unparsable time (%j) holds nothing back', (value) => {
    expect(resendAvailabilityMs(value)).toBe(0)
    expect(resendSecondsLeft(true, resendAvailabilityMs(value), now)).toBeUndefined()
    expect(resendTimerDelay(0, now)).toBeUndefined()
  })

  it('takes a date value as the same instant as its text', () => {
    expect(resendAvailabilityMs(new Date(now))).toBe(resendAvailabilityMs(new Date(now).toISOString()))
  })
})

// --- the store's account actions against a table of replies ---

type Table = Record<string, AgentReply<unknown> | (() => AgentReply<unknown>)>

function fakeApi(table: Table) {
  const calls: Array<{ route: string; body: unknown }> = []
  const node = (segments: string[]): unknown =>
    new Proxy(
      {},
      {
        get(_t, key: string) {
          if (['get', 'post', 'put'].includes(key)) {
            return async (body?: unknown) => {
              const route = `${key.toUpperCase()} /${segments.join('/')}`
              calls.push({ route, body })
              const answer = table[route]
              if (!answer)
                return { data: null, error: { status: 503, value: new TypeError('Failed to fetch') } }
              return typeof answer === 'function' ? answer() : answer
            }
          }
          return node([...segments, key])
        },
      },
    )
  return { api: node([]) as AgentApi, calls }
}

function accountStore(table: Table) {
  const { api, calls } = fakeApi(table)
  const state: AccountState = {
    accountSession: undefined,
    accountRegistration: undefined,
    coachingProgress: undefined,
    coachingProgressError: '',
    error: 'old',
  }
  const fetchInitial = vi.fn(async () => {
    throw new Error('agent down')
  })
  const fetchStatus = vi.fn(async () => undefined)
  const actions = createAccountActions(state, { api, fetchInitial, fetchStatus })
  return { state, actions, calls, fetchInitial, fetchStatus }
}

const ok = (data: unknown): AgentReply<unknown> => ({ data })
const refused = (status: number, value: unknown): AgentReply<unknown> => ({
  data: null,
  error: { status, value },
})

describe('store account actions', () => {
  it('a login answered ok false takes the verification, also beside an error text', async () => {
    const store = accountStore({
      'POST /account/session/login': ok({
        ok: false,
        error: 'email_not_verified',
        verification: { devCode: '123456' },
      }),
    })
    const reply = await store.actions.loginAccountSession('a@b.c', 'password1')
    expect(reply.ok).toBe(false)
    expect(store.state).toMatchObject({
      accountRegistration: { devCode: '123456' },
      accountSession: { authenticated: false },
      error: '',
    })
    expect(store.calls[0]).toEqual({
      route: 'POST /account/session/login',
      body: { email: 'a@b.c', password: 'password1', language: 'ru' },
    })
  })

  it('a sign-in stores the session, drops the pending confirmation and survives a failed reload', async () => {
    const store = accountStore({
      'POST /account/register/confirm': ok({ session: { authenticated: true, account: { id: 'u1' } } }),
    })
    store.state.accountRegistration = { devCode: '1' }
    await store.actions.confirmAccountRegistration('a@b.c', '123456')
    expect(store.state).toMatchObject({
      accountSession: { authenticated: true, account: { id: 'u1' } },
      error: '',
    })
    expect(store.state.accountRegistration).toBeUndefined()
    expect(store.fetchInitial).toHaveBeenCalledOnce()
  })

  it.each([
    [
      'a code of the table in its context',
      refused(400, { error: 'email_send_failed' }),
      'Не удалось зарегистрироваться. Попробуйте позже',
    ],
    ['an unknown code', refused(400, { error: 'weird' }), 'Не удалось зарегистрироваться'],
    ['a body without JSON', refused(502, 'Bad gateway'), 'Не удалось зарегистрироваться'],
    ['an unreachable agent', undefined, 'Не удалось зарегистрироваться'],
    [
      'a 2xx reply with an error text',
      ok({ error: 'account_already_exists' }),
      'Аккаунт с этой почтой уже существует. Войди или восстанови пароль',
    ],
    ['an empty reply', ok(null), 'Не удалось зарегистрироваться'],
  ])('a registration failure by %s', async (_name, answer, text) => {
    const store = accountStore(answer ? { 'POST /account/register': answer } : {})
    await expect(store.actions.registerAccount('a@b.c', 'password1')).rejects.toThrow(text)
    expect(store.state.accountRegistration).toBeUndefined()
    expect(store.state.error).toBe('old')
  })

  it('a sign-out failure shows the agent code as it is', async () => {
    const store = accountStore({
      'POST /account/session/logout': refused(502, { error: 'cloud_unreachable' }),
    })
    store.state.accountSession = { authenticated: true }
    await expect(store.actions.logoutAccountSession()).rejects.toThrow(/^cloud_unreachable$/)
    expect(store.state.accountSession).toEqual({ authenticated: true })
  })

  it('a sign-out takes the reply and clears the review', async () => {
    const store = accountStore({
      'POST /account/session/logout': ok({ authenticated: false, account: null }),
    })
    store.state.coachingProgress = { nextFocus: null }
    store.state.coachingProgressError = 'x'
    await store.actions.logoutAccountSession()
    expect(store.state).toMatchObject({ accountSession: { authenticated: false }, coachingProgressError: '' })
    expect(store.state.coachingProgress).toBeUndefined()
    expect(store.fetchStatus).toHaveBeenCalledOnce()
  })
})

// --- page actions ---

function pageActions(table: Table, signedIn = false) {
  const store = accountStore(table)
  const runtime = {
    ...store.actions,
    get accountSession() {
      return store.state.accountSession
    },
    get error() {
      return store.state.error
    },
    set error(text: string) {
      store.state.error = text
    },
    startSteamAuth: vi.fn(async () => ({ authUrl: 'https://steam.example/login' })),
    refreshStratzProfile: vi.fn(async () => {
      throw new Error('Сначала подключи Steam')
    }),
  } satisfies PageActionsRuntime
  if (signedIn) store.state.accountSession = { authenticated: true, account: { id: 'u1' } }
  const fields = {
    accountAuthBusy: ref(false),
    accountAuthCode: ref('old code'),
    accountAuthEmail: ref(''),
    accountAuthNotice: ref('old notice'),
    accountPasswordResetSent: ref(false),
    stratzRefreshing: ref(false),
  }
  const setupAuthenticatedDesktopRuntime = vi.fn(async () => undefined)
  const syncOverlayWindowPresence = vi.fn(async () => undefined)
  const handlers = usePageActions({
    runtime,
    ...fields,
    isOverlay: false,
    isDebug: false,
    setupAuthenticatedDesktopRuntime,
    syncOverlayWindowPresence,
  })
  return { ...store, runtime, fields, handlers, setupAuthenticatedDesktopRuntime, syncOverlayWindowPresence }
}

describe('page actions refuse bad input before any request', () => {
  const seven = 'abcdef\u{1F600}'.slice(0, 7)
  it.each([
    ['register', { email: '  ', password: 'password1', passwordConfirm: 'x' }, 'Укажи email'],
    [
      'register',
      { email: 'a@b.c', password: '\u{1F600}\u{1F600}\u{1F600}', passwordConfirm: 'x' },
      'Пароль должен быть не короче 8 символов',
    ],
    [
      'register',
      { email: 'a@b.c', password: seven, passwordConfirm: 'other' },
      'Пароль должен быть не короче 8 символов',
    ],
    [
      'register',
      { email: 'a@b.c', password: 'password1', passwordConfirm: 'password2' },
      'Пароли не совпадают',
    ],
    ['confirm', { email: 'a@b.c', code: '  ' }, 'Укажи email и код'],
    ['login', { email: 'a@b.c', password: '' }, 'Укажи email и пароль'],
    ['login', { email: ' ', password: 'x' }, 'Укажи email и пароль'],
    ['resend', ' ', 'Укажи email'],
    ['resetStart', '', 'Укажи email'],
    ['resetConfirm', { email: 'a@b.c', code: '', newPassword: 'password1' }, 'Укажи email и код из письма'],
    [
      'resetConfirm',
      { email: 'a@b.c', code: '123456', newPassword: 'short' },
      'Пароль должен быть не короче 8 символов',
    ],
  ])('%s %j: %s', async (which, input, text) => {
    const page = pageActions({})
    const h = page.handlers
    const run: Record<string, () => Promise<void>> = {
      register: () => h.handleAccountRegister(input as never),
      confirm: () => h.handleAccountRegistrationConfirm(input as never),
      login: () => h.handleAccountLogin(input as never),
      resend: () => h.handleAccountRegistrationResend(input as never),
      resetStart: () => h.handlePasswordResetStart(input as never),
      resetConfirm: () => h.handlePasswordResetConfirm(input as never),
    }
    await run[which]!()
    expect(page.state.error).toBe(text)
    expect(page.calls).toEqual([])
    expect(page.fields.accountAuthBusy.value).toBe(false)
  })

  it('four emoji are eight UTF-16 units and pass the length check', async () => {
    const page = pageActions({ 'POST /account/register': ok({}) })
    const password = '\u{1F600}'.repeat(4)
    await page.handlers.handleAccountRegister({ email: 'a@b.c', password, passwordConfirm: password })
    expect(page.calls).toHaveLength(1)
  })
})

describe('page actions', () => {
  it('registration sends the trimmed e-mail, remembers it and takes the dev code', async () => {
    const page = pageActions({ 'POST /account/register': ok({ devCode: '654321' }) })
    const pending = page.handlers.handleAccountRegister({
      email: ' a@b.c ',
      password: 'password1',
      passwordConfirm: 'password1',
    })
    expect(page.fields.accountAuthBusy.value).toBe(true)
    await pending
    expect(page.calls[0]!.body).toEqual({ email: 'a@b.c', password: 'password1', language: 'ru' })
    expect(page.fields.accountAuthEmail.value).toBe('a@b.c')
    expect(page.fields.accountAuthCode.value).toBe('654321')
    expect(page.fields.accountAuthBusy.value).toBe(false)
    expect(page.state.error).toBe('')
  })

  it('login answered ok false fills the code and does nothing else', async () => {
    const page = pageActions({
      'POST /account/session/login': ok({ ok: false, verification: { devCode: '111222' } }),
    })
    await page.handlers.handleAccountLogin({ email: 'a@b.c', password: 'x' })
    expect(page.fields.accountAuthCode.value).toBe('111222')
    expect(page.setupAuthenticatedDesktopRuntime).not.toHaveBeenCalled()
  })

  it('a sign-in leaves the revoked notice as the page error; a failure keeps the inputs and frees busy', async () => {
    const page = pageActions({
      'POST /account/session/login': ok({
        ok: true,
        session: { authenticated: true },
        revokedDesktopSession: { machineName: 'PC' },
      }),
    })
    await page.handlers.handleAccountLogin({ email: 'a@b.c', password: 'x' })
    expect(page.state.error).toBe('Предыдущее устройство PC разлогинено')
    expect(page.fields.accountAuthCode.value).toBe('')

    const failing = pageActions({
      'POST /account/session/login': refused(401, { error: 'invalid_credentials' }),
    })
    await failing.handlers.handleAccountLogin({ email: 'a@b.c', password: 'secret-password' })
    expect(failing.state.error).toBe('Неверная почта или пароль')
    expect(failing.fields.accountAuthBusy.value).toBe(false)
    expect(JSON.stringify(failing.state)).not.toContain('secret-password')
  })

  it('the password reset in two steps', async () => {
    const page = pageActions({
      'POST /account/password/reset/start': ok({ ok: true }),
      'POST /account/password/reset/confirm': ok({ ok: true }),
    })
    await page.handlers.handlePasswordResetStart(' a@b.c ')
    expect(page.fields.accountPasswordResetSent.value).toBe(true)
    expect(page.fields.accountAuthNotice.value).toBe(
      'Если аккаунт с такой почтой существует, код восстановления уже отправлен',
    )
    await page.handlers.handlePasswordResetConfirm({
      email: 'a@b.c',
      code: ' 123456 ',
      newPassword: 'password1',
    })
    expect(page.calls[1]!.body).toEqual({ email: 'a@b.c', code: '123456', newPassword: 'password1' })
    expect(page.fields.accountPasswordResetSent.value).toBe(false)
    expect(page.fields.accountAuthNotice.value).toBe('Пароль изменён. Теперь можно войти')
  })

  it('sign-out while not signed in sends nothing and drops the pending confirmation', async () => {
    const page = pageActions({})
    page.state.accountRegistration = { devCode: '1' }
    page.fields.accountAuthEmail.value = 'a@b.c'
    await page.handlers.handleAccountLogout()
    expect(page.calls).toEqual([])
    expect(page.state.accountRegistration).toBeUndefined()
    expect(page.state.accountSession).toEqual({ authenticated: false })
    expect([page.fields.accountAuthCode.value, page.fields.accountAuthEmail.value, page.state.error]).toEqual(
      ['', '', ''],
    )
    expect(page.fields.accountAuthBusy.value).toBe(false)
  })

  it('a sign-out failure shows "cloud_unreachable"', async () => {
    const page = pageActions(
      { 'POST /account/session/logout': refused(502, { error: 'cloud_unreachable' }) },
      true,
    )
    await page.handlers.handleAccountLogout()
    expect(page.state.error).toBe('cloud_unreachable')
    expect(page.fields.accountAuthBusy.value).toBe(false)
  })

  it('the Steam link opens the address from the agent, and a refresh failure reaches the page error', async () => {
    const open = vi.fn()
    vi.stubGlobal('open', open)
    const page = pageActions({})
    await page.handlers.handleSteamAuth()
    expect(open).toHaveBeenCalledWith('https://steam.example/login', '_blank', 'noopener,noreferrer')
    await page.handlers.handleRefreshStratz()
    expect(page.runtime.refreshStratzProfile).toHaveBeenCalledWith({ force: true })
    expect(page.state.error).toBe('Сначала подключи Steam')
    expect(page.fields.stratzRefreshing.value).toBe(false)
  })
})

afterEach(() => vi.unstubAllGlobals())
