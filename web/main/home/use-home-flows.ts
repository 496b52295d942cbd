// The account controller and the automatic statistics refresh, joined to the main page: the page fields
// that outlive the account screen, the handlers, and the refresh's three triggers (focus and the resume
// event come through the page's hooks, the account and Steam pair is watched here).
import { ref, watch } from 'vue'
import { usePageActions } from '../account/page-actions'
import type { MainPage, MainPageHooks } from '../main-page'
import { createAccountPairWatch, createStratzRefresher, linkedSteam, stratzProfileOf } from './home-state'

export function useHomeFlows(page: MainPage, hooks: MainPageHooks) {
  const { runtime } = page
  const fields = {
    accountAuthBusy: ref(false),
    accountAuthCode: ref(''),
    accountAuthEmail: ref(''),
    accountAuthNotice: ref(''),
    accountPasswordResetSent: ref(false),
  }
  const actions = usePageActions({
    runtime,
    ...fields,
    isOverlay: false,
    isDebug: false,
    stratzRefreshing: page.stratzRefreshing,
    ...page.pageActions,
  })

  const steam = () => linkedSteam(runtime.settings)
  const refreshStratzIfDue = createStratzRefresher({
    canRefresh: () => runtime.accountSession?.authenticated === true && steam() !== undefined,
    hasProfile: () => stratzProfileOf(steam()) !== undefined,
    refreshing: page.stratzRefreshing,
    refresh: (force) => runtime.refreshStratzProfile({ force }),
    showError: (text) => {
      runtime.error = text
    },
    now: () => Date.now(),
  })
  hooks.refreshStratzIfDue = refreshStratzIfDue

  const pairChanged = createAccountPairWatch(() => void refreshStratzIfDue(false))
  watch(
    () =>
      [
        runtime.accountSession?.authenticated === true,
        runtime.accountSession?.account?.id ?? '',
        steam()?.steamId ?? '',
      ] as const,
    ([signedIn, accountId, steamId]) => pairChanged(signedIn, accountId, steamId),
    { immediate: true },
  )

  return { fields, actions, refreshStratzIfDue }
}
