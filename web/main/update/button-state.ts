import type { UpdateAction, UpdatePhase } from './controller'

export type UpdateButtonState = { shown: false } | { shown: true; enabled: boolean; label: string }

/** The control's one button, by the first row that matches. */
export function updateButtonState(phase: UpdatePhase, action: UpdateAction): UpdateButtonState {
  if (phase === 'downloading' || phase === 'waiting' || phase === 'installing') {
    return { shown: true, enabled: false, label: 'Обновляю…' }
  }
  if (action === 'relaunch') return { shown: true, enabled: true, label: 'Перезапустить' }
  if (action === 'download') return { shown: true, enabled: true, label: 'Повторить' }
  if (action === 'install') return { shown: true, enabled: true, label: 'Обновить' }
  return { shown: false }
}
