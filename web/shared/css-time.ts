/** Each entry of a computed CSS time list ("0.16s, 160ms") in milliseconds; 0 for an entry that is not a time. */
export function cssTimesMs(list: string): number[] {
  return list.split(',').map((part) => {
    const value = Number.parseFloat(part)
    if (!Number.isFinite(value)) return 0
    return part.trim().endsWith('ms') ? value : value * 1000
  })
}
