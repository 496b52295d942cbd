import { invoke, listen, report, settle, sleep } from '/shared.js';

const fixture = await settle(invoke('fixture'));
await report('fixture', {
  ...fixture,
  literalMatches: fixture.resolved && fixture.value.text === 'Привет' && fixture.value.nested[1][0] === 2,
  // As the page saw them: an array keeps its order on the way back, an object's keys need not.
  keys: fixture.resolved ? Object.keys(fixture.value) : [],
});
await report('fail', await settle(invoke('fail')));
await report('unknown', await settle(invoke('no_such_command')));
await report('later', await settle(invoke('later', { value: 'Привет из потока' })));

const prototype = { frozen: Object.isFrozen(Object.prototype) };
try {
  Object.prototype.polluted = 1;
  prototype.threw = false;
} catch (error) {
  prototype.threw = true;
  prototype.typeError = error instanceof TypeError;
}
prototype.stillClean = {}.polluted === undefined;
await report('prototype', prototype);

for (let waited = 0; window.__violations.length === 0 && waited < 3000; waited += 50) await sleep(50);
await report('csp', { inlineRan: window.__inlineRan === true, violations: window.__violations });

const missing = await fetch('/missing.js');
const page = await fetch('/a.html');
await report('fetch', {
  missingStatus: missing.status,
  pageStatus: page.status,
  policy: page.headers.get('content-security-policy'),
  contentType: page.headers.get('content-type'),
});

const ticks = [];
await listen('tick', (event) => ticks.push(event.payload));
await listen('check', () => report('check', { ticks, fromNative: window.__fromNative ?? null }));
await report('ready', { page: 'a', href: location.href });

// The navigation attempts wait for the events to be checked, asked by command so they never hang on events.
await invoke('await_turn');
const targets = [
  'http://127.0.0.1:45678/',
  'quellix://evil/a.html',
  'quellix://localhost.evil/a.html',
  'about:blank',
  'data:text/html,<p>elsewhere</p>',
  'file:///etc/hostname',
];
const outcome = [];
for (const target of targets) {
  await report('navigating', target);
  location.href = target;
  await sleep(400);
  outcome.push({ target, href: location.href });
}
let opened;
try {
  opened = window.open('http://127.0.0.1:45678/') === null ? 'null' : 'a window';
} catch (error) {
  opened = 'threw ' + String(error);
}
const after = await settle(invoke('fixture'));
await report('navigation', { outcome, opened, href: location.href, answersAfter: after.resolved });
