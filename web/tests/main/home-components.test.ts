import { afterEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import type { StratzProfile } from '../../shared/agent-types'
import ClientHomeScreen from '../../main/home/ClientHomeScreen.vue'
import CoachingProgressSummary from '../../main/review/CoachingProgressSummary.vue'
import { readCoachingProgress } from '../../main/review/review'
import { TEXT_LIMIT } from '../../shared/agent-text'
import { ROLE_OPTIONS } from '../../main/roles/roles'
import PlayerProgressDashboard from '../../main/statistics/PlayerProgressDashboard.vue'
import { buttonByText, mount, press, type Mounted } from './mount'

let mounted: Mounted | undefined
afterEach(() => {
  mounted?.unmount()
  mounted = undefined
})

const results = (pattern: string) =>
  [...pattern].map((c) => (c === 'w' ? 'win' : 'loss')) as Array<'win' | 'loss'>

describe('PlayerProgressDashboard', () => {
  const profile: StratzProfile = {
    recentResults: results('wwwwlll'),
    roleStats: [
      { role: 'carry', matches: 3, wins: 2, winRate: 66 },
      { role: 'hard_support', matches: 1000, wins: 500, winRate: 50 },
    ],
  }

  it.each([
    [{ loading: true, steamConnected: true, profile }, '.progress-loading-state'],
    [{ refreshing: true, steamConnected: true }, '.progress-loading-state'],
    [{ steamConnected: false, profile }, '.progress-connect-state:not(.progress-source-state)'],
    [{ steamConnected: true }, '.progress-source-state'],
    [{ steamConnected: true, profile }, '.progress-ready-state'],
  ])('%j shows %s', async (props, selector) => {
    mounted = await mount(PlayerProgressDashboard, props)
    expect(mounted.findAll('#player-progress-panel > *').map((e) => e.matches(selector))).toEqual([true])
  })

  it('tabs keep one roving stop, and the arrow, Home and End keys move selection and focus', async () => {
    mounted = await mount(PlayerProgressDashboard, { steamConnected: true, profile })
    const tabs = () => mounted!.findAll('[role=tab]')
    expect(tabs().map((t) => [t.id, t.getAttribute('tabindex'), t.getAttribute('aria-selected')])).toEqual([
      ['progress-scope-all', '0', 'true'],
      ['progress-scope-carry', '-1', 'false'],
      ['progress-scope-hard-support', '-1', 'false'],
    ])
    await press(tabs()[0]!, 'ArrowLeft')
    await nextTick()
    expect(document.activeElement?.id).toBe('progress-scope-hard-support')
    expect(mounted.find('[role=tabpanel]').getAttribute('aria-labelledby')).toBe(
      'progress-scope-hard-support',
    )
    await press(tabs()[2]!, 'ArrowRight')
    await nextTick()
    expect(document.activeElement?.id).toBe('progress-scope-all')
    await press(tabs()[0]!, 'End')
    await press(tabs()[2]!, 'Home')
    await press(tabs()[0]!, 'ArrowDown')
    await nextTick()
    expect(document.activeElement?.id).toBe('progress-scope-carry')
    expect(mounted.find('.progress-ready-state').dataset.scope).toBe('carry')
  })

  it('shows the forming headline ring, and a role tab with a thousand matches', async () => {
    mounted = await mount(PlayerProgressDashboard, { steamConnected: true, profile, hasUpdateError: true })
    expect(mounted.find('.progress-primary-ring').textContent).toContain('57,1%')
    expect(mounted.find('.progress-primary-ring').textContent).toContain('готовность среза')
    expect(mounted.find('.progress-primary-ring').dataset.tone).toBe('positive')
    expect(mounted.find('.progress-update-note').textContent).toContain('Не удалось обновить статистику.')
    expect(mounted.text()).toContain('1\u00A0000 матчей')
    mounted.find('#progress-scope-carry').click()
    await nextTick()
    expect(mounted.find('.progress-context-ring').textContent).toContain('3/5')
    expect(mounted.find('.progress-scope-caption').textContent).toBe('Керри · последние 3 матча')
  })

  it('falls back to all when the selected role disappears', async () => {
    mounted = await mount(PlayerProgressDashboard, { steamConnected: true, profile })
    mounted.find('#progress-scope-carry').click()
    await nextTick()
    mounted.props.profile = { ...profile, roleStats: [] }
    await nextTick()
    await nextTick()
    expect(mounted.find('.progress-ready-state').dataset.scope).toBe('all')
  })

  it('the refresh button only while linked, disabled while refreshing', async () => {
    mounted = await mount(PlayerProgressDashboard, { steamConnected: true, profile, refreshing: true })
    const button = mounted.find('.progress-refresh-button') as HTMLButtonElement
    expect([button.disabled, button.getAttribute('aria-label')]).toEqual([true, 'Статистика обновляется'])
    expect(mounted.find('.progress-header-status').textContent).toBe('Обновляем статистику…')
  })
})

describe('CoachingProgressSummary', () => {
  const ready = {
    latestMatch: {
      completedAt: '2026-05-15T18:30:00Z',
      outcome: 'win',
      heroName: 'npc_dota_hero_queenofpain',
      playerRole: 'mid',
      learned: 'урок',
      moments: [
        { response: 'done', skill: 'farm', gameTimeSec: 300, title: 'Добил', action: 'так держать' },
        { response: 'not_done', skill: 'farm', gameTimeSec: 754, title: 'Пропустил', action: 'смотри карту' },
      ],
    },
  }

  it.each<[string, (match: Record<string, unknown>) => void, string]>([
    ['heroName a list', (m) => (m.heroName = []), 'Победа'],
    ['outcome a number', (m) => (m.outcome = 1), 'Добил'],
    ['moments a text', (m) => (m.moments = 'x'), 'урок'],
    ['a moment of null and one with a numeric title', (m) => (m.moments = [null, { title: 5 }]), 'урок'],
    ['nextFocus a list', (m) => (m.nextFocus = ['x']), 'урок'],
  ])('a review read with %s still shows the rest of the card', async (_name, damage, kept) => {
    const match: Record<string, unknown> = structuredClone(ready.latestMatch)
    damage(match)
    mounted = await mount(CoachingProgressSummary, {
      progress: readCoachingProgress({ latestMatch: match }),
    })
    ;(mounted.find('details') as HTMLDetailsElement).open = true
    expect(mounted.find('details').dataset.state).toBe('ready')
    expect(mounted.find('.coaching-review-body').textContent).toContain(kept)
  })

  it('a review with an unbreakable megabyte shows it bounded', async () => {
    const word = 'W'.repeat(1 << 20)
    mounted = await mount(CoachingProgressSummary, {
      progress: readCoachingProgress({ latestMatch: { ...ready.latestMatch, learned: word } }),
    })
    expect(mounted.find('.coaching-review-lead h3').textContent!.length).toBe(TEXT_LIMIT)
  })

  it('reports each toggle and shows the improvement before the strength', async () => {
    mounted = await mount(CoachingProgressSummary, { progress: ready })
    const details = mounted.find('details') as HTMLDetailsElement
    expect([details.open, details.dataset.state]).toEqual([false, 'ready'])
    // The element itself reports the change, as a browser does.
    details.open = true
    await new Promise((resolve) => setTimeout(resolve, 0))
    details.open = false
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(mounted.emitted('expandedChange')).toEqual([[true], [false]])
    const examples = mounted.findAll('.coaching-review-example')
    expect(examples.map((e) => e.dataset.kind)).toEqual(['improvement', 'strength'])
    expect(examples[0]!.textContent).toContain('12:34')
    expect(mounted.find('.coaching-review-meta').textContent).toContain('Queen of Pain')
    expect(mounted.find('.coaching-review-date').textContent).toBe('15 мая, 21:30')
  })

  it('a failed reload keeps the review with the stale note; a failed first load offers a retry', async () => {
    mounted = await mount(CoachingProgressSummary, { progress: ready, error: 'x', loading: true })
    expect(mounted.find('.coaching-review-stale').textContent).toContain(
      'Показываем последние доступные данные.',
    )
    expect((buttonByText(mounted, 'Обновить') as HTMLButtonElement).disabled).toBe(true)
    mounted.props.progress = undefined
    mounted.props.loading = false
    await nextTick()
    expect(mounted.find('details').dataset.state).toBe('error')
    buttonByText(mounted, 'Повторить').click()
    expect(mounted.emitted('refresh')).toHaveLength(1)
  })
})

describe('ClientHomeScreen', () => {
  const inputs = {
    accountTitle: 'Аккаунт',
    clientState: 'ready',
    roleOptions: ROLE_OPTIONS,
    selectedRole: 'mid',
    selectedRoleLabel: 'Мид',
    steamActionLabel: 'Подключить Steam',
    steamLabel: 'Не подключен',
    gsiInstalled: true,
  }

  it('without Steam: no refresh button, and the dashboard asks to link', async () => {
    mounted = await mount(ClientHomeScreen, inputs, { tooltips: true })
    expect(mounted.find('.client-account-card').textContent).toContain('Не подключен')
    expect(mounted.findAll('.client-account-card button').map((b) => b.textContent?.trim())).toEqual([
      'Подключить Steam',
      'Выйти',
    ])
    expect(mounted.findAll('.progress-connect-state')).toHaveLength(1)
  })

  it('marks the selected role and forwards a glyph animation with its own target', async () => {
    mounted = await mount(ClientHomeScreen, { ...inputs, rolePulse: 'carry' }, { tooltips: true })
    const carry = mounted.find('[data-role=carry]')
    expect(carry.classList.contains('pressed')).toBe(true)
    expect(mounted.find('[data-role=mid]').getAttribute('aria-pressed')).toBe('true')
    const seen: boolean[] = []
    mounted.props.onRoleAnimationEnd = (_role: string, event: Event) =>
      seen.push(event.target === event.currentTarget)
    await nextTick()
    carry.querySelector('.role-glyph')!.dispatchEvent(new Event('animationend', { bubbles: true }))
    carry.dispatchEvent(new Event('animationend', { bubbles: true }))
    expect(seen).toEqual([false, true])
  })

  it('shows the required role and the waiting Dota card', async () => {
    mounted = await mount(
      ClientHomeScreen,
      { ...inputs, roleRequired: true, selectedRole: 'unknown' },
      { tooltips: true },
    )
    expect(mounted.find('.client-role-card').dataset.required).toBe('true')
    expect(mounted.find('.role-required-note').textContent).toBe('Роль нужна до запуска матча')
    expect(mounted.find('.dota-auto-connect-status').textContent).toContain('Выбери роль перед матчем')
  })
})
