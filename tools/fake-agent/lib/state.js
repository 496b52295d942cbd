'use strict';

const fs = require('node:fs');

// What the agent holds: the pages read it with GET and change it with PUT, the control API replaces it.
// Replies are never empty, and carry every field the pages read.
function initialState() {
  return {
    status: {
      gsi: { connected: false, lastPayloadAt: null },
      game: { phase: 'unknown', gameTimeSec: 0, matchId: null },
      activeAdvice: null,
      mapReactions: [],
      enemyLastSeen: [],
    },
    settings: {
      tts: { enabled: true, provider: 'windows_native', voice: 'ru-RU', rate: 0, volume: 90 },
      overlay: { enabled: true, opacity: 0.86, scale: 1, position: 'right_rail', offsetX: 24, offsetY: 24 },
      playerRole: 'mid',
      account: {
        steam: {
          steamId: '76561198000000001',
          personaName: 'Fake Player',
          stratz: {
            updatedAt: new Date(0).toISOString(),
            recentResults: ['win', 'loss', 'win'],
            recentMatchPerformance: [
              { result: 'win', imp: 12 },
              { result: 'loss', imp: -8 },
              { result: 'win', imp: 30 },
            ],
            recentMatches: 3,
            recentWinRate: 66.7,
            recentWinRateTrend: [50, 60, 66.7],
            totalWinRate: 51.2,
            seasonRank: 54,
            leaderboardRank: null,
            roleStats: [{ role: 'mid', matches: 3, wins: 2, winRate: 66.7 }],
          },
        },
      },
    },
    session: { authenticated: true, account: { id: 'fake-account', email: 'player@example.com' } },
    coaching: {
      latestMatch: {
        completedAt: new Date(0).toISOString(),
        outcome: 'win',
        heroName: 'npc_dota_hero_lina',
        playerRole: 'mid',
        learned: 'Варды до пяти минут',
        moments: [{ response: 'done', skill: 'vision', gameTimeSec: 240, title: 'Вард', action: 'Поставить вард' }],
      },
      nextFocus: {
        title: 'Следить за картой',
        ifThen: 'Если враг пропал — отойти',
        confidence: 'observation',
        matchCount: 1,
        opportunityCount: 2,
        skill: 'map_awareness',
      },
    },
  };
}

function isRecord(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// A partial record changes only the fields it names, level by level.
function mergeFields(target, patch) {
  const out = { ...target };
  for (const [key, value] of Object.entries(patch)) {
    out[key] = isRecord(value) && isRecord(target[key]) ? mergeFields(target[key], value) : value;
  }
  return out;
}

// A scenario file: { "state": { status?, settings?, session?, coaching? }, "paths": { "GET /x": override } }.
function readScenario(file) {
  if (!file) return { state: {}, paths: {} };
  const scenario = JSON.parse(fs.readFileSync(file, 'utf8'));
  return { state: scenario.state || {}, paths: scenario.paths || {} };
}

module.exports = { initialState, isRecord, mergeFields, readScenario };
