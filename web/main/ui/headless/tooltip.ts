// Tooltip timing and state: a group (the provider) shares the open delay and its skip, each tooltip keeps
// its own open state, timers and the pointer's way between its trigger and its content.
import { computed, inject, onScopeDispose, provide, ref, watch, type InjectionKey, type Ref } from 'vue'
import { addLayer } from './layers'
import { graceArea, insidePolygon, type Point } from './placement'

export interface TooltipGroup {
  delay(): number
  /** True until a tooltip of the group opens, and again `skipDelay` ms after the last one closed. */
  readonly openDelayed: Ref<boolean>
  opened(close: () => void): void
  closed(close: () => void): void
}

export function createTooltipGroup(delay: () => number, skipDelay: () => number): TooltipGroup {
  const openDelayed = ref(true)
  let skipTimer: ReturnType<typeof setTimeout> | undefined
  let current: (() => void) | undefined
  return {
    delay,
    openDelayed,
    opened(close) {
      // One tooltip of a group at a time; the one it replaces closes first.
      if (current !== undefined && current !== close) current()
      current = close
      clearTimeout(skipTimer)
      openDelayed.value = false
    },
    closed(close) {
      if (current === close) current = undefined
      clearTimeout(skipTimer)
      skipTimer = setTimeout(() => (openDelayed.value = true), skipDelay())
    },
  }
}

const groupKey: InjectionKey<TooltipGroup> = Symbol('tooltip-group')
let looseGroup: TooltipGroup | undefined

export function provideTooltipGroup(group: TooltipGroup): void {
  provide(groupKey, group)
}

export type TooltipState = 'closed' | 'delayed-open' | 'instant-open'

export interface TooltipRoot {
  open: Readonly<Ref<boolean>>
  state: Readonly<Ref<TooltipState>>
  contentId: Ref<string | undefined>
  trigger: Ref<HTMLElement | null>
  content: Ref<HTMLElement | null>
  close(): void
  triggerEnter(): void
  triggerLeave(event: PointerEvent): void
  triggerFocus(): void
  triggerPressed(): void
  contentEnter(): void
  contentLeave(event: PointerEvent): void
}

const rootKey: InjectionKey<TooltipRoot> = Symbol('tooltip')

export function useTooltip(): TooltipRoot {
  const root = inject(rootKey)
  if (root === undefined) throw new Error('a tooltip part is used outside Tooltip')
  return root
}

export function provideTooltip(open: Ref<boolean>): TooltipRoot {
  const group = inject(
    groupKey,
    () =>
      (looseGroup ??= createTooltipGroup(
        () => 700,
        () => 300,
      )),
    true,
  )
  const delayed = ref(false)
  const contentId = ref<string>()
  const trigger = ref<HTMLElement | null>(null)
  const content = ref<HTMLElement | null>(null)
  let openTimer: ReturnType<typeof setTimeout> | undefined
  let pointerDown = false
  let endTransit: (() => void) | undefined

  const show = (afterDelay: boolean) => {
    clearTimeout(openTimer)
    delayed.value = afterDelay
    open.value = true
  }
  const close = () => {
    clearTimeout(openTimer)
    endTransit?.()
    open.value = false
  }

  // The pointer left one part for the other: keep the tooltip while it stays on its way there.
  const transit = (exit: Point, target: HTMLElement | null, from: HTMLElement | null) => {
    endTransit?.()
    if (target === null) return close()
    const area = graceArea(exit, target.getBoundingClientRect())
    const onMove = (event: PointerEvent) => {
      const node = event.target instanceof Node ? event.target : null
      if (node !== null && (target.contains(node) || from?.contains(node))) return endTransit?.()
      if (!insidePolygon({ x: event.clientX, y: event.clientY }, area)) close()
    }
    document.addEventListener('pointermove', onMove)
    endTransit = () => {
      document.removeEventListener('pointermove', onMove)
      endTransit = undefined
    }
  }

  const onPointerup = () => (pointerDown = false)
  let removeLayer: (() => void) | undefined
  const onScroll = (event: Event) => {
    if (event.target instanceof Node && trigger.value !== null && event.target.contains(trigger.value))
      close()
  }
  watch(
    open,
    (now) => {
      if (now) {
        group.opened(close)
        removeLayer = addLayer({
          element: () => content.value,
          modal: false,
          onEscape: close,
          onOutsidePress: close,
        })
        window.addEventListener('scroll', onScroll, true)
      } else {
        clearTimeout(openTimer)
        endTransit?.()
        group.closed(close)
        removeLayer?.()
        window.removeEventListener('scroll', onScroll, true)
      }
    },
    { immediate: true },
  )
  onScopeDispose(() => {
    clearTimeout(openTimer)
    endTransit?.()
    removeLayer?.()
    window.removeEventListener('scroll', onScroll, true)
    document.removeEventListener('pointerup', onPointerup)
    if (open.value) group.closed(close)
  })

  const root: TooltipRoot = {
    open,
    state: computed(() => (open.value ? (delayed.value ? 'delayed-open' : 'instant-open') : 'closed')),
    contentId,
    trigger,
    content,
    close,
    triggerEnter() {
      endTransit?.()
      if (open.value) return
      if (!group.openDelayed.value) return show(false)
      clearTimeout(openTimer)
      openTimer = setTimeout(() => show(true), group.delay())
    },
    triggerLeave(event) {
      clearTimeout(openTimer)
      if (open.value) transit({ x: event.clientX, y: event.clientY }, content.value, trigger.value)
    },
    triggerFocus() {
      // A press focuses the trigger too; only a focus of its own (the keyboard) opens the tooltip.
      if (!pointerDown) show(false)
    },
    triggerPressed() {
      pointerDown = true
      document.addEventListener('pointerup', onPointerup, { once: true })
      close()
    },
    contentEnter() {
      endTransit?.()
    },
    contentLeave(event) {
      if (open.value) transit({ x: event.clientX, y: event.clientY }, trigger.value, content.value)
    },
  }
  provide(rootKey, root)
  return root
}
