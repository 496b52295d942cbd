'use strict';

const http = require('node:http');
const { attachEvents } = require('./events.js');
const { createRoutes } = require('./routes.js');
const { bearerToken, isSecretName, judge } = require('./secrets.js');
const { initialState, mergeFields } = require('./state.js');

const CORS_METHODS = 'GET, POST, PUT, OPTIONS';
const CORS_HEADERS = 'authorization, content-type';
// Large enough for the hostile payloads the page tests push (a megabyte of Cyrillic is two), still bounded.
const MAX_BODY = 16 << 20;

function loggedHeaders(headers, auth) {
  const out = {};
  for (const [name, value] of Object.entries(headers)) {
    if (name === 'authorization') out[name] = auth;
    else if (name === 'sec-websocket-protocol') out[name] = '(see upgrade)';
    else out[name] = isSecretName(name) ? 'redacted' : value;
  }
  return out;
}

// Request bodies are logged with their secret-looking fields (passwords) replaced.
function loggedBody(value) {
  if (Array.isArray(value)) return value.map(loggedBody);
  if (typeof value !== 'object' || value === null) return value;
  const out = {};
  for (const [key, inner] of Object.entries(value)) out[key] = isSecretName(key) ? 'redacted' : loggedBody(inner);
  return out;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY) chunks.push(chunk);
    });
    req.on('end', () => resolve(size > MAX_BODY ? null : Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(null));
  });
}

function parseJson(text) {
  if (text === null || text === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function createAgentServer(config, log) {
  const state = {
    // Monotonic: readiness and uptime must not move when the wall clock is set.
    startedAt: performance.now(),
    probes: 0,
    stopped: false,
    data: initialState(),
    overrides: new Map(Object.entries(config.scenario.paths)),
  };
  for (const [part, value] of Object.entries(config.scenario.state)) {
    state.data[part] = part === 'settings' ? mergeFields(state.data.settings, value) : value;
  }
  const routes = createRoutes();
  const originAllowed = (origin) => config.allowedOrigins.includes(origin);
  let events;

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const origin = req.headers.origin;
    const auth = judge(bearerToken(req.headers.authorization), config.token);
    const text = await readBody(req);
    const body = parseJson(text);
    const record = { event: 'request', method: req.method, path: url.pathname, origin: origin ?? null, auth };
    record.headers = loggedHeaders(req.headers, auth);
    if (text) record.body = body === undefined ? '(not JSON)' : loggedBody(body);

    const cors = {};
    if (origin !== undefined && originAllowed(origin)) {
      cors['access-control-allow-origin'] = origin;
      cors.vary = 'Origin';
    }

    const route = `${req.method} ${url.pathname}`;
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
      const override = url.pathname.startsWith('/__control/') ? undefined : state.overrides.get(route);
      if (override && override.delayMs) await new Promise((resolve) => setTimeout(resolve, override.delayMs));
      if (override && override.hang) answer = { hang: true };
      else if (override && override.drop) answer = { destroy: true };
      else if (override && override.status !== undefined) answer = { status: override.status, body: override.body };
      else {
        const handler = routes.get(route);
        const ctx = {
          req,
          url,
          body,
          auth,
          authorized: config.noAuth || (auth === 'match' && config.token !== ''),
          config,
          state,
          events,
          faults: config.faults,
          stopListening: () => server.close(),
        };
        answer = handler ? handler(ctx) : { status: 404, body: { error: 'not_found' } };
      }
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
    let payload = '';
    if (typeof answer.body === 'string') payload = answer.body;
    else if (answer.body !== undefined) payload = JSON.stringify(answer.body);
    const headers = { ...cors, ...(answer.headers || {}) };
    if (payload !== '') headers['content-type'] = typeof answer.body === 'string' ? 'text/html' : 'application/json';
    headers['content-length'] = Buffer.byteLength(payload);
    res.writeHead(answer.status, headers);
    res.end(payload);
  });

  events = attachEvents(server, { config, log, originAllowed });
  return { server, state, events };
}

module.exports = { createAgentServer };
