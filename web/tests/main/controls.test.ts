// The shared controls' own behaviour: dialog focus and dismissal, tooltip timing, the switch, and the
// placement geometry of the floating boxes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, nextTick, ref } from 'vue'
import {
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogTitle,
  Switch,
  Tooltip,
  TooltipContent,
  TooltipProvider,
  TooltipTrigger,
} from '../../main/ui'
import { graceArea, insidePolygon, placeAbove, type Rect } from '../../main/ui/headless/placement'

let wrapper: VueWrapper | undefined

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const flush = async () => {
  for (let i = 0; i < 4; i++) await nextTick()
}
const $ = <T extends HTMLElement = HTMLElement>(selector: string) => document.querySelector<T>(selector)
const pointer = (type: string, target: Element, x = 0, y = 0) =>
  target.dispatchEvent(
    new PointerEvent(type, {
      bubbles: type !== 'pointerleave',
      clientX: x,
      clientY: y,
      pointerType: 'mouse',
    }),
  )
const key = (target: Element | Document, name: string, shiftKey = false) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: name, shiftKey, bubbles: true, cancelable: true }))

describe('placement above a trigger', () => {
  const viewport = { width: 1000, height: 700 }
  const size = { width: 120, height: 30 }
  const at = (x: number, y: number, width = 40, height = 36): Rect => ({ x, y, width, height })

  it.each([
    ['room above: centred, 4 px above', at(400, 300), 4, { x: 360, y: 266, side: 'top' }],
    ['a larger offset', at(400, 300), 10, { x: 360, y: 260, side: 'top' }],
    ['clipped at the left edge: shifted right', at(10, 300), 4, { x: 0, y: 266, side: 'top' }],
    ['clipped at the right edge: shifted left', at(950, 300), 4, { x: 880, y: 266, side: 'top' }],
    ['exactly enough room above', at(400, 34), 4, { x: 360, y: 0, side: 'top' }],
    ['no room above: below instead', at(400, 0, 40, 34), 4, { x: 360, y: 38, side: 'bottom' }],
    ['no room above, corner: below and shifted', at(956, 0, 44, 34), 4, { x: 880, y: 38, side: 'bottom' }],
  ])('%s', (_name, anchor, offset, expected) => {
    expect(placeAbove(anchor, size, viewport, offset)).toEqual(expected)
  })

  it('stays above when below would overflow more, and pins a box wider than the window to the left', () => {
    const low = { width: 1000, height: 60 }
    expect(placeAbove(at(400, 20, 40, 30), size, low, 4).side).toBe('top')
    expect(placeAbove(at(400, 300), { width: 1200, height: 30 }, viewport, 4).x).toBe(0)
  })

  it('the way from a trigger to its tooltip covers the gap, not the space beside the trigger', () => {
    const content = { x: 360, y: 266, width: 120, height: 30 }
    const area = graceArea({ x: 420, y: 300 }, content)
    expect(insidePolygon({ x: 420, y: 298 }, area)).toBe(true)
    expect(insidePolygon({ x: 400, y: 280 }, area)).toBe(true)
    expect(insidePolygon({ x: 500, y: 310 }, area)).toBe(false)
    expect(insidePolygon({ x: 300, y: 290 }, area)).toBe(false)
  })
})

describe('Switch', () => {
  it.each([
    [false, false, 'unchecked', [[true]]],
    [true, false, 'checked', [[false]]],
    [true, true, 'checked', undefined],
  ])('on %s, disabled %s: %s, a press reports %j', async (on, disabled, state, reports) => {
    wrapper = mount(Switch, { props: { modelValue: on, disabled, 'aria-label': 'Голос' } })
    const button = wrapper.get('button')
    expect(button.attributes()).toMatchObject({
      role: 'switch',
      'aria-checked': String(on),
      'data-state': state,
      'data-slot': 'switch',
      'aria-label': 'Голос',
    })
    expect(wrapper.get('[data-slot=switch-thumb]').attributes('data-state')).toBe(state)
    await button.trigger('click')
    expect(wrapper.emitted('update:modelValue')).toEqual(reports)
  })

  it('follows its model both ways', async () => {
    const on = ref(false)
    wrapper = mount(() =>
      h(Switch, { modelValue: on.value, 'onUpdate:modelValue': (v: boolean) => (on.value = v) }),
    )
    await wrapper.get('button').trigger('click')
    expect([on.value, wrapper.get('button').attributes('aria-checked')]).toEqual([true, 'true'])
  })
})

describe('Dialog', () => {
  function dialog(
    options: { keep?: boolean; inside?: () => ReturnType<typeof h>[]; labelledby?: string } = {},
  ) {
    const open = ref(false)
    const reports: boolean[] = []
    const Owner = defineComponent(
      () => () =>
        h('div', [
          h('button', { id: 'opener', onClick: () => (open.value = true) }, 'open'),
          h('button', { id: 'outside' }, 'outside'),
          h(
            Dialog,
            {
              open: open.value,
              'onUpdate:open': (value: boolean) => {
                reports.push(value)
                if (!options.keep) open.value = value
              },
            },
            () =>
              h(
                DialogContent,
                { id: 'box', 'aria-labelledby': options.labelledby },
                () =>
                  options.inside?.() ?? [
                    h(DialogTitle, () => 'Заголовок'),
                    h(DialogDescription, () => 'Описание'),
                    h('button', { id: 'first' }, 'first'),
                    h('button', { id: 'off', disabled: true }, 'off'),
                    h('button', { id: 'hidden', style: 'display: none' }, 'hidden'),
                    h('input', { id: 'field' }),
                  ],
              ),
          ),
        ]),
    )
    wrapper = mount(Owner, { attachTo: document.body })
    const show = async () => {
      $('#opener')!.focus()
      $('#opener')!.click()
      await flush()
    }
    return { open, reports, show }
  }

  it('opens in a layer at the end of the body, wired to its title and description', async () => {
    const { show } = dialog()
    await show()
    const box = $('#box')!
    expect(box.parentElement).toBe(document.body)
    expect(box.previousElementSibling?.getAttribute('data-slot')).toBe('dialog-overlay')
    const title = box.querySelector('[data-slot=dialog-title]')!
    const description = box.querySelector('[data-slot=dialog-description]')!
    expect([
      box.getAttribute('role'),
      box.getAttribute('aria-modal'),
      box.getAttribute('data-state'),
      box.getAttribute('aria-labelledby'),
      box.getAttribute('aria-describedby'),
    ]).toEqual(['dialog', 'true', 'open', title.id, description.id])
    expect(title.id).not.toBe('')
    expect(box.querySelector('[data-slot=dialog-close]')!.textContent).toContain('Закрыть')
  })

  it("takes the caller's aria-labelledby", async () => {
    const { show } = dialog({ labelledby: 'own-title' })
    await show()
    expect($('#box')!.getAttribute('aria-labelledby')).toBe('own-title')
  })

  it('focuses the first control, cycles Tab and Shift+Tab inside, and refocuses the opener on close', async () => {
    const { show, open } = dialog()
    await show()
    expect(document.activeElement?.id).toBe('first')
    const order: string[] = []
    for (let i = 0; i < 3; i++) {
      key(document.activeElement!, 'Tab')
      order.push(document.activeElement!.id || document.activeElement!.getAttribute('data-slot')!)
    }
    // Disabled and undisplayed controls are skipped; after the close button it wraps to the first.
    expect(order).toEqual(['field', 'dialog-close', 'first'])
    key(document.activeElement!, 'Tab', true)
    expect(document.activeElement?.getAttribute('data-slot')).toBe('dialog-close')
    $('#outside')!.focus()
    expect(document.activeElement?.getAttribute('data-slot')).toBe('dialog-close')
    open.value = false
    await flush()
    expect($('#box')).toBeNull()
    expect(document.activeElement?.id).toBe('opener')
  })

  it('with nothing to focus inside, the box itself holds the focus', async () => {
    const Bare = defineComponent(
      () => () =>
        h(Dialog, { open: true }, () =>
          h(DialogContent, { id: 'box', showCloseButton: false }, () => 'Текст'),
        ),
    )
    wrapper = mount(Bare, { attachTo: document.body })
    await flush()
    expect(document.activeElement?.id).toBe('box')
    key(document.activeElement!, 'Tab')
    expect(document.activeElement?.id).toBe('box')
  })

  it.each([
    ['Escape', () => key(document, 'Escape'), [false]],
    ['a press on the overlay', () => pointer('pointerdown', $('[data-slot=dialog-overlay]')!), [false]],
    ['a press on the page outside', () => pointer('pointerdown', document.body), [false]],
    ['a press inside the box', () => pointer('pointerdown', $('#field')!), []],
    ['the close button', () => $('[data-slot=dialog-close]')!.click(), [false]],
  ])('%s reports %j and the owner decides', async (_name, act, expected) => {
    const { show, reports } = dialog({ keep: true })
    await show()
    act()
    await flush()
    expect(reports).toEqual(expected)
    // The owner kept it open: it stays, and asks again next time.
    expect($('#box')?.getAttribute('data-state')).toBe('open')
    act()
    await flush()
    expect(reports).toEqual([...expected, ...expected])
  })

  // An exit animation like the controls' style sheet gives (which the test document does not load); the
  // test document's styles match no attribute selectors, so it runs in both states here.
  function exitAnimation() {
    const sheet = document.createElement('style')
    sheet.textContent = '.ui-dialog-content { animation-name: out; animation-duration: 150ms }'
    document.head.append(sheet)
    return () => sheet.remove()
  }

  it('a closing box stays for its exit animation, and leaves by a timer when no end event comes', async () => {
    const removeSheet = exitAnimation()
    try {
      const { show, open } = dialog()
      await show()
      vi.useFakeTimers()
      open.value = false
      await flush()
      expect($('#box')?.getAttribute('data-state')).toBe('closed')
      expect($('[data-slot=dialog-overlay]')?.getAttribute('data-state')).toBe('closed')
      vi.advanceTimersByTime(150)
      await flush()
      expect($('#box')).not.toBeNull()
      vi.advanceTimersByTime(100)
      await flush()
      expect($('#box')).toBeNull()
      expect($('[data-slot=dialog-overlay]')).toBeNull()
    } finally {
      removeSheet()
    }
  })

  it('an animation end removes the closing box without waiting for the timer', async () => {
    const removeSheet = exitAnimation()
    try {
      const { show, open } = dialog()
      await show()
      open.value = false
      await flush()
      const box = $('#box')!
      // An animation ending on a child is not the box's own.
      box.querySelector('#first')!.dispatchEvent(new Event('animationend', { bubbles: true }))
      await flush()
      expect($('#box')).not.toBeNull()
      box.dispatchEvent(new Event('animationend'))
      await flush()
      expect($('#box')).toBeNull()
    } finally {
      removeSheet()
    }
  })
})

describe('tooltips', () => {
  beforeEach(() => vi.useFakeTimers())

  function tooltips(delays: { delayDuration?: number; skipDelayDuration?: number } = {}) {
    const tip = (name: string) =>
      h(Tooltip, null, () => [
        h(TooltipTrigger, null, () => h(Button, { id: `trigger-${name}` }, () => name)),
        h(TooltipContent, { id: `content-${name}` }, () => `Подсказка ${name}`),
      ])
    wrapper = mount(
      defineComponent(() => () => h(TooltipProvider, delays, () => [tip('a'), tip('b')])),
      { attachTo: document.body },
    )
  }
  const content = (name: string) => $(`#content-${name}`)
  const trigger = (name: string) => $(`#trigger-${name}`)!
  const state = (name: string) => content(name)?.getAttribute('data-state') ?? 'absent'
  const run = async (ms: number) => {
    vi.advanceTimersByTime(ms)
    await flush()
  }
  const enter = async (name: string) => {
    pointer('pointermove', trigger(name))
    await flush()
  }
  const leave = async (name: string) => {
    // Leaving far away from the content, so the pointer is not on its way there.
    pointer('pointerleave', trigger(name), 500, 500)
    pointer('pointermove', document.body, 900, 100)
    await flush()
  }

  it('opens 700 ms after the pointer rests, not 699, and points the trigger at its content', async () => {
    tooltips()
    await enter('a')
    await run(699)
    expect(state('a')).toBe('absent')
    expect(trigger('a').hasAttribute('aria-describedby')).toBe(false)
    await run(1)
    expect(state('a')).toBe('delayed-open')
    expect(content('a')!.getAttribute('role')).toBe('tooltip')
    expect(content('a')!.closest('[data-slot=tooltip-positioner]')!.parentElement).toBe(document.body)
    expect(trigger('a').getAttribute('aria-describedby')).toBe('content-a')
    expect(trigger('a').getAttribute('data-state')).toBe('delayed-open')
  })

  it.each([
    ['at once within 300 ms of another closing', 299, 'instant-open'],
    ['with the delay again at 300 ms', 300, 'absent'],
  ])('a second tooltip opens %s', async (_name, gap, expected) => {
    tooltips()
    await enter('a')
    await run(700)
    await leave('a')
    expect(state('a')).toBe('absent')
    await run(gap)
    await enter('b')
    expect(state('b')).toBe(expected)
    await run(700)
    expect(state('b')).toBe(expected === 'absent' ? 'delayed-open' : 'instant-open')
  })

  it('moving straight from one trigger to the next swaps them without a delay', async () => {
    tooltips()
    await enter('a')
    await run(700)
    await enter('b')
    expect([state('a'), state('b')]).toEqual(['absent', 'instant-open'])
  })

  it('takes the provider timing', async () => {
    tooltips({ delayDuration: 100, skipDelayDuration: 0 })
    await enter('a')
    await run(100)
    expect(state('a')).toBe('delayed-open')
  })

  it('leaving before the delay ends cancels it', async () => {
    tooltips()
    await enter('a')
    await run(500)
    await leave('a')
    await run(500)
    expect(state('a')).toBe('absent')
  })

  it('keyboard focus opens at once and losing it closes', async () => {
    tooltips()
    trigger('a').focus()
    await flush()
    expect(state('a')).toBe('instant-open')
    trigger('a').blur()
    await flush()
    expect(state('a')).toBe('absent')
  })

  it.each([
    ['a press on the trigger', () => pointer('pointerdown', trigger('a'))],
    ['Escape', () => key(document, 'Escape')],
    ['a press elsewhere', () => pointer('pointerdown', document.body)],
  ])('%s closes it', async (_name, act) => {
    tooltips()
    await enter('a')
    await run(700)
    act()
    await flush()
    expect(state('a')).toBe('absent')
  })

  it('the focus that a press gives the trigger does not reopen it', async () => {
    tooltips()
    await enter('a')
    await run(700)
    pointer('pointerdown', trigger('a'))
    trigger('a').focus()
    await flush()
    expect(state('a')).toBe('absent')
  })

  it('stays open while the pointer crosses to the content and closes once it leaves both', async () => {
    tooltips()
    await enter('a')
    await run(700)
    // The content's own box: happy-dom lays nothing out, so place it by hand above the trigger.
    const box = content('a')!
    vi.spyOn(box, 'getBoundingClientRect').mockReturnValue(
      DOMRect.fromRect({ x: 0, y: 0, width: 100, height: 30 }),
    )
    pointer('pointerleave', trigger('a'), 50, 36)
    pointer('pointermove', document.body, 50, 33)
    await flush()
    expect(state('a')).toBe('delayed-open')
    pointer('pointerenter', box, 50, 20)
    pointer('pointermove', box, 50, 20)
    await flush()
    expect(state('a')).toBe('delayed-open')
    pointer('pointerleave', box, 300, 20)
    pointer('pointermove', document.body, 302, 22)
    await flush()
    expect(state('a')).toBe('delayed-open')
    pointer('pointermove', document.body, 300, 200)
    await flush()
    expect(state('a')).toBe('absent')
  })
})
