'use strict';
// The velora command's failures: each its exit code, at once, and no file
// left behind by a recording that never started. (Its recordings are tested
// from the packed tarball, in install.test.js.)
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { runChild, packagePath, noServer, needsServer, tmpdir } = require('./support');

const cli = path.join(packagePath, 'bin', 'velora.js');

test('the command fails with the code of what went wrong, and a failed recording leaves no file', needsServer,
  async (t) => {
    const dir = tmpdir(t);
    const wav = path.join(dir, 'out.wav');
    // [arguments, environment, exit code, stderr]
    const cases = [
      [['record'], {}, 2, /record needs one FILE\.wav/],
      [['record', wav, '--seconds', 'soon'], {}, 2, /--seconds must be a number/],
      [['record', wav, '--rate', '5'], {}, 2, /sampleRate/],
      [['nothing'], {}, 2, /no command 'nothing'/],
      [['record', wav, '--device', 'no_such_sink'], {}, 3, /no playback device with id 'no_such_sink'/],
      [['record', wav, '--seconds', '1'], { PULSE_SERVER: noServer }, 3, /no default playback device/],
      // The stream was up already: it must not keep the process alive.
      [['record', path.join(dir, 'missing', 'out.wav'), '--seconds', '1'], {}, 5, /ENOENT/],
      [['meter', '--device', 'no_such_sink'], {}, 3, /no playback device with id/],
    ];
    for (const [args, env, code, stderr] of cases) {
      await t.test(args.join(' '), async () => {
        const r = await runChild([cli, ...args], { env: { ...process.env, ...env }, timeoutMs: 10000 });
        assert.strictEqual(r.code, code, r.stderr);
        assert.match(r.stderr, stderr);
        assert.strictEqual(r.stdout, '');
        assert.ok(!fs.existsSync(wav), 'a file was left behind');
      });
    }
  });
