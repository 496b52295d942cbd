'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { readScenario } = require('./state.js');

// The no-auth mode serves a page opened in a plain browser, whose fallback connection is port 3000 alone.
const NO_AUTH_PORT = 3000;

function integer(env, name, fallback) {
  const text = env[name];
  if (text === undefined || text === '') return fallback;
  const value = Number.parseInt(text, 10);
  if (!Number.isFinite(value) || String(value) !== text.trim()) {
    throw new Error(`${name} must be an integer`);
  }
  return value;
}

// Test controls. Faults are the behaviours that make the agent fail; with FAKE_AGENT_FAULTS_ONCE=1 only the
// first agent started on a data folder has them, so a restarted agent is healthy.
function readFaults(env) {
  return {
    readyAfterMs: integer(env, 'FAKE_AGENT_READY_AFTER_MS', 0),
    stopAfterProbes: integer(env, 'FAKE_AGENT_STOP_AFTER_PROBES', null),
    stopMode: env.FAKE_AGENT_STOP_MODE || 'hang',
    exitAfterMs: integer(env, 'FAKE_AGENT_EXIT_AFTER_MS', null),
    exitCode: integer(env, 'FAKE_AGENT_EXIT_CODE', 1),
  };
}

const NO_FAULTS = { readyAfterMs: 0, stopAfterProbes: null, stopMode: 'hang', exitAfterMs: null, exitCode: 1 };

function claimFaults(dataDir) {
  if (!dataDir) return true;
  try {
    fs.writeFileSync(path.join(dataDir, 'fake-agent-faulted'), `${process.pid}`, { flag: 'wx', mode: 0o600 });
    return true;
  } catch (error) {
    if (error.code === 'EEXIST') return false;
    throw error;
  }
}

function readExpectedSecrets(file) {
  if (!file) return {};
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function readConfig(env, argv = []) {
  const noAuth = argv.includes('--no-auth');
  const dataDir = env.GSI_AGENT_DATA_DIR || '';
  const faultsOnce = env.FAKE_AGENT_FAULTS_ONCE === '1';
  const faults = readFaults(env);
  const stopModes = ['hang', 'close', 'error'];
  if (!stopModes.includes(faults.stopMode)) throw new Error(`FAKE_AGENT_STOP_MODE must be one of ${stopModes}`);
  // GSI_AGENT_PORT=0 asks for a free port; the log's "listening" line tells which.
  const port = integer(env, 'GSI_AGENT_PORT', noAuth ? NO_AUTH_PORT : null);
  if (noAuth && port !== NO_AUTH_PORT) throw new Error(`--no-auth serves port ${NO_AUTH_PORT} only`);
  return {
    noAuth,
    host: env.GSI_AGENT_HOST || '127.0.0.1',
    port,
    scenario: readScenario(env.FAKE_AGENT_SCENARIO || ''),
    token: env.GSI_AGENT_LOCAL_API_TOKEN || '',
    // What Dota presents in its game-state posts, from the GSI configuration file.
    gsiToken: env.GSI_AUTH_TOKEN || '',
    dataDir,
    logPath: env.FAKE_AGENT_LOG || (dataDir ? path.join(dataDir, 'fake-agent-requests.jsonl') : ''),
    allowedOrigins: (env.FAKE_AGENT_ALLOWED_ORIGINS || 'quellix://localhost')
      .split(',')
      .map((origin) => origin.trim())
      .filter(Boolean),
    listen: env.FAKE_AGENT_LISTEN !== '0',
    grandchild: env.FAKE_AGENT_GRANDCHILD || '',
    expectedSecrets: readExpectedSecrets(env.FAKE_AGENT_EXPECT_SECRETS_FILE || ''),
    faults: !faultsOnce || claimFaults(dataDir) ? faults : NO_FAULTS,
  };
}

module.exports = { readConfig };
