'use strict';
// Streams of one application, on private servers (PulseAudio, or PipeWire's
// pulse server with VELORA_SOUND_SERVER=pipewire): players of their own
// tagged patterns, on one sink and on two; each stream holds every frame of
// its application, in order, and nothing of the others. Also a process that
// starts playing later, as two children at once; a move to another sink;
// everything but one process; a process that plays nothing; a stream that
// waits for its application's name; wrong pids and names; the command line.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, run, packagePath, testPackage, needsServer, startPrivateServer, soundServerScript, tmpdir,
  readWav } = require('../support');

const RATE = 48000;
// PipeWire plays a new stream's first quantum before the monitor of it is
// linked: a stream that starts while the capture runs is heard from its
// second (1024 frames here). PulseAudio's monitor is there in time when the
// capture hears of the stream before the sink renders its first fragment:
// on an idle machine always, under the sanitizers once in a while not.
const LATE_START = process.env.VELORA_SOUND_SERVER === 'pipewire' ? 1024 : 480;
// A hole's size is known to within a fragment: 10 ms, or PipeWire's quantum.
const FRAGMENT = process.env.VELORA_SOUND_SERVER === 'pipewire' ? 1024 : RATE / 100;

async function scenario(name) {
  const server = startPrivateServer();
  try {
    const { reports: [r], code, stderr } = await runScenario('stream/application.js', [testPackage, name],
      { env: { ...server.env, SOUND_SCRIPT: soundServerScript }, timeoutMs: 30000 });
    assert.strictEqual(code, 0, stderr);
    return r;
  } finally {
    server.stop();
  }
}

// One run's channels as { tag: frames } with no frame out of order.
function only(run, ...perChannel) {
  const ends = JSON.stringify(run.map((c) => c.ends));
  assert.deepStrictEqual(run.map((c) => c.breaks), perChannel.map(() => ({})), `frames out of order; ends ${ends}`);
  assert.deepStrictEqual(run.map((c) => c.tags), perChannel, `ends ${ends}`);
}

test('two players on one sink and one on another: each stream holds every frame of its own and nothing else, ' +
  'by pid (from its start) and by name (from where it plays), s16 and f32; each ends when its player does', needsServer, async () => {
  const r = await scenario('three');
  const tags = [1, 2, 3, 2];
  r.streams.forEach((s, i) => {
    // The stream by name starts once its player plays: from where it was.
    const [from] = s.tally[0][0].ends[tags[i]];
    assert.ok(i === 3 || from <= LATE_START, `stream ${i} begins at frame ${from}`);
    const all = { [tags[i]]: 2 * RATE - from };
    only(s.tally[0], all, all);
    assert.strictEqual(s.drops.length, 0);
    assert.deepStrictEqual(s.error && s.error.code, 'ERR_VELORA_APP_ENDED');
    assert.strictEqual(s.error.application, s.format.application.pid);
    assert.match(s.error.message, new RegExp(`^velora: the application \\(pid ${s.format.application.pid}\\) ended$`));
  });
  assert.deepStrictEqual(r.streams.slice(0, 3).map((s) => s.format.application.pid), r.pids);
  assert.deepStrictEqual(r.streams.map((s) => [s.format.sampleFormat, s.format.rateSource, s.format.device]),
    [['s16', 'default', null], ['s16', 'default', null], ['s16', 'default', null], ['f32', 'default', null]]);
  assert.strictEqual(r.streams[3].format.application.name, 'player2');
});

test('a process that starts playing after the stream, from two children at once, is mixed whole', needsServer,
  async () => {
    const { stream } = await scenario('tree');
    const from = stream.tally[0].map((c, i) => c.ends[i + 1][0]);
    assert.ok(from.every((f) => f <= LATE_START), `begins at ${from}`);
    only(stream.tally[0], { 1: 1.5 * RATE - from[0] }, { 2: 1.5 * RATE - from[1] });
    assert.strictEqual(stream.drops.length, 0);
    assert.strictEqual(stream.error.code, 'ERR_VELORA_APP_ENDED');
  });

test('a player moved to another sink leaves one hole, told as a drop in its place to within a fragment',
  needsServer, async (t) => {
    const { stream } = await scenario('move');
    const [left] = stream.tally[0];
    assert.deepStrictEqual(Object.keys(left.tags), ['1']);
    // Captured from where it played when the stream began, to its end.
    const [from, to] = left.ends[1];
    assert.strictEqual(to, 7999);
    const missing = 3 * RATE - from - left.tags[1];
    const told = stream.drops.reduce((n, d) => n + d.frames, 0);
    t.diagnostic(`hole: ${missing} frames of the player missing, ${told} told`);
    assert.ok(stream.drops.length <= 1, JSON.stringify(stream.drops));
    assert.ok(Math.abs(told - missing) <= FRAGMENT, `${missing} frames missing, ${told} told`);
    assert.ok(missing <= 0.06 * RATE, `${missing} frames of the player missing`);
    // One break at most: the hole, or where the new stream came later than
    // the timeline waits for (silence, nothing lost).
    assert.ok((left.breaks[1] || 0) <= 1, JSON.stringify(left.breaks));
  });

test('exclude: every other player, on both sinks, and nothing of the one excluded', needsServer, async () => {
  const { stream } = await scenario('exclude');
  const from = stream.tally[0].map((c, i) => c.ends[i + 1][0]);
  assert.ok(from.every((f) => f <= LATE_START), `begins at ${from}`);
  only(stream.tally[0], { 1: 2 * RATE - from[0] }, { 2: 2 * RATE - from[1] });
  assert.strictEqual(stream.format.application.exclude, true);
});

test('while its process plays nothing, the stream goes on as silence at the clock\'s pace', needsServer, async () => {
  const { stream, ms } = await scenario('quiet');
  assert.strictEqual(stream.error, null);
  only(stream.tally[0], {}, {});
  assert.strictEqual(stream.tally[0][0].silent, stream.frames);
  // Started, captured for 1.5 s, stopped: all but the set-up.
  const seconds = stream.frames / RATE;
  assert.ok(seconds > 1.3 && seconds <= ms / 1000, `${seconds} s of audio in ${ms} ms`);
});

test('onApplicationEnd: \'wait\' waits for a process of the name, again after it ended', needsServer, async () => {
  const { stream } = await scenario('wait');
  assert.deepStrictEqual(stream.events, ['format', 'application new pid']);
  // Each run from where its player played when the run began, to its end.
  stream.tally.forEach((run, i) => {
    const [from] = run[0].ends[i + 1];
    const all = { [i + 1]: RATE - from };
    only(run, all, all);
  });
  assert.strictEqual(stream.error, null);
});

test('a server that stops answering ends the stream by its watchdog, as a device\'s stream', needsServer, async () => {
  const { stream, afterStopMs } = await scenario('stall');
  assert.strictEqual(stream.error && stream.error.code, 'ERR_VELORA_CAPTURE_ENDED');
  assert.match(stream.error.message, /no sign of the device or the sound server for 600 ms/);
  // The watchdog's time, and the 250 ms a silent server is given first.
  assert.ok(afterStopMs >= 600 && afterStopMs < 2000, `ended ${afterStopMs} ms after the stop`);
  only(stream.tally[0], ...stream.tally[0].map(() => ({ 1: stream.tally[0][0].tags[1] })));
});

test('a pid that runs no process, and a name that plays nothing, are told with their codes', needsServer,
  async () => {
    const { byPid, byName } = await scenario('missing');
    assert.deepStrictEqual(byPid.error, { code: 'ERR_VELORA_APP_NOT_FOUND', application: 2 ** 31 - 2,
      message: `velora: there is no running process with pid ${2 ** 31 - 2}` });
    assert.deepStrictEqual(byName, { code: 'ERR_VELORA_APP_NOT_FOUND',
      message: "velora: no application named 'nobody-plays-this' plays now" });
  });

test('velora record --app writes what one player plays, to its end, and exits 0; a wrong one exits 3', needsServer,
  async (t) => {
    const server = startPrivateServer();
    const dir = tmpdir(t);
    try {
      const frames = Buffer.alloc(RATE * 4);
      for (let n = 0; n < RATE; n++) frames.writeInt16LE((n % 8000) + 1, n * 4);
      const file = path.join(dir, 'player.raw');
      fs.writeFileSync(file, frames);
      const player = spawn('sh', ['-c', `sleep 0.5; pacat --playback --raw --format=s16le --rate=${RATE} --channels=2 ` +
        `--latency-msec=100 ${file}`], { env: { ...process.env, ...server.env }, stdio: 'ignore' });
      const out = path.join(dir, 'app.wav');
      const cli = path.join(packagePath, 'bin', 'velora.js');
      const done = await run(process.execPath, [cli, 'record', out, '--app', String(player.pid)],
        { env: { ...process.env, ...server.env } });
      assert.strictEqual(done.code, 0, done.stderr);
      assert.match(done.stderr, new RegExp(`the application \\(pid ${player.pid}\\) ended\\nwrote `));
      const wav = readWav(out);
      const left = [];
      for (let i = 0; i < wav.data.length; i += 4) if (wav.data.readInt16LE(i) !== 0) left.push(wav.data.readInt16LE(i));
      const from = left[0] - 1;
      assert.ok(from <= LATE_START, `begins at ${from}`);
      assert.strictEqual(left.length, RATE - from);
      assert.ok(left.every((v, n) => v === ((from + n) % 8000) + 1), 'the player\'s frames in order');
      const wrong = await run(process.execPath, [cli, 'record', out, '--app', 'nobody-plays-this'],
        { env: { ...process.env, ...server.env } });
      assert.strictEqual(wrong.code, 3, wrong.stderr);
      assert.match(wrong.stderr, /no application named 'nobody-plays-this' plays now/);
    } finally {
      server.stop();
    }
  });
