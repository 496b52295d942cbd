'use strict';

const fs = require('node:fs');

// JSON lines, written synchronously so that a killed agent loses nothing. Callers never pass a secret: tokens
// are logged as "match", "mismatch" or "absent".
class EventLog {
  constructor(path) {
    this.fd = path ? fs.openSync(path, 'a', 0o600) : null;
  }

  write(record) {
    if (this.fd === null) return;
    const line = JSON.stringify({ time: new Date().toISOString(), pid: process.pid, ...record });
    fs.writeSync(this.fd, `${line}\n`);
  }
}

module.exports = { EventLog };
