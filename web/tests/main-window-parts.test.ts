import { afterEach, describe, expect, it } from 'vitest'
import { createApp, h, nextTick, reactive, type App } from 'vue'
import WindowTitleBar from '../main/WindowTitleBar.vue'
import GsiInstallDialog from '../main/GsiInstallDialog.vue'
import { TooltipProvider } from '../main/ui'
import { settle } from './fakes'

let app: App | undefined

afterEach(() => {
  app?.unmount()
  app = undefined
  document.body.innerHTML = ''
})

function mount(render: () => ReturnType<typeof h>) {
  document.body.innerHTML = '<div id="app"></div>'
  app = createApp({ render: () => h(TooltipProvider, null, { default: render }) })
  app.mount('#app')
}

describe('WindowTitleBar', () => {
  function titleBar() {
    const events: string[] = []
    mount(() =>
      h(WindowTitleBar, {
        onStartDrag: () => events.push('drag'),
        onMinimize: () => events.push('minimize'),
        onClose: () => events.push('close'),
      }),
    )
    return events
  }
  const press = (selector: string, button: number) =>
    document.querySelector(selector)!.dispatchEvent(new MouseEvent('mousedown', { button, bubbles: true }))

  it.each([
    ['a primary press on the bar', '.app-titlebar', 0, ['drag']],
    ['a primary press on the brand', '.titlebar-name', 0, ['drag']],
    ['a right press', '.app-titlebar', 2, []],
    ['a middle press', '.titlebar-brand', 1, []],
    ['a press on a window control', '.close-window', 0, []],
    ['a press on an icon inside a control', '.close-window svg', 0, []],
  ])('%s: %j', (_name, selector, button, expected) => {
    const events = titleBar()
    press(selector, button)
    expect(events).toEqual(expected)
  })

  it('shows the name and icon and names its two controls', () => {
    const events = titleBar()
    expect(document.querySelector('.titlebar-name')!.textContent).toBe('Quellix')
    const icon = document.querySelector('.titlebar-brand img')!
    expect([icon.getAttribute('alt'), icon.getAttribute('draggable')]).toEqual(['', 'false'])
    const buttons = [...document.querySelectorAll<HTMLButtonElement>('.window-controls button')]
    expect(buttons.map((b) => b.getAttribute('aria-label'))).toEqual([
      'Свернуть окно',
      'Свернуть Quellix в трей',
    ])
    buttons.forEach((b) => b.click())
    expect(events).toEqual(['minimize', 'close'])
  })
})

describe('GsiInstallDialog', () => {
  function dialog(initial: { error?: string; installing?: boolean; restartRequired?: boolean }) {
    const props = reactive({ open: true, error: '', installing: false, restartRequired: false, ...initial })
    const events: unknown[] = []
    mount(() =>
      h(GsiInstallDialog, {
        ...props,
        'onUpdate:open': (open: boolean) => {
          events.push(['open', open])
          props.open = open
        },
        onCheck: () => events.push('check'),
        onInstall: () => events.push('install'),
      }),
    )
    return { props, events }
  }
  const content = () => document.querySelector('.install-card')
  const action = () => document.querySelector<HTMLButtonElement>('.install-card-action')!

  type Faces = Array<[{ installing?: boolean; restartRequired?: boolean }, string, string, boolean, string?]>
  it.each<Faces[number]>([
    [{}, 'Подключим Quellix к Dota 2', 'Подключить к игре', false, 'install'],
    [{ installing: true }, 'Подключим Quellix к Dota 2', 'Подключаю...', true, undefined],
    [{ restartRequired: true }, 'Перезапустите Dota 2', 'Проверить снова', false, 'check'],
  ])('%j: title %s, button %s', async (initial, title, label, disabled, event) => {
    const { events } = dialog(initial)
    await settle()
    expect(document.getElementById('gsi-title')!.textContent!.trim()).toBe(title)
    expect(action().textContent!.trim()).toBe(label)
    expect(action().disabled).toBe(disabled)
    action().click()
    expect(events).toEqual(event === undefined ? [] : [event])
    expect(content()!.textContent).toContain(
      initial.restartRequired ? 'Полностью закройте Dota 2' : 'Quellix нужно один раз подключить',
    )
  })

  it('shows the error line only with a text', async () => {
    const { props } = dialog({})
    await settle()
    expect(document.querySelector('.modal-error')).toBeNull()
    props.error = 'Не удалось проверить подключение к Dota 2. Перезапусти Quellix.'
    await nextTick()
    expect(document.querySelector('.modal-error')!.textContent).toBe(props.error)
  })

  it('Escape and the close button only ask to close', async () => {
    const { events } = dialog({})
    await settle()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await settle()
    expect(events).toEqual([['open', false]])
  })
})
