// Mounts one component into the test document, with reactive properties and a record of its events.
import { createApp, h, nextTick, reactive, type Component } from 'vue'
import { TooltipProvider } from '../../main/ui'

export interface Mounted {
  root: HTMLElement
  props: Record<string, unknown>
  events: Array<[string, unknown[]]>
  emitted(name: string): unknown[][]
  find(selector: string): HTMLElement
  findAll(selector: string): HTMLElement[]
  text(): string
  unmount(): void
}

/** Screens with tooltips need the page's one provider around them, as `App` gives it. */
export async function mount(
  component: Component,
  initial: Record<string, unknown> = {},
  options: { tooltips?: boolean } = {},
): Promise<Mounted> {
  const root = document.createElement('div')
  document.body.append(root)
  const props = reactive({ ...initial })
  const events: Array<[string, unknown[]]> = []
  // Every `onX` listener records its event; Vue calls it with the emitted arguments.
  const listeners = new Proxy(
    {},
    {
      get:
        (_target, key: string) =>
        (...args: unknown[]) =>
          events.push([key, args]),
    },
  ) as Record<string, (...args: unknown[]) => void>
  const app = createApp({
    render: () => {
      const bound: Record<string, unknown> = { ...props }
      for (const name of eventNames(component)) {
        const key = `on${name[0]!.toUpperCase()}${name.slice(1)}`
        // A listener the test gives itself runs instead of the recorder.
        if (!(key in props)) bound[key] = listeners[name]
      }
      return options.tooltips ? h(TooltipProvider, () => h(component, bound)) : h(component, bound)
    },
  })
  app.mount(root)
  await nextTick()
  return {
    root,
    props,
    events,
    emitted: (name) => events.filter(([event]) => event === name).map(([, args]) => args),
    find(selector) {
      const found = root.querySelector<HTMLElement>(selector)
      if (!found) throw new Error(`nothing matches ${selector}`)
      return found
    },
    findAll: (selector) => [...root.querySelectorAll<HTMLElement>(selector)],
    text: () => root.textContent ?? '',
    unmount() {
      app.unmount()
      root.remove()
    },
  }
}

function eventNames(component: Component): string[] {
  const emits = (component as { emits?: string[] | Record<string, unknown> }).emits
  if (Array.isArray(emits)) return emits
  return emits ? Object.keys(emits) : []
}

export function buttonByText(mounted: Mounted, text: string): HTMLButtonElement {
  const button = mounted.findAll('button').find((b) => b.textContent?.trim() === text)
  if (!button) throw new Error(`no button "${text}" in: ${mounted.text()}`)
  return button as HTMLButtonElement
}

export async function typeInto(input: HTMLElement, value: string): Promise<void> {
  ;(input as HTMLInputElement).value = value
  input.dispatchEvent(new Event('input', { bubbles: true }))
  await nextTick()
}

export async function press(element: HTMLElement, key: string): Promise<void> {
  element.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
  await nextTick()
}
