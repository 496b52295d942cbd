// The main window's icons: Lucide's drawings (ISC licence), rendered with the markup of lucide-vue-next's
// components but without a module, a name converter and vnode keys per icon.
import { h, type FunctionalComponent } from 'vue'

// A text is a path's drawing; other shapes give their tag and attributes.
type IconNode = ReadonlyArray<string | readonly [string, Record<string, string>]>

const SVG_DEFAULTS = {
  xmlns: 'http://www.w3.org/2000/svg',
  width: 24,
  height: 24,
  viewBox: '0 0 24 24',
  fill: 'none',
  stroke: 'currentColor',
  'stroke-width': 2,
  'stroke-linecap': 'round',
  'stroke-linejoin': 'round',
}

const labels = (attrs: object) =>
  Object.keys(attrs).some((key) => key.startsWith('aria-') || key === 'role' || key === 'title')

function icon(name: string, nodes: IconNode): FunctionalComponent {
  // The library's component-name round trip drops a dash before a digit ("volume-2" -> "volume2").
  const named = [`lucide-${name.replace(/-(?=\d)/g, '')}-icon`, `lucide-${name}`]
  return ({ size = 24, ...attrs }: { size?: number | string; class?: string }, { slots }) =>
    h(
      'svg',
      {
        ...SVG_DEFAULTS,
        ...attrs,
        width: size,
        height: size,
        class: ['lucide', attrs.class, ...named]
          .filter((item, index, list) => item?.trim() && list.indexOf(item) === index)
          .join(' ')
          .trim(),
        ...(!slots.default && !labels(attrs) && { 'aria-hidden': 'true' }),
      },
      [
        ...nodes.map((node) => (typeof node === 'string' ? h('path', { d: node }) : h(node[0], node[1]))),
        ...(slots.default ? [slots.default()] : []),
      ],
    )
}

export const ArrowLeft = icon('arrow-left', ['m12 19-7-7 7-7', 'M19 12H5'])
export const BookCheck = icon('book-check', [
  'M4 19.5v-15A2.5 2.5 0 0 1 6.5 2H19a1 1 0 0 1 1 1v18a1 1 0 0 1-1 1H6.5a1 1 0 0 1 0-5H20',
  'm9 9.5 2 2 4-4',
])
export const ChartLine = icon('chart-line', ['M3 3v16a2 2 0 0 0 2 2h16', 'm19 9-5 5-4-4-3 3'])
export const ChevronDown = icon('chevron-down', ['m6 9 6 6 6-6'])
export const CircleAlert = icon('circle-alert', [
  ['circle', { cx: '12', cy: '12', r: '10' }],
  ['line', { x1: '12', x2: '12', y1: '8', y2: '12' }],
  ['line', { x1: '12', x2: '12.01', y1: '16', y2: '16' }],
])
export const CircleCheck = icon('circle-check', [
  ['circle', { cx: '12', cy: '12', r: '10' }],
  'm9 12 2 2 4-4',
])
export const Clock = icon('clock', [['circle', { cx: '12', cy: '12', r: '10' }], 'M12 6v6l4 2'])
export const Database = icon('database', [
  ['ellipse', { cx: '12', cy: '5', rx: '9', ry: '3' }],
  'M3 5V19A9 3 0 0 0 21 19V5',
  'M3 12A9 3 0 0 0 21 12',
])
export const ExternalLink = icon('external-link', [
  'M15 3h6v6',
  'M10 14 21 3',
  'M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6',
])
export const Eye = icon('eye', [
  [
    'path',
    {
      d: 'M2.062 12.348a1 1 0 0 1 0-.696 10.75 10.75 0 0 1 19.876 0 1 1 0 0 1 0 .696 10.75 10.75 0 0 1-19.876 0',
    },
  ],
  ['circle', { cx: '12', cy: '12', r: '3' }],
])
export const KeyRound = icon('key-round', [
  [
    'path',
    {
      d: 'M2.586 17.414A2 2 0 0 0 2 18.828V21a1 1 0 0 0 1 1h3a1 1 0 0 0 1-1v-1a1 1 0 0 1 1-1h1a1 1 0 0 0 1-1v-1a1 1 0 0 1 1-1h.172a2 2 0 0 0 1.414-.586l.814-.814a6.5 6.5 0 1 0-4-4z',
    },
  ],
  ['circle', { cx: '16.5', cy: '7.5', r: '.5', fill: 'currentColor' }],
])
export const LogIn = icon('log-in', [
  'm10 17 5-5-5-5',
  'M15 12H3',
  'M15 3h4a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-4',
])
export const LogOut = icon('log-out', [
  'm16 17 5-5-5-5',
  'M21 12H9',
  'M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4',
])
export const Mail = icon('mail', [
  'm22 7-8.991 5.727a2 2 0 0 1-2.009 0L2 7',
  ['rect', { x: '2', y: '4', width: '20', height: '16', rx: '2' }],
])
export const Minus = icon('minus', ['M5 12h14'])
export const Monitor = icon('monitor', [
  ['rect', { width: '20', height: '14', x: '2', y: '3', rx: '2' }],
  ['line', { x1: '8', x2: '16', y1: '21', y2: '21' }],
  ['line', { x1: '12', x2: '12', y1: '17', y2: '21' }],
])
export const Radio = icon('radio', [
  'M16.247 7.761a6 6 0 0 1 0 8.478',
  'M19.075 4.933a10 10 0 0 1 0 14.134',
  'M4.925 19.067a10 10 0 0 1 0-14.134',
  'M7.753 16.239a6 6 0 0 1 0-8.478',
  ['circle', { cx: '12', cy: '12', r: '2' }],
])
export const RefreshCw = icon('refresh-cw', [
  'M3 12a9 9 0 0 1 9-9 9.75 9.75 0 0 1 6.74 2.74L21 8',
  'M21 3v5h-5',
  'M21 12a9 9 0 0 1-9 9 9.75 9.75 0 0 1-6.74-2.74L3 16',
  'M8 16H3v5',
])
export const ShieldCheck = icon('shield-check', [
  [
    'path',
    {
      d: 'M20 13c0 5-3.5 7.5-7.66 8.95a1 1 0 0 1-.67-.01C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 1.17 0 0 1 1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z',
    },
  ],
  'm9 12 2 2 4-4',
])
export const Target = icon('target', [
  ['circle', { cx: '12', cy: '12', r: '10' }],
  ['circle', { cx: '12', cy: '12', r: '6' }],
  ['circle', { cx: '12', cy: '12', r: '2' }],
])
export const TrendingUp = icon('trending-up', ['M16 7h6v6', 'm22 7-8.5 8.5-5-5L2 17'])
export const TriangleAlert = icon('triangle-alert', [
  'm21.73 18-8-14a2 2 0 0 0-3.48 0l-8 14A2 2 0 0 0 4 21h16a2 2 0 0 0 1.73-3',
  'M12 9v4',
  'M12 17h.01',
])
export const Unplug = icon('unplug', [
  'm19 5 3-3',
  'm2 22 3-3',
  'M6.3 20.3a2.4 2.4 0 0 0 3.4 0L12 18l-6-6-2.3 2.3a2.4 2.4 0 0 0 0 3.4Z',
  'M7.5 13.5 10 11',
  'M10.5 16.5 13 14',
  'm12 6 6 6 2.3-2.3a2.4 2.4 0 0 0 0-3.4l-2.6-2.6a2.4 2.4 0 0 0-3.4 0Z',
])
export const UserPlus = icon('user-plus', [
  'M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2',
  ['circle', { cx: '9', cy: '7', r: '4' }],
  ['line', { x1: '19', x2: '19', y1: '8', y2: '14' }],
  ['line', { x1: '22', x2: '16', y1: '11', y2: '11' }],
])
export const User = icon('user', [
  'M19 21v-2a4 4 0 0 0-4-4H9a4 4 0 0 0-4 4v2',
  ['circle', { cx: '12', cy: '7', r: '4' }],
])
export const Volume2 = icon('volume-2', [
  [
    'path',
    {
      d: 'M11 4.702a.705.705 0 0 0-1.203-.498L6.413 7.587A1.4 1.4 0 0 1 5.416 8H3a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.416a1.4 1.4 0 0 1 .997.413l3.383 3.384A.705.705 0 0 0 11 19.298z',
    },
  ],
  'M16 9a5 5 0 0 1 0 6',
  'M19.364 18.364a9 9 0 0 0 0-12.728',
])
export const X = icon('x', ['M18 6 6 18', 'm6 6 12 12'])
