// The account flows' texts: the agent's error codes in Russian, the revoked-device notice and the resend
// hold-back of the confirmation view.
import type { AgentTimeStamp, RevokedDesktopSession } from '../../shared/agent-types'
import { toEpochMs } from '../game-mode'

export type AccountErrorContext = 'login' | 'registration' | 'email'

const SEND_FAILED: Record<AccountErrorContext, string> = {
  login: 'Не удалось войти. Попробуйте позже',
  registration: 'Не удалось зарегистрироваться. Попробуйте позже',
  email: 'Не удалось отправить письмо. Попробуйте позже',
}

const CODE_TEXTS: Record<string, string> = {
  email_code_not_found: 'Сначала запроси код',
  email_code_expired: 'Код истек',
  email_code_locked: 'Слишком много попыток',
  email_code_invalid: 'Неверный код',
  email_code_resend_cooldown: 'Новый код можно запросить позже',
  password_reset_code_invalid: 'Неверный или просроченный код восстановления',
  account_already_exists: 'Аккаунт с этой почтой уже существует. Войди или восстанови пароль',
  account_already_verified: 'Аккаунт уже подтвержден',
  account_not_found: 'Аккаунт не найден',
  email_not_verified: 'Сначала подтвердите email кодом из письма',
  invalid_credentials: 'Неверная почта или пароль',
  cloud_unreachable: 'Сервис аккаунтов временно недоступен',
  cloud_not_configured: 'Сервис аккаунтов временно недоступен',
}

/** The text for a reply body's `error` code in a context; none for an unknown code or another body. */
export function accountErrorText(context: AccountErrorContext, body: unknown): string | undefined {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) return undefined
  const code = (body as { error?: unknown }).error
  if (typeof code !== 'string') return undefined
  if (code === 'email_provider_unconfigured' || code === 'email_send_failed') return SEND_FAILED[context]
  return Object.hasOwn(CODE_TEXTS, code) ? CODE_TEXTS[code] : undefined
}

export function accountErrorMap(context: AccountErrorContext): (body: unknown) => string | undefined {
  return (body) => accountErrorText(context, body)
}

/** Only a reply that reports an ended sign-in elsewhere has a notice. */
export function revokedSessionNotice(revoked: RevokedDesktopSession | null | undefined): string | undefined {
  if (revoked === undefined || revoked === null) return undefined
  const name = revoked.machineName
  return typeof name === 'string' && name !== ''
    ? `Предыдущее устройство ${name} разлогинено`
    : 'Предыдущее устройство вышло из аккаунта'
}

/** The earliest resend as epoch ms; 0 when absent or no valid date-time. */
export function resendAvailabilityMs(value: AgentTimeStamp | null | undefined): number {
  return toEpochMs(value) ?? 0
}

/** Whole seconds left at `clockMs`, or undefined when the resend is not held back. */
export function resendSecondsLeft(
  registrationSent: boolean,
  availableMs: number,
  clockMs: number,
): number | undefined {
  if (!registrationSent || !(availableMs > clockMs)) return undefined
  return Math.max(0, Math.ceil((availableMs - clockMs) / 1000))
}

/** One wake-up just after the time, so the button frees itself; none when the time has passed. */
export function resendTimerDelay(availableMs: number, nowMs: number): number | undefined {
  return availableMs > nowMs ? availableMs - nowMs + 250 : undefined
}
