'use strict';

const http = require('node:http');
const { attachEvents } = require('./events.js');
const { createRoutes } = require('./routes.js');
const { bearerToken, isSecretName, judge } = require('./secrets.js');

const CORS_METHODS = 'GET, POST, PUT, OPTIONS';
const CORS_HEADERS = 'authorization, content-type';

function loggedHeaders(headers, auth) {
  const out = {};
  for (const [name, value] of Object.entries(headers)) {
    if (name === 'authorization') out[name] = auth;
    else if (name === 'sec-websocket-protocol') out[name] = '(see upgrade)';
    else out[name] = isSecretName(name) ? 'redacted' : value;
  }
  return out;
}

function createAgentServer(config, log) {
  const state = { startedAt: Date.now(), probes: 0, stopped: false };
  const routes = createRoutes();
  const sockets = new Set();
  const originAllowed = (origin) => config.allowedOrigins.includes(origin);

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const origin = req.headers.origin;
    const auth = judge(bearerToken(req.headers.authorization), config.token);
    const record = { event: 'request', method: req.method, path: url.pathname, origin: origin ?? null, auth };
    record.headers = loggedHeaders(req.headers, auth);

    const cors = {};
    if (origin !== undefined && originAllowed(origin)) {
      cors['access-control-allow-origin'] = origin;
      cors.vary = 'Origin';
    }

    let answer;
    if (req.method === 'OPTIONS') {
      answer =
        origin !== undefined && originAllowed(origin)
          ? {
              status: 204,
              headers: {
                'access-control-allow-methods': CORS_METHODS,
                'access-control-allow-headers': CORS_HEADERS,
                'access-control-max-age': '600',
              },
            }
          : { status: 403, body: { error: 'origin_not_allowed' } };
    } else {
      const route = routes.get(`${req.method} ${url.pathname}`);
      const ctx = {
        req,
        url,
        auth,
        authorized: auth === 'match' && config.token !== '',
        config,
        state,
        faults: config.faults,
        stopListening: () => server.close(),
      };
      answer = route ? route(ctx) : { status: 404, body: { error: 'not_found' } };
    }

    if (answer.hang) {
      log.write({ ...record, status: null, hung: true });
      return;
    }
    if (answer.destroy) {
      log.write({ ...record, status: null, dropped: true });
      req.socket.destroy();
      return;
    }
    log.write({ ...record, status: answer.status });
    const body = answer.body === undefined ? '' : JSON.stringify(answer.body);
    const headers = { ...cors, ...(answer.headers || {}) };
    if (body !== '') headers['content-type'] = 'application/json';
    headers['content-length'] = Buffer.byteLength(body);
    res.writeHead(answer.status, headers);
    res.end(body);
  });

  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  const events = attachEvents(server, { config, log, originAllowed });
  return { server, state, events };
}

module.exports = { createAgentServer };
