import { describe, expect, it } from 'vitest'
import type { CoachingFocus, CoachingMoment } from '../../shared/agent-types'
import {
  gameTimeLabel,
  heroDisplayName,
  matchDateLabel,
  patternCountLabel,
  reviewExamples,
  reviewFocus,
  reviewState,
} from '../../main/review/review'

const moment = (response: CoachingMoment['response'], skill: string, title: string): CoachingMoment => ({
  response,
  skill,
  title,
  gameTimeSec: 0,
  action: '',
})
const focus = (extra: Partial<CoachingFocus> = {}): CoachingFocus => ({
  title: 'Фокус',
  ifThen: 'Если — то',
  confidence: 'observation',
  matchCount: 1,
  opportunityCount: 1,
  skill: 'vision',
  ...extra,
})

describe('examples', () => {
  it.each([
    [
      'a partial of another skill when the focus has none and nothing is not done',
      [moment('done', 'farm', 'd'), moment('partial', 'farm', 'p')],
      { improvement: 'p', strength: 'd' },
    ],
    [
      'a partial of the focus wins over a not-done of another skill',
      [moment('not_done', 'farm', 'n'), moment('partial', 'vision', 'p'), moment('done', 'farm', 'd')],
      { improvement: 'p', strength: 'd' },
    ],
    [
      'the focus comes first for the strength too',
      [moment('done', 'farm', 'other'), moment('done', 'vision', 'own'), moment('not_done', 'vision', 'n')],
      { improvement: 'n', strength: 'own' },
    ],
    ['unassessable moments are never used', [moment('unassessable', 'vision', 'u')], {}],
  ])('%s', (_name, moments, expected) => {
    const picked = reviewExamples(moments, focus())
    expect({
      ...(picked.improvement ? { improvement: picked.improvement.title } : {}),
      ...(picked.strength ? { strength: picked.strength.title } : {}),
    }).toEqual(expected)
  })

  it('without a focus only the general order counts', () => {
    const picked = reviewExamples([moment('partial', 'a', 'p'), moment('not_done', 'b', 'n')], undefined)
    expect(picked.improvement?.title).toBe('n')
  })
})

describe('focus and state', () => {
  const latestMatch = { completedAt: 'x', outcome: 'win', playerRole: 'mid', learned: 'урок', moments: [] }

  it('takes the match focus, else the top-level one', () => {
    expect(
      reviewFocus({
        latestMatch: { ...latestMatch, nextFocus: focus({ title: 'match' }) },
        nextFocus: focus(),
      })?.title,
    ).toBe('match')
    expect(reviewFocus({ latestMatch, nextFocus: focus({ title: 'top' }) })?.title).toBe('top')
    expect(reviewFocus({ latestMatch })).toBeUndefined()
  })

  it.each([
    [true, '', undefined, 'loading'],
    [true, 'x', undefined, 'loading'],
    [false, 'x', undefined, 'error'],
    [true, 'x', { latestMatch }, 'ready'],
    [false, '', { nextFocus: focus() }, 'empty'],
    [false, '', undefined, 'empty'],
  ])('loading %s, error %j, progress %j: %s', (loading, error, progress, state) => {
    expect(reviewState(loading, error, progress)).toBe(state)
  })
})

describe('labels', () => {
  it.each([
    [1, 1, 'Замечено в последнем матче'],
    [0, 4, 'Замечено в последнем матче'],
    [3, 5, '3 матча · 5 похожих ситуаций'],
    [21, 1, '21 матч · 1 похожая ситуация'],
    [12, 2, '12 матчей · 2 похожие ситуации'],
    [1111, 11, '1111 матчей · 11 похожих ситуаций'],
  ])('seen in %s matches, %s situations: %s', (matchCount, opportunityCount, text) => {
    expect(patternCountLabel(focus({ matchCount, opportunityCount }))).toBe(text)
  })

  it.each([
    [754, '12:34'],
    [-30, '\u22120:30'],
    [3725, '62:05'],
    [59.9, '0:59'],
    [-0.5, '0:00'],
  ])('game time %s reads %s', (seconds, text) => {
    expect(gameTimeLabel(seconds)).toBe(text)
  })

  it.each([
    ['npc_dota_hero_queenofpain', 'Queen of Pain'],
    ['  npc_dota_hero_night_stalker ', 'Night Stalker'],
    ['zuus', 'Zeus'],
    ['npc_dota_hero_', undefined],
    ['__', undefined],
    ['dark__willow_', 'Dark Willow'],
    ['constructor', 'Constructor'],
  ])('hero %j shows as %j', (name, shown) => {
    expect(heroDisplayName(name)).toBe(shown)
  })

  it('the match date, with a fallback for a missing or invalid one', () => {
    expect(matchDateLabel('2026-05-15T18:30:00Z')).toBe('15 мая, 21:30')
    expect(matchDateLabel(undefined)).toBe('Последний завершённый матч')
    expect(matchDateLabel('later')).toBe('Последний завершённый матч')
  })
})
