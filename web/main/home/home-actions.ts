// The store's actions behind the Steam link and the statistics refresh.
import type { AgentSettings } from '../../shared/agent-types'
import { rejectErrorReply, unwrapAgentReply, type AgentApi } from '../agent-api'
import { STRATZ_REFRESH_FALLBACK, stratzErrorText } from './home-state'

export interface HomeState {
  settings: AgentSettings | undefined
  error: string
}

const STEAM_FALLBACK = 'Не удалось начать авторизацию Steam'

export function createHomeActions(state: HomeState, api: AgentApi) {
  return {
    async startSteamAuth(): Promise<{ authUrl: string }> {
      const reply = await unwrapAgentReply(api.auth.steam.start.post(), STEAM_FALLBACK)
      return rejectErrorReply(reply, STEAM_FALLBACK)
    },

    /** The reply is the whole settings record; it does not touch the voice's storage key. */
    async refreshStratzProfile(options: { force?: boolean } = {}): Promise<AgentSettings> {
      const pending = api.account.stratz.refresh.post({ force: options.force ?? false })
      const reply = await unwrapAgentReply(pending, STRATZ_REFRESH_FALLBACK, stratzErrorText)
      state.settings = rejectErrorReply(reply, STRATZ_REFRESH_FALLBACK, stratzErrorText)
      state.error = ''
      return state.settings
    },
  }
}
