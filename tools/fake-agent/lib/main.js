'use strict';

const { spawn } = require('node:child_process');
const { readConfig } = require('./config.js');
const { EventLog } = require('./log.js');
const { redactEnvironment } = require('./secrets.js');
const { createAgentServer } = require('./server.js');

function startGrandchild(mode, log) {
  const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)'], {
    stdio: 'ignore',
    detached: mode === 'detached',
  });
  log.write({ event: 'grandchild', child: child.pid, detached: mode === 'detached' });
}

function main(env) {
  const config = readConfig(env, process.argv.slice(2));
  const log = new EventLog(config.logPath);
  log.write({
    event: 'start',
    ppid: process.ppid,
    argv: process.argv.slice(2),
    cwd: process.cwd(),
    env: redactEnvironment(env, config.expectedSecrets),
    faults: config.faults,
  });
  process.on('SIGTERM', () => process.exit(0));

  if (config.grandchild) startGrandchild(config.grandchild, log);
  if (config.faults.exitAfterMs !== null) {
    setTimeout(() => {
      log.write({ event: 'exit', code: config.faults.exitCode });
      process.exit(config.faults.exitCode);
    }, config.faults.exitAfterMs);
  }
  if (!config.listen) {
    // An agent that runs but never binds its port.
    setInterval(() => {}, 1 << 30);
    return;
  }
  if (config.port === null) {
    log.write({ event: 'error', message: 'GSI_AGENT_PORT is not set' });
    process.exit(2);
  }
  const { server } = createAgentServer(config, log);
  server.on('error', (error) => {
    log.write({ event: 'error', message: error.message });
    process.exit(3);
  });
  server.listen({ host: config.host, port: config.port }, () => {
    log.write({ event: 'listening', host: config.host, port: server.address().port });
  });
}

module.exports = { main };
