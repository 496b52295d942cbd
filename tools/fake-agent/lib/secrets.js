'use strict';

const crypto = require('node:crypto');

// Digests first, so values of any length compare in constant time.
function sameSecret(presented, expected) {
  const a = crypto.createHash('sha256').update(String(presented), 'utf8').digest();
  const b = crypto.createHash('sha256').update(String(expected), 'utf8').digest();
  return crypto.timingSafeEqual(a, b);
}

// What the log says in place of a secret.
function judge(presented, expected) {
  if (presented === undefined || presented === null) return 'absent';
  if (expected === undefined || expected === null || expected === '') {
    return presented === '' && expected === '' ? 'match' : 'mismatch';
  }
  return sameSecret(presented, expected) ? 'match' : 'mismatch';
}

const SECRET_NAME = /TOKEN|SECRET|PASSWORD|PASSWD|CREDENTIAL|(^|_)KEY$/i;

function isSecretName(name) {
  return SECRET_NAME.test(name);
}

// The environment with every secret replaced by how it compares with what the test expects.
function redactEnvironment(env, expected) {
  const out = {};
  for (const name of Object.keys(env).sort()) {
    out[name] = isSecretName(name) ? judge(env[name], expected[name]) : env[name];
  }
  return out;
}

// "Bearer <token>" from an authorization header; anything else there is presented as it stands.
function bearerToken(header) {
  if (header === undefined) return undefined;
  const match = /^Bearer\s+(.+)$/i.exec(header);
  return match ? match[1] : header;
}

module.exports = { bearerToken, isSecretName, judge, redactEnvironment, sameSecret };
