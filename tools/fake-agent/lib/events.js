'use strict';

const { WebSocketServer } = require('ws');
const { judge } = require('./secrets.js');

const APP_PROTOCOL = 'quellix-v1';
const AUTH_PREFIX = 'quellix-auth.';

// The /events socket: accepted only with the app protocol and the exact token in the auth protocol; the answer
// names the app protocol, never the auth entry. Pushing events comes later.
function attachEvents(server, { config, log, originAllowed }) {
  const wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols) => (protocols.has(APP_PROTOCOL) ? APP_PROTOCOL : false),
  });
  const clients = new Set();

  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const offered = (req.headers['sec-websocket-protocol'] || '')
      .split(',')
      .map((p) => p.trim())
      .filter(Boolean);
    const presented = offered.find((p) => p.startsWith(AUTH_PREFIX));
    const auth = judge(presented === undefined ? undefined : presented.slice(AUTH_PREFIX.length), config.token);
    const origin = req.headers.origin;
    const accepted =
      url.pathname === '/events' && offered.includes(APP_PROTOCOL) && auth === 'match' && config.token !== '' &&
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
    broadcast(type, payload) {
      const frame = JSON.stringify({ type, payload });
      for (const ws of clients) ws.send(frame);
    },
  };
}

module.exports = { attachEvents };
