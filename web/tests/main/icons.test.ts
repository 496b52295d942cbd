import { mount } from '@vue/test-utils'
import * as lucide from 'lucide-vue-next'
import { describe, expect, it } from 'vitest'
import { h, type Component } from 'vue'
import * as icons from '../../main/ui/icons'

// Each icon must draw exactly what the library's component of the same name draws, for the ways the
// screens use them: bare, sized, with a class, and labelled or with content (no aria-hidden then).
const uses: Array<[string, Record<string, unknown>, string?]> = [
  ['bare', {}],
  ['sized', { size: 18 }],
  ['sized by text', { size: '17' }],
  ['with classes and an id', { class: 'coaching-review-chevron extra', id: 'chevron' }],
  ['with a class equal to its own', { class: 'lucide' }],
  ['labelled', { 'aria-label': 'Закрыть', role: 'img' }],
  ['titled', { title: 'Статус' }],
  ['with content', {}, 'подпись'],
]

const render = (component: Component, props: Record<string, unknown>, content?: string) =>
  mount({ render: () => h(component, props, content === undefined ? undefined : () => content) }).html()

describe('icons', () => {
  const names = Object.keys(icons)

  it('covers every icon the screens import', () => {
    expect(names.length).toBe(27)
  })

  it.each(names.flatMap((name) => uses.map(([use, props, content]) => [name, use, props, content] as const)))(
    '%s %s matches lucide-vue-next',
    (name, _use, props, content) => {
      const library = (lucide as unknown as Record<string, Component>)[name]
      expect(library).toBeDefined()
      const ours = render((icons as unknown as Record<string, Component>)[name]!, props, content)
      expect(ours).toBe(render(library!, props, content))
    },
  )
})
