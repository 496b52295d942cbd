// Numbers and dates in the Russian style, written by hand: Node, Chromium and WebKitGTK carry different ICU
// data, and `Intl` rounds negative halves away from zero and prints "-" instead of the minus sign.

const NBSP = '\u00A0'
export const MINUS = '\u2212'

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value)
}

/** A whole count: rounded, never below 0; anything that is no finite number counts as 0. */
export function countValue(value: unknown): number {
  return isFiniteNumber(value) ? Math.max(0, Math.round(value)) : 0
}

/** Clamps to `low..high`; anything that is no finite number becomes `low`. */
export function clampRange(value: unknown, low: number, high: number): number {
  return isFiniteNumber(value) ? Math.min(high, Math.max(low, value)) : low
}

function groupDigits(whole: number): string {
  const digits = String(whole)
  if (whole < 1000) return digits
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, NBSP)
}

function signed(negative: boolean, text: string): string {
  return negative ? MINUS + text : text
}

/** Rounded to one decimal (halves upward), at most one fractional digit: 52,3; 52; 1 000,5. */
export function decimalLabel(value: number): string {
  const tenths = Math.round(value * 10)
  const magnitude = Math.abs(tenths)
  const whole = Math.floor(magnitude / 10)
  const fraction = magnitude % 10
  const text = groupDigits(whole) + (fraction === 0 ? '' : `,${fraction}`)
  return signed(tenths < 0, text)
}

/** Rounded to a whole number (halves upward). */
export function integerLabel(value: number): string {
  const whole = Math.round(value)
  return signed(whole < 0, groupDigits(Math.abs(whole)))
}

export function percentLabel(value: unknown): string {
  return `${decimalLabel(clampRange(value, 0, 100))}%`
}

export function signedImpLabel(delta: number): string {
  const sign = delta > 0 ? '+' : delta < 0 ? MINUS : ''
  return `${sign}${decimalLabel(Math.abs(delta))} IMP`
}

export type PluralForms = readonly [one: string, few: string, many: string]

/** The Russian plural form of a number: 1 матч, 2 матча, 5 матчей, 11 матчей, 21 матч. */
export function pluralForm(value: number, forms: PluralForms): string {
  const hundreds = Math.abs(value) % 100
  const tens = hundreds % 10
  if (hundreds >= 11 && hundreds <= 19) return forms[2]
  if (tens === 1) return forms[0]
  if (tens >= 2 && tens <= 4) return forms[1]
  return forms[2]
}

export function countLabel(value: unknown, forms: PluralForms): string {
  const count = countValue(value)
  return `${integerLabel(count)} ${pluralForm(count, forms)}`
}

export const MATCH_FORMS: PluralForms = ['матч', 'матча', 'матчей']

export function matchCountLabel(value: unknown): string {
  return countLabel(value, MATCH_FORMS)
}

const MONTHS = [
  'янв.',
  'февр.',
  'мар.',
  'апр.',
  'мая',
  'июн.',
  'июл.',
  'авг.',
  'сент.',
  'окт.',
  'нояб.',
  'дек.',
] as const

const twoDigits = (value: number) => String(value).padStart(2, '0')

/** The local date as day, abbreviated month and time: "15 мая, 21:30", "5 янв., 09:07". */
export function shortDateTimeLabel(epochMs: number): string {
  const date = new Date(epochMs)
  const month = MONTHS[date.getMonth()] ?? ''
  return `${date.getDate()} ${month}, ${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`
}
