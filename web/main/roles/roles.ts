// The five player roles as the role choice, the statistics and the review name them.
import type { PlayerRole } from '../../shared/agent-types'

export type CountedRole = Exclude<PlayerRole, 'unknown'>

export interface RoleOption {
  value: CountedRole
  label: string
  shortLabel: string
  /** The headline's "на …" form. */
  locative: string
}

export const ROLE_OPTIONS: readonly RoleOption[] = [
  { value: 'carry', label: 'Керри', shortLabel: 'Керри', locative: 'керри' },
  { value: 'mid', label: 'Мид', shortLabel: 'Мид', locative: 'миде' },
  { value: 'offlane', label: 'Оффлейн', shortLabel: 'Офф', locative: 'оффлейне' },
  { value: 'soft_support', label: 'Саппорт', shortLabel: 'Сапп', locative: 'саппорте' },
  { value: 'hard_support', label: 'Хард-саппорт', shortLabel: 'Хард', locative: 'хард-саппорте' },
]

export function roleOption(value: unknown): RoleOption | undefined {
  return ROLE_OPTIONS.find((option) => option.value === value)
}

export function isCountedRole(value: unknown): value is CountedRole {
  return roleOption(value) !== undefined
}

/** The caption under a role button; a value outside the five captions itself. */
export function roleShortLabel(value: string): string {
  return roleOption(value)?.shortLabel ?? value
}
