// Floating layers (dialogs, tooltips) stacked in the order they opened. Escape goes to the top one only;
// a press outside closes every layer above the one it landed in, but never reaches under a modal layer.

export interface Layer {
  element(): Element | null | undefined
  modal: boolean
  onEscape(event: KeyboardEvent): void
  onOutsidePress(event: PointerEvent): void
}

const stack: Layer[] = []

function onKeydown(event: KeyboardEvent): void {
  if (event.key !== 'Escape') return
  stack[stack.length - 1]?.onEscape(event)
}

function onPointerdown(event: PointerEvent): void {
  const target = event.target instanceof Node ? event.target : null
  const layers = [...stack]
  let floor = 0
  for (let i = layers.length - 1; i >= 0; i--) {
    if (layers[i]!.modal) {
      floor = i
      break
    }
  }
  for (let i = layers.length - 1; i >= floor; i--) {
    const element = layers[i]!.element()
    if (target !== null && element?.contains(target)) break
    layers[i]!.onOutsidePress(event)
  }
}

/** Puts a layer on top; the returned function takes it off again (once). */
export function addLayer(layer: Layer): () => void {
  stack.push(layer)
  if (stack.length === 1) {
    document.addEventListener('keydown', onKeydown, true)
    document.addEventListener('pointerdown', onPointerdown, true)
  }
  let removed = false
  return () => {
    if (removed) return
    removed = true
    const index = stack.indexOf(layer)
    if (index >= 0) stack.splice(index, 1)
    if (stack.length === 0) {
      document.removeEventListener('keydown', onKeydown, true)
      document.removeEventListener('pointerdown', onPointerdown, true)
    }
  }
}
