// How often each game image has failed to load, per kind and key, for the page's life: the count picks the
// candidate address, and from two on the fallback picture stands instead. A failed image is never retried.
import { reactive } from 'vue'

export type ImageKind = 'item' | 'ability' | 'hero'

export interface ImageFallbacks {
  failures(kind: ImageKind, key: string): number
  fail(kind: ImageKind, key: string): void
}

export function createImageFallbacks(): ImageFallbacks {
  // Maps, not plain objects: an agent's name such as "constructor" must stay an ordinary key.
  const counts = reactive(new Map<string, number>())
  const id = (kind: ImageKind, key: string) => `${kind}\n${key}`
  return {
    failures: (kind, key) => counts.get(id(kind, key)) ?? 0,
    fail: (kind, key) => {
      counts.set(id(kind, key), (counts.get(id(kind, key)) ?? 0) + 1)
    },
  }
}
