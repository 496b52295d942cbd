import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import AccountAuthScreen from '../../main/account/AccountAuthScreen.vue'
import { buttonByText, mount, press, typeInto, type Mounted } from './mount'

let screen: Mounted | undefined
afterEach(() => {
  screen?.unmount()
  screen = undefined
  vi.useRealTimers()
})

async function show(props: Record<string, unknown> = {}) {
  screen = await mount(AccountAuthScreen, props)
  return screen
}

const heading = (s: Mounted) => s.find('h1').textContent

describe('AccountAuthScreen', () => {
  it('starts in login and switches between the modes by the tabs and links', async () => {
    const s = await show()
    expect(heading(s)).toBe('Вход')
    expect(s.find('.auth-tabs').getAttribute('aria-label')).toBe('Режим авторизации')
    buttonByText(s, 'Регистрация').click()
    await nextTick()
    expect(heading(s)).toBe('Регистрация')
    expect(s.find('input[placeholder="Еще раз"]')).toBeTruthy()
    buttonByText(s, 'Вход').click()
    await nextTick()
    buttonByText(s, 'Забыли пароль?').click()
    await nextTick()
    expect(heading(s)).toBe('Восстановление пароля')
    expect(s.findAll('.auth-tabs')).toHaveLength(0)
    expect(buttonByText(s, 'Отправить код').disabled).toBe(true)
    await typeInto(s.find('input[type=email]'), ' a@b.c ')
    expect(buttonByText(s, 'Отправить код').disabled).toBe(false)
  })

  it.each([
    ['login', {}],
    ['register', { mode: 'register' }],
    ['confirm', { registrationSent: true }],
    ['reset before the code', { mode: 'reset' }],
    ['reset after the code', { passwordResetSent: true }],
  ])('every control of %s is disabled while busy', async (_name, setup) => {
    const { mode, ...props } = setup as { mode?: string }
    const s = await show(props)
    if (mode === 'register') buttonByText(s, 'Регистрация').click()
    if (mode === 'reset') buttonByText(s, 'Забыли пароль?').click()
    await nextTick()
    s.props.busy = true
    await nextTick()
    const controls = s.findAll('button, input') as Array<HTMLButtonElement | HTMLInputElement>
    expect(controls.length).toBeGreaterThan(2)
    expect(controls.filter((c) => !c.disabled).map((c) => c.outerHTML)).toEqual([])
  })

  it('login sends what was typed by the button and by Enter in the password', async () => {
    const s = await show({ email: 'kept@b.c' })
    expect((s.find('input[type=email]') as HTMLInputElement).value).toBe('kept@b.c')
    await typeInto(s.find('input[type=email]'), 'a@b.c')
    await typeInto(s.find('input[type=password]'), ' pass word ')
    await press(s.find('input[type=password]'), 'Enter')
    buttonByText(s, 'Войти').click()
    expect(s.emitted('login')).toEqual([
      [{ email: 'a@b.c', password: ' pass word ' }],
      [{ email: 'a@b.c', password: ' pass word ' }],
    ])
    expect(s.find('input[type=password]').getAttribute('autocomplete')).toBe('current-password')
  })

  it('"Подтвердить" needs six characters, while Enter sends any code', async () => {
    const s = await show({ registrationSent: true, email: 'a@b.c' })
    expect(heading(s)).toBe('Подтверди email')
    const code = s.find('input[name=code]')
    expect(code.getAttribute('autocomplete')).toBe('one-time-code')
    expect((s.find('input[type=email]') as HTMLInputElement).disabled).toBe(true)
    await typeInto(code, '123')
    expect(buttonByText(s, 'Подтвердить').disabled).toBe(true)
    await press(code, 'Enter')
    expect(s.emitted('confirmRegistration')).toEqual([[{ email: 'a@b.c', code: '123' }]])
    await typeInto(code, ' 123456 ')
    expect(buttonByText(s, 'Подтвердить').disabled).toBe(false)
  })

  it('a dev code from the page fills the field and enables the confirmation at once', async () => {
    const s = await show({ registrationSent: true })
    s.props.code = '654321'
    await nextTick()
    expect((s.find('input[name=code]') as HTMLInputElement).value).toBe('654321')
    expect(buttonByText(s, 'Подтвердить').disabled).toBe(false)
  })

  it('holds the resend back with the seconds fixed at the change, then frees it 250 ms after the time', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(Date.UTC(2026, 0, 1, 12))
    const at = new Date(Date.now() + 60_400).toISOString()
    const s = await show({ registrationSent: true, resendAvailableAt: at })
    const resend = () => s.find('button[data-action=resend]') as HTMLButtonElement
    expect([resend().textContent?.trim(), resend().disabled]).toEqual(['Повтор через 61 с', true])
    await vi.advanceTimersByTimeAsync(60_600)
    expect(resend().textContent?.trim()).toBe('Повтор через 61 с')
    await vi.advanceTimersByTimeAsync(50)
    expect([resend().textContent?.trim(), resend().disabled]).toEqual(['Отправить код еще раз', false])
    resend().click()
    expect(s.emitted('resendRegistration')).toHaveLength(1)
  })

  it.each([undefined, 'not a time'])('a resend time of %j holds nothing back', async (at) => {
    const s = await show({ registrationSent: true, resendAvailableAt: at })
    expect((s.find('button[data-action=resend]') as HTMLButtonElement).disabled).toBe(false)
  })

  it('"Назад" leaves the confirmation and keeps the mode; the view stays after a local sign-out', async () => {
    const s = await show({ registrationSent: true, code: '111111' })
    buttonByText(s, 'Выйти из аккаунта').click()
    s.props.registrationSent = false
    s.props.code = ''
    await nextTick()
    expect(s.emitted('logout')).toHaveLength(1)
    expect(heading(s)).toBe('Подтверди email')
    buttonByText(s, 'Назад').click()
    await nextTick()
    expect(heading(s)).toBe('Вход')
  })

  it('after the reset code is sent the e-mail stays disabled, also when coming back from login', async () => {
    const s = await show({ email: 'a@b.c' })
    buttonByText(s, 'Забыли пароль?').click()
    s.props.passwordResetSent = true
    s.props.notice = 'Если аккаунт с такой почтой существует, код восстановления уже отправлен'
    await nextTick()
    expect(heading(s)).toBe('Новый пароль')
    expect(s.find('.auth-notice').getAttribute('role')).toBe('status')
    buttonByText(s, 'Вернуться ко входу').click()
    await nextTick()
    buttonByText(s, 'Забыли пароль?').click()
    await nextTick()
    expect((s.find('input[type=email]') as HTMLInputElement).disabled).toBe(true)
    const change = buttonByText(s, 'Изменить пароль')
    await typeInto(s.find('input[name=code]'), '123456')
    await typeInto(s.find('input[name=new-password]'), '1234567')
    expect(change.disabled).toBe(true)
    await typeInto(s.find('input[name=new-password]'), '12345678')
    expect(change.disabled).toBe(false)
    await press(s.find('input[name=new-password]'), 'Enter')
    expect(s.emitted('passwordResetConfirm')).toEqual([
      [{ email: 'a@b.c', code: '123456', newPassword: '12345678' }],
    ])
    s.props.passwordResetSent = false
    await nextTick()
    expect(heading(s)).toBe('Вход')
  })

  it('shows agent texts as text', async () => {
    const s = await show({ visibleError: '<img src=x onerror=alert(1)>' })
    expect(s.find('.auth-error').textContent).toBe('<img src=x onerror=alert(1)>')
    expect(s.findAll('.auth-error img')).toHaveLength(0)
  })
})
