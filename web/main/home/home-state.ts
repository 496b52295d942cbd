// The home screen's rules that need no component: the client state, the Dota 2 card, the account title
// and the statistics refresh with its error texts and its once-a-minute mark.
import { nameOf } from '../../shared/agent-text'
import type { AgentSettings, StratzProfile, SteamAccount } from '../../shared/agent-types'
import { failureText } from '../failure-text'

export type ClientState = 'setup' | 'live' | 'ready' | 'offline'

/** `setupNeeded`: in the desktop shell, no configuration path is known or Dota 2 must be restarted. */
export function clientState(input: {
  roleRequired: boolean
  gsiLive: boolean
  setupNeeded: boolean
  connected: boolean
}): ClientState {
  if (input.roleRequired) return 'setup'
  if (input.gsiLive) return 'live'
  if (input.setupNeeded) return 'setup'
  return input.connected ? 'ready' : 'offline'
}

export interface DotaCard {
  state: 'setup' | 'live' | 'waiting'
  title: string
  text: string
}

export function dotaCard(input: {
  restartRequired: boolean
  gsiLive: boolean
  gsiInstalled: boolean
  roleRequired: boolean
}): DotaCard {
  if (input.restartRequired) {
    return {
      state: 'setup',
      title: 'Перезапустите Dota 2',
      text: 'Подключение обновлено. После перезапуска игры тренер включится автоматически.',
    }
  }
  if (input.gsiLive)
    return { state: 'live', title: 'Тренер подключён к матчу', text: 'Подсказки уже активны.' }
  if (input.gsiInstalled && input.roleRequired) {
    return {
      state: 'waiting',
      title: 'Выбери роль перед матчем',
      text: 'После выбора роли запускай игру через Steam.',
    }
  }
  if (input.gsiInstalled) {
    return {
      state: 'waiting',
      title: 'Ожидаем начало матча',
      text: 'Тренер включится автоматически, когда начнётся матч.',
    }
  }
  return { state: 'setup', title: 'Подключи Dota 2', text: 'После установки запускай игру через Steam.' }
}

/** The linked Steam account. It is absent until one is linked, and `null` is how the agent may say so. */
export function linkedSteam(settings: AgentSettings | null | undefined): SteamAccount | undefined {
  return settings?.account?.steam ?? undefined
}

/** The statistics profile of the linked account; `null` is none, as for the account. */
export function stratzProfileOf(steam: SteamAccount | undefined): StratzProfile | undefined {
  return steam?.stratz ?? undefined
}

export function accountTitle(steam: SteamAccount | null | undefined): string {
  const persona = nameOf(steam?.personaName)?.trim() ?? ''
  if (persona !== '') return persona
  return nameOf(steam?.steamId) || 'Аккаунт'
}

const STRATZ_TEXTS: Record<string, string> = {
  stratz_token_missing: 'Статистика временно недоступна',
  steam_not_connected: 'Сначала подключи Steam',
  stratz_unavailable: 'Сервис статистики сейчас не отдал данные. Попробуйте обновить позже',
}

export const STRATZ_REFRESH_FALLBACK = 'Не удалось обновить статистику'

/** Known codes in Russian, any other code as it is; no code leaves the fallback. */
export function stratzErrorText(body: unknown): string | undefined {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) return undefined
  const code = (body as { error?: unknown }).error
  if (typeof code !== 'string' || code === '') return undefined
  return Object.hasOwn(STRATZ_TEXTS, code) ? STRATZ_TEXTS[code] : code
}

/** The error line speaks of the statistics, so the dashboard shows its update note. */
export function mentionsStatistics(text: string): boolean {
  return /stratz|статистик/i.test(text)
}

export const STRATZ_AUTO_REFRESH_MS = 60_000

export interface StratzRefreshDeps {
  /** Signed in and a Steam account linked. */
  canRefresh(): boolean
  hasProfile(): boolean
  refreshing: { value: boolean }
  refresh(force: boolean): Promise<unknown>
  showError(text: string): void
  now(): number
}

/**
 * The automatic refresh: at most once a minute unless forced; a forced one neither waits for the mark nor
 * moves it. A failure is shown only while no profile is on screen.
 */
export function createStratzRefresher(deps: StratzRefreshDeps) {
  let lastAutomaticStart = 0
  let hasStarted = false
  return async function refreshStratzIfDue(force: boolean): Promise<void> {
    if (!deps.canRefresh() || deps.refreshing.value) return
    if (!force) {
      const now = deps.now()
      if (hasStarted && now - lastAutomaticStart < STRATZ_AUTO_REFRESH_MS) return
      lastAutomaticStart = now
      hasStarted = true
    }
    deps.refreshing.value = true
    try {
      await deps.refresh(force)
    } catch (failure) {
      if (!deps.hasProfile()) deps.showError(failureText(failure))
    } finally {
      deps.refreshing.value = false
    }
  }
}

/**
 * The third trigger of the automatic refresh: a signed-in account and Steam id pair not seen before (with a
 * Steam id) refreshes at once; a signed-out state forgets the pair, so the next sign-in refreshes again.
 */
export function createAccountPairWatch(refresh: () => void) {
  let remembered = ''
  return (signedIn: boolean, accountId: string, steamId: string): void => {
    if (!signedIn) {
      remembered = ''
      return
    }
    const pair = `${accountId}:${steamId}`
    if (steamId === '' || pair === remembered) return
    remembered = pair
    refresh()
  }
}
