'use strict';

const { WebSocketServer } = require('ws');
const { judge } = require('./secrets.js');

const APP_PROTOCOL = 'quellix-v1';
const AUTH_PREFIX = 'quellix-auth.';

// The /events socket: accepted only with the app protocol and the exact token in the auth protocol (in the
// no-auth mode, the app protocol alone); the answer names the app protocol, never the auth entry.
function attachEvents(server, { config, log, originAllowed }) {
  const wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols) => (protocols.has(APP_PROTOCOL) ? APP_PROTOCOL : false),
  });
  const clients = new Set();
  let refusing = false;

  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const offered = (req.headers['sec-websocket-protocol'] || '')
      .split(',')
      .map((p) => p.trim())
      .filter(Boolean);
    const presented = offered.find((p) => p.startsWith(AUTH_PREFIX));
    const auth = judge(presented === undefined ? undefined : presented.slice(AUTH_PREFIX.length), config.token);
    const origin = req.headers.origin;
    const authorized = config.noAuth || (auth === 'match' && config.token !== '');
    const accepted =
      !refusing &&
      url.pathname === '/events' &&
      offered.includes(APP_PROTOCOL) &&
      authorized &&
      (origin === undefined || originAllowed(origin));
    log.write({
      event: 'upgrade',
      path: url.pathname,
      origin: origin ?? null,
      protocols: offered.map((p) => (p.startsWith(AUTH_PREFIX) ? `${AUTH_PREFIX}${auth}` : p)),
      auth,
      accepted,
    });
    if (!accepted) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      clients.add(ws);
      ws.on('close', () => clients.delete(ws));
      ws.on('error', () => clients.delete(ws));
    });
  });

  return {
    // Sends one event to every socket; answers how many got it.
    broadcast(type, payload) {
      const frame = JSON.stringify({ type, payload });
      for (const ws of clients) ws.send(frame);
      log.write({ event: 'frame', type, payload, sockets: clients.size });
      return clients.size;
    },
    // A burst: `payloads` in turn, `perSecond` a second for `durationMs`; a payload with an `id` gets the
    // push's number after it, so each push is new advice. One log line at the start and one at the end.
    flood({ type, payloads, perSecond, durationMs }) {
      const total = Math.floor((durationMs * perSecond) / 1000);
      const started = Date.now();
      let sent = 0;
      log.write({ event: 'flood-started', type, perSecond, durationMs, sockets: clients.size });
      const timer = setInterval(() => {
        const due = Math.min(total, Math.floor(((Date.now() - started) * perSecond) / 1000));
        for (; sent < due; sent += 1) {
          const base = payloads[sent % payloads.length];
          const payload = base !== null && typeof base === 'object' && 'id' in base ? { ...base, id: `${base.id}-${sent}` } : base;
          const frame = JSON.stringify({ type, payload });
          for (const ws of clients) ws.send(frame);
        }
        if (sent >= total) {
          clearInterval(timer);
          log.write({ event: 'flood-ended', type, sent });
        }
      }, 10);
      return total;
    },
    closeAll() {
      for (const ws of clients) ws.close(1001, 'closed by the test');
      log.write({ event: 'sockets-closed', sockets: clients.size });
    },
    refuse(on) {
      refusing = on;
    },
  };
}

module.exports = { attachEvents };
