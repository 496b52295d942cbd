import { listen, report } from '/shared.js';

const ticks = [];
await listen('tick', (event) => ticks.push(event.payload));
await listen('check', () => report('check', { ticks, fromNative: window.__fromNative ?? null }));
await report('ready', { page: 'b', href: location.href });
// A hidden window gets no user gesture; its audio must start all the same.
const audio = new AudioContext();
await Promise.race([audio.resume().catch(() => {}), new Promise((resolve) => setTimeout(resolve, 2000))]);
await report('audio', { state: audio.state });
