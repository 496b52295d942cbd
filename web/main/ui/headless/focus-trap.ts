// Keeps the keyboard focus inside a container while it is the newest trap, and gives it back after.

const CANDIDATES = [
  'a[href]',
  'area[href]',
  'button',
  'input:not([type="hidden"])',
  'select',
  'textarea',
  'summary',
  'iframe',
  'audio[controls]',
  'video[controls]',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]',
].join(',')

function hidden(element: Element, container: Element): boolean {
  if (element.closest('[hidden], [inert]') !== null) return true
  if (getComputedStyle(element).visibility === 'hidden') return true
  for (let node: Element | null = element; node !== null; node = node.parentElement) {
    if (getComputedStyle(node).display === 'none') return true
    if (node === container) break
  }
  return false
}

/** The elements Tab reaches inside `container`, in document order. */
export function tabbables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(CANDIDATES)].filter(
    (element) =>
      element.tabIndex >= 0 && !(element as HTMLButtonElement).disabled && !hidden(element, container),
  )
}

const traps: HTMLElement[] = []

/**
 * Focuses the first tabbable element of `container` (else the container itself), makes Tab and Shift+Tab
 * cycle inside it and pulls back a focus that lands outside. The returned function ends the trap and
 * refocuses what had the focus before, if it is still in the document.
 */
export function trapFocus(container: HTMLElement): () => void {
  const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null
  let last: HTMLElement | null = null
  const top = () => traps[traps.length - 1] === container
  const focus = (element: HTMLElement) => {
    element.focus({ preventScroll: true })
    last = element
  }

  const onKeydown = (event: KeyboardEvent) => {
    if (!top() || event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return
    const list = tabbables(container)
    const active = document.activeElement
    event.preventDefault()
    if (list.length === 0) return focus(container)
    const first = list[0]!
    const final = list[list.length - 1]!
    const index = list.indexOf(active as HTMLElement)
    if (index < 0) return focus(event.shiftKey ? final : first)
    focus(event.shiftKey ? (list[index - 1] ?? final) : (list[index + 1] ?? first))
  }
  const onFocusin = (event: FocusEvent) => {
    if (!top()) return
    const target = event.target
    if (target instanceof HTMLElement && container.contains(target)) last = target
    else focus(last?.isConnected && container.contains(last) ? last : container)
  }

  traps.push(container)
  document.addEventListener('keydown', onKeydown, true)
  document.addEventListener('focusin', onFocusin, true)
  focus(tabbables(container)[0] ?? container)

  let released = false
  return () => {
    if (released) return
    released = true
    document.removeEventListener('keydown', onKeydown, true)
    document.removeEventListener('focusin', onFocusin, true)
    const index = traps.indexOf(container)
    if (index >= 0) traps.splice(index, 1)
    if (previous?.isConnected) previous.focus({ preventScroll: true })
  }
}
