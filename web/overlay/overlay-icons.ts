// The overlay's line pictures on a 24-unit square, drawn in the current colour. They live in the page's own
// module: the asset table has no room for an icon module of their own.
import { h, type FunctionalComponent, type VNode } from 'vue'
import { LINE_ICON_ATTRS } from '../shared/playback'
import type { IconKey } from './advice-view'

type Shape = ['path', string] | ['circle', number, number, number]

const SHAPES: Readonly<Record<IconKey | 'ban', readonly Shape[]>> = {
  route: [
    ['circle', 6, 19, 3],
    ['circle', 18, 5, 3],
    ['path', 'M9 19h7a3.5 3.5 0 0 0 0-7H8a3.5 3.5 0 0 1 0-7h7'],
  ],
  coins: [
    ['circle', 9, 9, 6],
    ['path', 'M18.1 10.4a6 6 0 1 1-7.7 7.7'],
    ['path', 'M8 7h1.5v4'],
  ],
  'shield-alert': [
    ['path', 'M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z'],
    ['path', 'M12 8v4'],
    ['path', 'M12 16h.01'],
  ],
  swords: [
    ['path', 'M14.5 17.5 3 6V3h3l11.5 11.5'],
    ['path', 'M13 19l6-6M16 16l4 4M19 21l2-2'],
    ['path', 'M9.5 6.5 18 3h3v3l-3.5 8.5'],
    ['path', 'M5 14l4 4M7 17l-3 3M3 19l2 2'],
  ],
  eye: [
    ['path', 'M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z'],
    ['circle', 12, 12, 3],
  ],
  'eye-off': [
    ['path', 'M9.9 5.2A9.5 9.5 0 0 1 12 5c6.5 0 10 7 10 7a17 17 0 0 1-2.2 3.2'],
    ['path', 'M6.6 6.6C3.7 8.5 2 12 2 12s3.5 7 10 7a9.7 9.7 0 0 0 5.4-1.6'],
    ['path', 'M9.9 9.9a3 3 0 0 0 4.2 4.2'],
    ['path', 'M2 2l20 20'],
  ],
  'map-pin': [
    ['path', 'M20 10c0 6-8 12-8 12s-8-6-8-12a8 8 0 0 1 16 0z'],
    ['circle', 12, 10, 3],
  ],
  crosshair: [
    ['circle', 12, 12, 10],
    ['path', 'M22 12h-4M6 12H2M12 6V2M12 22v-4'],
  ],
  waves: [
    ['path', 'M2 6c2.5 0 2.5 2 5 2s2.5-2 5-2 2.5 2 5 2 2.5-2 5-2'],
    ['path', 'M2 12c2.5 0 2.5 2 5 2s2.5-2 5-2 2.5 2 5 2 2.5-2 5-2'],
    ['path', 'M2 18c2.5 0 2.5 2 5 2s2.5-2 5-2 2.5 2 5 2 2.5-2 5-2'],
  ],
  zap: [['path', 'M13 2 4 14h7l-1 8 9-12h-7z']],
  skull: [
    ['path', 'M8 20v-2.5a7.5 7.5 0 1 1 8 0V20z'],
    ['circle', 9, 12, 1.5],
    ['circle', 15, 12, 1.5],
    ['path', 'M11 20v-2M13 20v-2'],
  ],
  'bell-ring': [
    ['path', 'M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9'],
    ['path', 'M10.3 21a1.9 1.9 0 0 0 3.4 0'],
    ['path', 'M4 2.5C2.9 3.6 2.2 5 2 6.5M22 6.5c-.2-1.5-.9-2.9-2-4'],
  ],
  house: [
    ['path', 'M3 10 12 3l9 7v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z'],
    ['path', 'M9 21v-7h6v7'],
  ],
  ban: [
    ['circle', 12, 12, 10],
    ['path', 'M4.9 4.9l14.2 14.2'],
  ],
}

const draw = (shape: Shape): VNode =>
  shape[0] === 'path' ? h('path', { d: shape[1] }) : h('circle', { cx: shape[1], cy: shape[2], r: shape[3] })

/** A picture by its key; the line width comes from the style sheet's `stroke-width`. */
export const OverlayIcon: FunctionalComponent<{ name: IconKey | 'ban' }> = (props) =>
  h(
    'svg',
    {
      class: 'overlay-icon',
      ...LINE_ICON_ATTRS,
      'data-icon': props.name,
    },
    SHAPES[props.name].map(draw),
  )
OverlayIcon.props = ['name']
