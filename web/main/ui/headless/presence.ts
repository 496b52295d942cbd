import { nextTick, onScopeDispose, ref, watch, type Ref } from 'vue'
import { cssTimesMs } from '../../../shared/css-time'

/** The longest exit animation running on `element` in milliseconds, 0 when none runs. */
function animationTime(element: Element): number {
  const style = getComputedStyle(element)
  if (!style.animationName || style.animationName === 'none') return 0
  const durations = cssTimesMs(style.animationDuration || '0s')
  const delays = cssTimesMs(style.animationDelay || '0s')
  return Math.max(0, ...durations.map((duration, i) => duration + (delays[i] ?? delays[0] ?? 0)))
}

/**
 * Whether a closing element is still in the document: it stays while its exit animation (started by its
 * closed state) plays, and goes at once when there is none. A timer past the animation's length removes it
 * even when no end event comes, so an invisible box never keeps catching presses.
 */
export function usePresence(present: () => boolean, element: () => Element | null | undefined): Ref<boolean> {
  const mounted = ref(present())
  let cancel: (() => void) | undefined
  watch(present, async (now) => {
    cancel?.()
    cancel = undefined
    if (now) {
      mounted.value = true
      return
    }
    // The closed state has to reach the element before its exit animation can be read.
    await nextTick()
    if (present()) return
    const el = element()
    const time = el ? animationTime(el) : 0
    if (!el || time <= 0) {
      mounted.value = false
      return
    }
    const done = (event?: Event) => {
      if (event && event.target !== el) return
      cancel?.()
      cancel = undefined
      mounted.value = false
    }
    const timer = setTimeout(done, time + 50)
    el.addEventListener('animationend', done)
    el.addEventListener('animationcancel', done)
    cancel = () => {
      clearTimeout(timer)
      el.removeEventListener('animationend', done)
      el.removeEventListener('animationcancel', done)
    }
  })
  onScopeDispose(() => cancel?.())
  return mounted
}
