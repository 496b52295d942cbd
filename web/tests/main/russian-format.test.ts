import { describe, expect, it } from 'vitest'
import {
  countLabel,
  decimalLabel,
  integerLabel,
  matchCountLabel,
  percentLabel,
  pluralForm,
  shortDateTimeLabel,
  signedImpLabel,
} from '../../main/format/russian'

describe('Russian numbers', () => {
  it.each([
    [1, '1 матч'],
    [2, '2 матча'],
    [5, '5 матчей'],
    [11, '11 матчей'],
    [14, '14 матчей'],
    [21, '21 матч'],
    [22, '22 матча'],
    [111, '111 матчей'],
    [0, '0 матчей'],
    [1000, '1\u00A0000 матчей'],
    [2.6, '3 матча'],
    [-4, '0 матчей'],
    [Number.NaN, '0 матчей'],
    ['7', '0 матчей'],
  ])('matchCountLabel(%s) is %s', (n, text) => {
    expect(matchCountLabel(n)).toBe(text)
  })

  it.each([
    [52.25, '52,3'],
    [52.04, '52'],
    [1000.5, '1\u00A0000,5'],
    [999.96, '1\u00A0000'],
    [1234567, '1\u00A0234\u00A0567'],
    [-2.5, '\u22122,5'],
    [0, '0'],
  ])('decimalLabel(%s) is %s', (value, text) => {
    expect(decimalLabel(value)).toBe(text)
  })

  it('rounds integers halves upward and groups only from 1 000', () => {
    expect([integerLabel(999.5), integerLabel(999.4), integerLabel(-2.5), integerLabel(-1500)]).toEqual([
      '1\u00A0000',
      '999',
      '\u22122',
      '\u22121\u00A0500',
    ])
  })

  it.each([
    [57.142857, '57,1%'],
    [130, '100%'],
    [-3, '0%'],
    [undefined, '0%'],
  ])('percentLabel(%s) is %s', (value, text) => {
    expect(percentLabel(value)).toBe(text)
  })

  it.each([
    [12.34, '+12,3 IMP'],
    [-8, '\u22128 IMP'],
    [0, '0 IMP'],
  ])('signedImpLabel(%s) is %s', (value, text) => {
    expect(signedImpLabel(value)).toBe(text)
  })

  it('picks plural forms with the 11 to 19 rule, on absolute values', () => {
    const forms = ['a', 'b', 'c'] as const
    expect([1, 3, 5, 12, 17, 101, 112, 123, -1, -22].map((n) => pluralForm(n, forms)).join('')).toBe(
      'abcccacbab',
    )
    expect(countLabel(3, ['победа', 'победы', 'побед'])).toBe('3 победы')
  })
})

describe('dates', () => {
  it.each([
    [new Date(2026, 4, 15, 21, 30), '15 мая, 21:30'],
    [new Date(2026, 0, 5, 9, 7), '5 янв., 09:07'],
    [new Date(2026, 1, 28, 0, 0), '28 февр., 00:00'],
    [new Date(2026, 8, 1, 23, 59), '1 сент., 23:59'],
    [new Date(2026, 10, 30, 12, 5), '30 нояб., 12:05'],
  ])('%s reads %s', (date, text) => {
    expect(shortDateTimeLabel(date.getTime())).toBe(text)
  })
})
