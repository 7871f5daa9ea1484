#!/usr/bin/env node
// What following the default device costs while nothing changes: a stream
// with followDefault and a plain one (the default device, not followed),
// each in a Node process of its own under strace -f, on a private sound
// server (VELORA_SOUND_SERVER picks PulseAudio or PipeWire). Prints, for
// BENCH_FOLLOW_SECONDS (default 6) of capture after the first chunk, the
// threads the process started (clone, clone3) and the connections it opened
// to the server (connect on its socket), and the same for its whole life.
//   node bench/follow-cost.js
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startPrivateServer } = require('../test/support');

const seconds = Number(process.env.BENCH_FOLLOW_SECONDS || 6);
const REPO = path.resolve(__dirname, '..');

// The child marks its window with kill(pid, 0), which strace shows.
const child = `
  const velora = require(${JSON.stringify(REPO)});
  const stream = velora.createCaptureStream({ followDefault: process.argv[1] === 'follow', handleSignals: false });
  stream.once('data', () => {
    process.kill(process.pid, 0);
    setTimeout(() => { process.kill(process.pid, 0); stream.destroy(); }, ${seconds * 1000});
  });
  stream.resume();
`;

function measure(kind, env, dir) {
  const out = path.join(dir, `strace-${kind}.txt`);
  const r = spawnSync('strace', ['-f', '-qq', '-e', 'trace=clone,clone3,connect,kill', '-o', out,
    process.execPath, '-e', child, kind], { env, encoding: 'utf8', timeout: (seconds + 30) * 1000 });
  if (r.status !== 0) throw new Error(`${kind}: ${r.stderr}`);
  const socket = env.PULSE_SERVER.replace(/^unix:/, '');
  const counts = { window: { threads: 0, connections: 0 }, life: { threads: 0, connections: 0 } };
  let marks = 0;
  for (const line of fs.readFileSync(out, 'utf8').split('\n')) {
    if (/\bkill\(\d+, 0\)/.test(line)) marks++;
    const thread = /\bclone3?\(/.test(line) && !/= -1/.test(line);
    const connection = /\bconnect\(/.test(line) && line.includes(socket);
    for (const [name, on] of [['life', true], ['window', marks === 1]]) {
      if (!on) continue;
      if (thread) counts[name].threads++;
      if (connection) counts[name].connections++;
    }
  }
  if (marks !== 2) throw new Error(`${kind}: the window's marks are missing`);
  return counts;
}

const server = startPrivateServer();
try {
  const env = { ...process.env, ...server.env };
  const kindOf = process.env.VELORA_SOUND_SERVER || 'pulseaudio';
  console.log(`${kindOf}, ${seconds} s of capture after the first chunk (whole process life in brackets):`);
  for (const kind of ['plain', 'follow']) {
    const { window, life } = measure(kind, env, server.dir);
    console.log(`  ${kind === 'follow' ? 'followDefault' : 'plain stream '}: ${window.threads} threads started ` +
      `(${life.threads}), ${window.connections} connections opened (${life.connections})`);
  }
} finally {
  server.stop();
}
