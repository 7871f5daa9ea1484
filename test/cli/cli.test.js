'use strict';
// The velora command: each failure its exit code, at once, and no file left
// behind by a recording that never started; the levels it shows of what
// plays; how it ends on a closed pipe, a failing write and a signal at any
// point. (Its recordings are tested from the packed tarball, in
// ../install.test.js.)
const { test } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runChild, run, packagePath, noServer, needsServer, tmpdir, readWav } = require('../support');
const pattern = require('../fixtures/pattern');
const { sineFrames } = require('../fixtures/sine');

const cli = path.join(packagePath, 'bin', 'velora.js');
// A 16-bit stereo file's header; a second of its audio at 48 kHz.
const HEADER = 44;
const SECOND = 48000 * 4;

// Calls `then` once `file` holds at least `bytes`; stops looking when
// `child` ends.
function whenSize(child, file, bytes, then) {
  const poll = setInterval(() => {
    let size;
    try {
      size = fs.statSync(file).size;
    } catch {
      return;
    }
    if (size < bytes) return;
    clearInterval(poll);
    then();
  }, 1);
  child.on('close', () => clearInterval(poll));
}

// A finished 16-bit stereo WAV file: its header gives the file's own sizes,
// in whole frames.
function assertComplete(w) {
  assert.deepStrictEqual([w.riff, w.wave, w.riffSize, w.dataSize, w.dataSize % 4, w.channels, w.rate, w.bits],
    ['RIFF', 'WAVEfmt ', w.length - 8, w.length - HEADER, 0, 2, 48000, 16]);
}

test('the command fails with the code of what went wrong, and a failed recording leaves no file', needsServer,
  async (t) => {
    const dir = tmpdir(t);
    const wav = path.join(dir, 'out.wav');
    // [arguments, environment, exit code, stderr]
    const cases = [
      [[], {}, 2, /^usage:\n/],
      [['record'], {}, 2, /record needs one FILE\.wav/],
      [['record', wav, '--seconds', 'soon'], {}, 2, /--seconds must be a number/],
      // Number() takes both; a length in hex or with an exponent is a typo.
      [['record', wav, '--seconds', '0x1'], {}, 2, /--seconds must be a number written in decimal, got '0x1'/],
      [['record', wav, '--seconds', '1e0'], {}, 2, /--seconds must be a number written in decimal/],
      [['record', wav, '--rate', '5'], {}, 2, /sampleRate/],
      [['record', wav, '--format', 'wav'], {}, 2, /sampleFormat/],
      [['nothing'], {}, 2, /no command 'nothing'/],
      [['record', wav, '--device', 'no_such_sink'], {}, 3, /no sink named 'no_such_sink'/],
      [['record', wav, '--seconds', '1'], { PULSE_SERVER: noServer }, 3, /no sound server running/],
      // The stream was up already: it must not keep the process alive.
      [['record', path.join(dir, 'missing', 'out.wav'), '--seconds', '1'], {}, 5, /ENOENT/],
      [['meter', '--device', 'no_such_sink'], {}, 3, /no sink named/],
    ];
    for (const [args, env, code, stderr] of cases) {
      await t.test(args.join(' ') || '(no arguments)', async () => {
        fs.rmSync(wav, { force: true });
        const r = await runChild([cli, ...args], { env: { ...process.env, ...env }, timeoutMs: 10000 });
        assert.strictEqual(r.code, code, r.stderr);
        assert.match(r.stderr, stderr);
        assert.strictEqual(r.stdout, '');
        assert.ok(!fs.existsSync(wav), 'a file was left behind');
      });
    }
  });

test('--version prints the package\'s version', async () => {
  const r = await runChild([cli, '--version'], { timeoutMs: 10000 });
  assert.deepStrictEqual([r.code, r.stdout, r.stderr], [0, `${require('../../package.json').version}\n`, '']);
});

test('meter and record\'s progress show the level of each channel of what plays', needsServer, async (t) => {
  const quote = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  // record draws its progress on a terminal only: it runs under script(1),
  // whose output is the terminal's.
  const cases = [
    { name: 'meter', lines: async () => (await runChild([cli, 'meter', '--seconds', '2'], { timeoutMs: 10000 })) },
    { name: 'record', lines: async (dir) => {
      const command = [process.execPath, cli, 'record', path.join(dir, 'sine.wav'), '--seconds', '2'].map(quote).join(' ');
      const r = await run('script', ['-qec', command, '/dev/null'], { timeout: 10000 });
      return { code: r.code, stderr: r.stdout };
    } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      // A sine at half of full scale: -6.0 dB, a bar of 18 of 20.
      const player = pattern.playFrames(sineFrames({ rate: 48000, channels: 2, seconds: 4, amplitude: 0.5 }),
        { rate: 48000, channels: 2 });
      t.after(() => player.kill());
      const r = await c.lines(tmpdir(t));
      assert.strictEqual(r.code, 0, r.stderr);
      const drawn = r.stderr.split(/[\r\n]+/).map((line) => [...line.matchAll(/(\w+) ([#.]{20}) +(-?\d+\.\d|-inf) dB/g)])
        .filter((levels) => levels.length);
      assert.ok(drawn.length >= 10, r.stderr);
      for (const levels of drawn) assert.deepStrictEqual(levels.map((m) => m[1]), ['FL', 'FR'], r.stderr);
      const loud = drawn.filter((levels) => levels.every((m) => Math.abs(Number(m[3]) + 6.02) < 0.2));
      assert.ok(loud.length >= 5, r.stderr);
      for (const levels of loud) assert.deepStrictEqual(levels.map((m) => m[2]), ['#'.repeat(18) + '..', '#'.repeat(18) + '..']);
    });
  }
});

test('a reader that closes the pipe ends the command quietly, with 0', needsServer, async (t) => {
  // [arguments, bytes read before the close]
  const cases = [[['record', '-'], 0], [['record', '-'], 1000], [['devices'], 0], [['devices', '--json'], 0]];
  for (const [args, bytes] of cases) {
    await t.test(`${args.join(' ')}, closed after ${bytes} bytes`, async () => {
      const r = await runChild([cli, ...args], { timeoutMs: 10000, onSpawn: (child) => {
        let read = 0;
        if (!bytes) child.stdout.destroy();
        else child.stdout.on('data', (d) => (read += d.length) >= bytes && child.stdout.destroy());
      } });
      assert.deepStrictEqual([r.code, r.signal, r.stderr], [0, null, '']);
    });
  }
});

test('a recording whose output fails exits 5 with one line, and the header says what the file holds', needsServer,
  async (t) => {
    // A second of audio and part of a frame, applied once the header is
    // there (the sound server's client would hit a limit set at the start).
    const limit = HEADER + SECOND + 3;
    const cases = [
      { name: 'a file that reaches its size limit', out: 'limited.wav', error: /EFBIG/ },
      { name: 'stdout on a full device', out: '-', stdout: '/dev/full', error: /ENOSPC/ },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const wav = path.join(tmpdir(t), c.out);
        const stdout = c.stdout ? fs.openSync(c.stdout, 'w') : 'pipe';
        t.after(() => c.stdout && fs.closeSync(stdout));
        const r = await runChild([cli, 'record', c.out === '-' ? '-' : wav, '--seconds', '20'], { stdout, timeoutMs: 10000,
          onSpawn: (child) => c.out !== '-' && whenSize(child, wav, HEADER, () =>
            execFileSync('prlimit', ['--pid', String(child.pid), `--fsize=${limit}`])) });
        assert.strictEqual(r.code, 5, r.stderr);
        assert.match(r.stderr, /^velora: cannot write [^\n]+\n$/);
        assert.match(r.stderr, c.error);
        if (c.out === '-') return;
        const w = readWav(wav);
        assertComplete(w);
        assert.strictEqual(w.dataSize, SECOND);
      });
    }
  });

test('a signal at any point of a recording ends it with 0 and a complete file', needsServer, async (t) => {
  // As the command loads the package (before any capture exists), once the
  // file is open (the capture setting up), once the header is there (before
  // the first chunk), or half a second into the audio; `lostStop`: the
  // stream goes on after its stop, as a stop the capture missed, until the
  // command gives up on it or a second signal.
  const cases = [
    { signals: ['SIGINT'], when: 'loading' }, { signals: ['SIGTERM'], when: 'loading' },
    { signals: ['SIGHUP'], when: 'loading' }, { signals: ['SIGINT'], when: 'open' },
    { signals: ['SIGINT'], when: 'header' }, { signals: ['SIGINT'], when: 'recording' },
    { signals: ['SIGTERM'], when: 'recording' }, { signals: ['SIGHUP'], when: 'recording' },
    { signals: ['SIGINT', 'SIGINT'], when: 'recording' },
    { signals: ['SIGINT'], when: 'recording', lostStop: true },
    { signals: ['SIGINT', 'SIGINT'], when: 'recording', lostStop: true, maxBytes: SECOND },
  ];
  const sizes = { open: 0, header: HEADER, recording: HEADER + SECOND / 2 };
  const preload = path.join(__dirname, '..', 'scenarios', 'cli', 'cli-preload.js');
  for (const { signals, when, lostStop, maxBytes } of cases) {
    await t.test(`${signals.join(' and ')} ${when}${lostStop ? ', the stop lost' : ''}`, async (t) => {
      const wav = path.join(tmpdir(t), 'cut.wav');
      const player = pattern.playPattern({ seconds: 3 });
      t.after(() => player.kill());
      const env = { ...process.env };
      if (when === 'loading') env.VELORA_TEST_SIGNAL = signals[0];
      if (lostStop) env.VELORA_TEST_LOST_STOP = '1';
      // Far longer than the test waits: a lost signal times it out.
      const r = await runChild(['-r', preload, cli, 'record', wav, '--seconds', '60'], {
        env, timeoutMs: 15000,
        // A second signal sent at once could merge with the first.
        onSpawn: (child) => when !== 'loading' && whenSize(child, wav, sizes[when], () =>
          signals.forEach((signal, i) => setTimeout(() => child.kill(signal), i * 200))),
      });
      assert.deepStrictEqual([r.code, r.signal], [0, null], r.stderr);
      const w = readWav(wav);
      assertComplete(w);
      assert.ok(r.stderr.startsWith(`wrote ${wav}: ${w.dataSize / 4} frames, `) && r.stderr.split('\n').length === 2,
        r.stderr);
      pattern.checkPattern(w.data, 2);
      if (when === 'recording') assert.ok(w.dataSize >= SECOND / 2, `${w.dataSize} bytes`);
      if (maxBytes) assert.ok(w.dataSize < maxBytes, `${w.dataSize} bytes: the second signal did not end it`);
    });
  }
});
