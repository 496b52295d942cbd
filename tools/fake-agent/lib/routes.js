'use strict';

// The HTTP API by "METHOD /path". A handler gets the request context and answers
// { status, body } or { hang: true } (never answer) or { destroy: true } (drop the connection).
// The pages' API (settings, account, coaching, /gsi) joins this table.

function statusBody(state) {
  return {
    gsi: { connected: false, lastPayloadAt: null },
    game: { phase: 'unknown' },
    fakeAgent: { uptimeMs: Date.now() - state.startedAt },
  };
}

function getStatus(ctx) {
  const { state, faults } = ctx;
  state.probes += 1;
  if (faults.stopAfterProbes !== null && state.probes > faults.stopAfterProbes) {
    state.stopped = true;
    if (faults.stopMode === 'hang') return { hang: true };
    if (faults.stopMode === 'close') {
      ctx.stopListening();
      return { destroy: true };
    }
    return { status: 500, body: { error: 'fake_agent_failure' } };
  }
  if (Date.now() - state.startedAt < faults.readyAfterMs) return { status: 503, body: { error: 'starting' } };
  if (!ctx.authorized) return { status: 401, body: { error: 'unauthorized' } };
  return { status: 200, body: statusBody(state) };
}

function createRoutes() {
  return new Map([['GET /status', getStatus]]);
}

module.exports = { createRoutes };
