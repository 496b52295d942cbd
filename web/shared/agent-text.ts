// Texts and fields from the agent as the pages take them: a field of the wrong type counts as absent, and
// a text is cut to a length that no real text reaches, so that no record can cost a frame's layout more
// than a real one (an unbreakable megabyte takes the layout seconds) or throw where it is used.

/** Advice, error and review texts: a real one is a sentence or two. */
export const TEXT_LIMIT = 1000
/** Names, ids, kinds and other one-word values. */
export const NAME_LIMIT = 200
/** Lists that a real record keeps short (hints, build items, markers). */
export const LIST_LIMIT = 100

const ELLIPSIS = '…'
// A surrogate without its partner: encodeURIComponent throws on it, and no font draws it.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g

/** The text well formed and at most `limit` code units long, cut with an ellipsis. */
export function boundText(text: string, limit: number = TEXT_LIMIT): string {
  let bounded = text
  if (text.length > limit) {
    bounded = text.slice(0, Math.max(0, limit - ELLIPSIS.length))
    // A cut between the two halves of a pair drops the first half too.
    if (/[\uD800-\uDBFF]$/.test(bounded)) bounded = bounded.slice(0, -1)
    bounded += ELLIPSIS
  }
  return bounded.replace(LONE_SURROGATE, '\uFFFD')
}

export const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)

/** A text field, bounded; anything else is absent. */
export function textOf(value: unknown, limit: number = TEXT_LIMIT): string | undefined {
  return typeof value === 'string' ? boundText(value, limit) : undefined
}

export const nameOf = (value: unknown): string | undefined => textOf(value, NAME_LIMIT)

export const numberOf = (value: unknown): number | undefined =>
  typeof value === 'number' && Number.isFinite(value) ? value : undefined

export const booleanOf = (value: unknown): boolean | undefined =>
  typeof value === 'boolean' ? value : undefined

/** An id as text: agents send ids as texts, some as numbers. */
export function idOf(value: unknown): string | undefined {
  if (typeof value === 'number' && Number.isFinite(value)) return String(value)
  return nameOf(value)
}

/** A time stamp: an ISO text, or a date that the main page's client already made of one. */
export function timeStampOf(value: unknown): string | Date | undefined {
  if (value instanceof Date) return value
  return nameOf(value)
}

/** The entries that read, at most `LIST_LIMIT`; a value that is no list is absent. */
export function listOf<T>(value: unknown, read: (entry: unknown) => T | undefined): T[] | undefined {
  if (!Array.isArray(value)) return undefined
  const list: T[] = []
  for (const entry of value) {
    if (list.length === LIST_LIMIT) break
    const item = read(entry)
    if (item !== undefined) list.push(item)
  }
  return list
}

/** Copies each field that reads into `target`; an absent one stays out of the record. */
export function assignRead<T extends object>(target: T, fields: { [K in keyof T]?: T[K] | undefined }): T {
  for (const [key, value] of Object.entries(fields)) {
    if (value !== undefined) (target as Record<string, unknown>)[key] = value
  }
  return target
}
