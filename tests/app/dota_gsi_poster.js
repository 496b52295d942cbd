#!/usr/bin/env node
// Plays Dota 2's Game State Integration: reads the address and the token from a GSI configuration file, as
// Dota does at its start, and posts a game state there every INTERVAL_MS, in the phase that PHASE_FILE names
// at that moment ("game_in_progress", "post_game", ...), optionally followed by the match id; "menus" posts
// no map at all, as Dota does outside a match. Each post's answer goes to standard output as
// "<phase> <HTTP status>". Ends on SIGTERM.
// Usage: dota_gsi_poster.js CONFIG_FILE PHASE_FILE INTERVAL_MS
'use strict';

const fs = require('node:fs');
const http = require('node:http');

const [configFile, phaseFile, intervalText] = process.argv.slice(2);
const interval = Number.parseInt(intervalText, 10);
if (!configFile || !phaseFile || !(interval > 0)) {
  console.error('usage: dota_gsi_poster.js CONFIG_FILE PHASE_FILE INTERVAL_MS');
  process.exit(2);
}

// `"key" "value"` lines of the file; the first of each key.
function quotedValue(text, key) {
  for (const line of text.split('\n')) {
    const match = /^\s*"([^"]*)"\s+"([^"]*)"/.exec(line);
    if (match && match[1].toLowerCase() === key) return match[2];
  }
  return undefined;
}

const config = fs.readFileSync(configFile, 'utf8');
const uri = quotedValue(config, 'uri');
const token = quotedValue(config, 'token');
if (!uri || !token) {
  console.error(`${configFile} names no address or no token`);
  process.exit(1);
}

let clock = 0;
function post() {
  const [phase, matchId = '8000000001'] = fs.readFileSync(phaseFile, 'utf8').trim().split(/\s+/);
  clock += interval / 1000;
  const map = {
    name: 'start',
    matchid: matchId,
    game_time: Math.round(clock),
    clock_time: Math.round(clock),
    game_state: `DOTA_GAMERULES_STATE_${phase.toUpperCase()}`,
  };
  const body = JSON.stringify({
    provider: { name: 'Dota 2', appid: 570, version: 47, timestamp: Math.floor(Date.now() / 1000) },
    ...(phase === 'menus' ? {} : { map }),
    auth: { token },
  });
  const request = http.request(
    uri,
    { method: 'POST', headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } },
    (response) => {
      response.resume();
      response.on('end', () => console.log(`${phase} ${response.statusCode}`));
    },
  );
  request.on('error', (error) => console.log(`${phase} error ${error.code || error.message}`));
  request.end(body);
}

post();
setInterval(post, interval);
process.on('SIGTERM', () => process.exit(0));
