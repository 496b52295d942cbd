'use strict';

const { judge } = require('./secrets.js');
const { isRecord, mergeFields } = require('./state.js');

// The HTTP API by "METHOD /path". A handler gets the request context and answers { status, body }.
// Every route but the status probe's faults needs the bearer token (or the no-auth mode); Dota's posts to
// /gsi may carry the GSI token instead.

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
  const uptimeMs = performance.now() - state.startedAt;
  if (uptimeMs < faults.readyAfterMs) return { status: 503, body: { error: 'starting' } };
  if (!ctx.authorized) return unauthorized();
  return ok({ ...state.data.status, fakeAgent: { uptimeMs: Math.round(uptimeMs) } });
}

const ok = (body) => ({ status: 200, body });
const unauthorized = () => ({ status: 401, body: { error: 'unauthorized' } });
const bad = (error) => ({ status: 400, body: { error } });

function needsBody(handler) {
  return (ctx) => (isRecord(ctx.body) ? handler(ctx) : bad('invalid_body'));
}

function verification() {
  return { devCode: '123456', resendAvailableAt: new Date(Date.now() + 60000).toISOString() };
}

function setSettings(ctx, settings) {
  ctx.state.data.settings = settings;
  ctx.events.broadcast('settings', settings);
  return ok(settings);
}

function signIn(ctx, email) {
  ctx.state.data.session = { authenticated: true, account: { id: 'fake-account', email } };
  return ctx.state.data.session;
}

const pages = {
  'GET /settings': (ctx) => ok(ctx.state.data.settings),
  'PUT /settings': needsBody((ctx) => setSettings(ctx, mergeFields(ctx.state.data.settings, ctx.body))),
  'GET /account/session': (ctx) => ok(ctx.state.data.session),
  'POST /account/register': needsBody(() => ok(verification())),
  'POST /account/register/resend': needsBody(() => ok(verification())),
  'POST /account/register/confirm': needsBody((ctx) =>
    ok({ session: signIn(ctx, ctx.body.email), revokedDesktopSession: null }),
  ),
  'POST /account/session/login': needsBody((ctx) =>
    ok({ ok: true, session: signIn(ctx, ctx.body.email), revokedDesktopSession: ctx.state.data.revoked ?? null }),
  ),
  'POST /account/password/reset/start': needsBody(() => ok({ ok: true })),
  'POST /account/password/reset/confirm': needsBody(() => ok({ ok: true })),
  'POST /account/session/logout': (ctx) => {
    ctx.state.data.session = { authenticated: false, account: null };
    return ok(ctx.state.data.session);
  },
  'POST /auth/steam/start': () => ok({ authUrl: 'https://steamcommunity.com/openid/login?fake=1' }),
  'POST /account/stratz/refresh': needsBody((ctx) => {
    const steam = ctx.state.data.settings.account.steam;
    if (!steam) return bad('steam_not_connected');
    const stratz = { ...(steam.stratz || { roleStats: [] }), updatedAt: new Date().toISOString() };
    return setSettings(ctx, mergeFields(ctx.state.data.settings, { account: { steam: { stratz } } }));
  }),
  'GET /coaching/progress': (ctx) => ok(ctx.state.data.coaching),
};

// Dota names its phases DOTA_GAMERULES_STATE_<PHASE>; the status carries the phase in lower case
// ("game_in_progress", "post_game"). A post without a map (Dota in its menus) has no phase.
function dotaPhase(gameState) {
  if (typeof gameState !== 'string' || gameState === '') return 'unknown';
  return gameState.replace(/^DOTA_GAMERULES_STATE_/, '').toLowerCase();
}

// Dota's game state: the match it describes becomes the agent's status. Dota authenticates with the GSI
// token in the body's "auth" block, as the configuration file tells it to; the bearer token also does.
function postGsi(ctx) {
  const body = isRecord(ctx.body) ? ctx.body : undefined;
  const presented = body && isRecord(body.auth) ? body.auth.token : undefined;
  const fromDota =
    ctx.config.gsiToken !== '' && typeof presented === 'string' && judge(presented, ctx.config.gsiToken) === 'match';
  if (!ctx.authorized && !fromDota) return unauthorized();
  if (!body) return bad('invalid_body');
  const map = isRecord(body.map) ? body.map : {};
  const status = mergeFields(ctx.state.data.status, {
    gsi: { connected: true, lastPayloadAt: new Date().toISOString() },
    game: { phase: dotaPhase(map.game_state), gameTimeSec: map.clock_time ?? 0, matchId: map.matchid ?? null },
  });
  ctx.state.data.status = status;
  ctx.events.broadcast('status', status);
  return ok({ ok: true });
}

// The test's hand on the agent, behind the same token.
const control = {
  // Replaces parts of the state; status and settings go out to every socket.
  'POST /__control/state': needsBody((ctx) => {
    // `revoked`: the desktop session that the next sign-in reports as signed out elsewhere.
    for (const part of ['status', 'settings', 'session', 'coaching', 'revoked']) {
      if (!(part in ctx.body)) continue;
      ctx.state.data[part] = ctx.body[part];
      if (part === 'status' || part === 'settings') ctx.events.broadcast(part, ctx.body[part]);
    }
    return ok({ ok: true });
  }),
  'POST /__control/push': needsBody((ctx) => {
    if (typeof ctx.body.type !== 'string') return bad('type_required');
    const sent = ctx.events.broadcast(ctx.body.type, ctx.body.payload ?? null);
    return ok({ sent });
  }),
  // { "type", "payloads": [...], "perSecond", "durationMs" }: a burst of pushes, answered at its start.
  'POST /__control/flood': needsBody((ctx) => {
    const { type, payloads, perSecond, durationMs } = ctx.body;
    if (typeof type !== 'string' || !Array.isArray(payloads) || payloads.length === 0) return bad('type_and_payloads_required');
    if (!(perSecond > 0 && perSecond <= 10000 && durationMs > 0 && durationMs <= 4 * 3_600_000)) return bad('bad_rate');
    return ok({ planned: ctx.events.flood({ type, payloads, perSecond, durationMs }) });
  }),
  // { "METHOD /path": { status, body, delayMs, hang, drop } or null to clear }.
  'POST /__control/fail': needsBody((ctx) => {
    for (const [route, override] of Object.entries(ctx.body)) {
      if (override === null) ctx.state.overrides.delete(route);
      else ctx.state.overrides.set(route, override);
    }
    return ok({ ok: true });
  }),
  // A test page's findings; the request log keeps the body.
  'POST /__control/report': () => ok({ ok: true }),
  // { "close": true } ends every socket; { "refuse": true | false } turns new sockets away or back in.
  'POST /__control/sockets': needsBody((ctx) => {
    if (ctx.body.close) ctx.events.closeAll();
    if (typeof ctx.body.refuse === 'boolean') ctx.events.refuse(ctx.body.refuse);
    return ok({ ok: true });
  }),
};

function withAuth(handler) {
  return (ctx) => (ctx.authorized ? handler(ctx) : unauthorized());
}

function createRoutes() {
  const routes = new Map([
    ['GET /status', getStatus],
    ['POST /gsi', postGsi],
  ]);
  for (const [route, handler] of Object.entries({ ...pages, ...control })) routes.set(route, withAuth(handler));
  return routes;
}

module.exports = { createRoutes };
