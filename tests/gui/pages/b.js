import { listen, report } from '/shared.js';

const ticks = [];
await listen('tick', (event) => ticks.push(event.payload));
await listen('check', () => report('check', { ticks, fromNative: window.__fromNative ?? null }));
await report('ready', { page: 'b', href: location.href });
