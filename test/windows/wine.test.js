'use strict';
// The package's Windows prebuilt binaries, installed from the packed tarball
// into an empty project and run inside Windows node.exe under Wine 10, whose
// WASAPI records the private sound server's default sink; the pattern is
// played into that sink from here. Run by scripts/test/wine-test.sh, which
// installs, stages and serves what these tests use.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const pattern = require('../fixtures/pattern');
const { readWav, soundServerIn } = require('../support');
const { sineFrames, samplesOf, soundingSpan, analyse } = require('../fixtures/sine');
const { linuxTargets, windowsTargets } = require('../../scripts/build/prebuild');
const { prebuildName, DEVICE, DEVICE_NAPI } = require('../../lib/binding');
const {
  needsWine, outer, windowsPath, appDir, installedDir, windowsNodes, suiteNodes, runWindows, unixPid, until,
} = require('./wine');

const scenario = (name) => 'test/windows/scenarios/' + name;
// The server wine-test.sh started, which Wine's WASAPI plays to.
const soundServer = (...args) => soundServerIn(process.env.VELORA_SOUND_DIR).script(...args);
const file = (dir, name) => outer(path.posix.join(dir, name));
const exportNames = ['APP_ENDED_CODE', 'APP_NOT_FOUND_CODE', 'BUSY_CODE', 'ENDED_CODE', 'GONE_CODE', 'NOT_FOUND_CODE',
  'QUERY_CODE', 'SERVER_FULL_CODE', 'SPEAKERS', 'UNSUPPORTED_CODE', 'Velora',
  'createCaptureStream', 'defaultFormat', 'defaultFormatSync', 'listApplications', 'listApplicationsSync', 'listDevices',
  'listDevicesSync', 'watchPlayback'];
// The module's C runtime opens a redirected stdout in text mode: its lines
// end in CRLF, and it holds them until the module unloads at exit, after all
// that Node itself wrote.
const logLines = (...lines) => lines.map((l) => l + ' \r\n').join('');
const runLog = logLines('node-velora, createDevice.', 'node-velora, _CaptureThreadProc', 'nSamplesPerSec: 48000',
  'node-velora, stopCapture', 'cbAfter is not running.');

// Plays `seconds` of the pattern once `ready()` holds, then marks the run's
// folder "played".
async function playWhen(ready, dir, seconds) {
  await until(ready, 'the capture to flow');
  const player = pattern.playPattern({ seconds });
  const code = await new Promise((resolve) => player.on('exit', resolve));
  assert.strictEqual(code, 0, 'pacat failed');
  fs.writeFileSync(file(dir, 'played'), '');
}

// Counts of a TAP run, and the names of the top-level tests that passed
// (Node 18 and 20 list those left out by a name pattern as skipped ones).
function tapSummary(text) {
  const count = (name) => Number((new RegExp(`^# ${name} (\\d+)$`, 'm').exec(text) || [])[1]);
  const passed = [...text.matchAll(/^ok \d+ - (.+)$/gm)].map((m) => m[1]).filter((n) => !/ # SKIP\b/.test(n));
  return { pass: count('pass'), fail: count('fail'), cancelled: count('cancelled'), skipped: count('skipped'), passed };
}

// What the prebuild step made for each Windows Node, by architecture and version.
const prebuildOf = (arch, version) =>
  windowsTargets(linuxTargets()).find((t) => t.arch === arch && t.version === version);

// Every Windows Node with prebuilt binaries: the install step and a load of
// both native files by name. The whole suite below runs on the line both architectures have.
for (const { arch, version, exe: node } of windowsNodes) {
  test(`${arch} Node ${version}: the install step takes the prebuilt binary, and require('velora') loads it`, needsWine,
    async () => {
      // As paths in the package, e.g. prebuilds/win32-x64/node.abi127.node.
      const root = path.resolve(__dirname, '..', '..');
      const target = prebuildOf(arch, version);
      const [main, device] = [target.file, target.deviceFile].map((f) => path.relative(root, f));
      // As npm runs it on Windows: in the package, with the host's node.exe.
      const install = await runWindows({ exe: node, cwd: installedDir, label: `install-${arch}-${version}`,
        server: false, args: () => ['scripts/build/install.js'] });
      const shown = (f) => path.win32.join(...f.split('/'));
      assert.deepStrictEqual([install.code, install.stdout],
        [0, `velora: using the prebuilt ${shown(main)} and ${shown(device)}\n`], install.stderr);
      const load = await runWindows({ exe: node, cwd: appDir, label: `load-${arch}-${version}`, server: false,
        args: (dir) => [path.posix.join(installedDir, scenario('load.js')), dir] });
      assert.strictEqual(load.code, 0, load.stdout + load.stderr);
      const report = JSON.parse(fs.readFileSync(file(load.dir, 'report'), 'utf8'));
      const installed = (f) => windowsPath(path.posix.join(installedDir, f));
      assert.deepStrictEqual(report, {
        exports: exportNames, file: installed(main), value: 7, deviceFile: installed(device), query: 'function',
        modules: report.modules, arch,
      });
      // The class per module version; the device module one for every line.
      assert.deepStrictEqual([path.basename(main), path.basename(device)],
        [`node.abi${report.modules}.node`, prebuildName(DEVICE, DEVICE_NAPI)]);
    });

}

for (const { arch, exe: node } of suiteNodes) {
  const cwd = installedDir;

  test(`${arch}: the class tests pass inside Windows node.exe`, needsWine, async () => {
    // No sound server: the tests of a construction without one must find none.
    const run = await runWindows({ exe: node, args: () => ['--test', '--test-reporter=tap', 'test/class/class.test.js'],
      cwd, label: `class-${arch}`, server: false });
    const summary = tapSummary(run.stdout);
    assert.strictEqual(run.code, 0, run.stdout + run.stderr);
    assert.deepStrictEqual([summary.fail, summary.cancelled, summary.skipped], [0, 0, 0], run.stdout);
    assert.ok(summary.pass > 0 && summary.pass === summary.passed.length, run.stdout);
  });

  test(`${arch}: the capture control's state table (start-stop cycles, no call after a stop) holds in node.exe`,
    needsWine, async () => {
      const names = ['capture control follows its state table', 'a construction during a run does not stall it'];
      const run = await runWindows({ exe: node, cwd, label: `control-${arch}`,
        args: () => ['--test', '--test-reporter=tap', `--test-name-pattern=^(${names.join('|')})$`,
          'test/class/capture.test.js'] });
      const summary = tapSummary(run.stdout);
      assert.strictEqual(run.code, 0, run.stdout + run.stderr);
      assert.deepStrictEqual(summary.passed, names, run.stdout);
      assert.deepStrictEqual([summary.fail, summary.cancelled], [0, 0], run.stdout);
    });

  // A host of another name is what node-gyp's delay-load hook is for: the
  // module's imports from node.exe must resolve to whatever runs it.
  for (const host of ['node.exe', 'velora-host.exe']) {
    test(`${arch}: a played pattern arrives sample-exact in ${host}, the log after Node's output`, needsWine,
      async (t) => {
        let exe = node;
        if (host !== 'node.exe') {
          exe = path.posix.join(path.posix.dirname(node), 'renamed', host);
          fs.mkdirSync(path.dirname(outer(exe)), { recursive: true });
          fs.copyFileSync(outer(node), outer(exe));
        }
        const seconds = 2;
        const run = await runWindows({ exe, cwd: installedDir, label: `capture-${arch}-${host}`,
          args: (dir) => [scenario('capture.js'), dir],
          during: (child, dir) => playWhen(() => fs.existsSync(file(dir, 'ready')), dir, seconds) });
        assert.strictEqual(run.code, 0, run.stdout + run.stderr);
        const report = JSON.parse(fs.readFileSync(file(run.dir, 'report'), 'utf8'));
        t.diagnostic(`${report.patternFrames} pattern frames; startCapture took ${report.startMs.toFixed(1)} ms`);
        assert.deepStrictEqual(report, {
          result: 200, startMs: report.startMs, patternFrames: seconds * 48000, error: null,
          shapes: [{ receiverIsGlobal: true, err: null, frameBytes: 4, isBuffer: true, argumentCount: 3 }], late: 0,
          wholeFrames: true,
        });
        assert.strictEqual(run.stdout, 'scenario: loading\nscenario: reported\n' + runLog);
      });
  }

  test(`${arch}: examples/record.js records the pattern through the stream into a correct WAV`, needsWine, async () => {
    const seconds = 3;
    const played = 1.5;
    const size = (f) => (fs.existsSync(f) ? fs.statSync(f).size : 0);
    const run = await runWindows({ exe: node, cwd, label: `record-${arch}`,
      args: (dir) => ['examples/record.js', '--seconds', String(seconds), '--out', path.posix.join(dir, 'capture.wav')],
      // A quarter of a second recorded: the stream flows.
      during: (child, dir) => playWhen(() => size(file(dir, 'capture.wav')) >= 44 + 12000 * 4, dir, played) });
    assert.strictEqual(run.code, 0, run.stdout + run.stderr);
    const { data, length, ...header } = readWav(file(run.dir, 'capture.wav'));
    assert.deepStrictEqual(header, {
      riff: 'RIFF', riffSize: length - 8, wave: 'WAVEfmt ', fmtSize: 16, tag: 1, channels: 2, rate: 48000,
      byteRate: 192000, align: 4, bits: 16, dataTag: 'data', dataSize: seconds * 48000 * 4,
    });
    assert.strictEqual(length, 44 + header.dataSize);
    assert.strictEqual(pattern.checkPattern(data, 2), played * 48000);
    // The rate is the mix format's; the stream writes nothing to stdout.
    const out = path.posix.join(run.dir, 'capture.wav');
    const wrote = `Wrote ${out}: ${seconds * 48000} frames, ${seconds}.00 s, 2 channels, 48000 Hz.\n`;
    assert.ok(run.stderr.endsWith(wrote), JSON.stringify(run.stderr.slice(-400)));
    assert.strictEqual(run.stdout, '');
  });

  test(`${arch}: the device module reports WASAPI's mix format inside node.exe, alike through every entry`, needsWine,
    async () => {
      const run = await runWindows({ exe: node, cwd, label: `device-${arch}`,
        args: (dir) => [scenario('device.js'), cwd, dir] });
      assert.strictEqual(run.code, 0, run.stdout + run.stderr);
      const { sync, promised, format } = JSON.parse(fs.readFileSync(file(run.dir, 'report'), 'utf8'));
      const { id, name, ...rest } = sync;
      assert.deepStrictEqual(rest, { sampleRate: 48000, channels: 2, channelMask: 3, layout: ['FL', 'FR'],
        source: 'device', reason: null });
      assert.ok(typeof id === 'string' && id.length > 0, `id ${id}`);
      assert.deepStrictEqual(promised, sync);
      assert.deepStrictEqual(format, { channels: 2, sampleRate: 48000, sampleFormat: 's16', frameBytes: 4,
        rateSource: 'device', layout: ['FL', 'FR'], channelMask: 3,
        device: { id, name, sampleRate: 48000, channels: 2, layout: ['FL', 'FR'], channelMask: 3 } });
    });

  // Wine 10 has no process loopback: the activation completes with
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), which must read as a refusal
  // of this capture, not as a device that is missing; a pid that names no
  // process never gets that far.
  test(`${arch}: a capture of one application is refused as unsupported, with the Windows version it needs; one ` +
    'of an ended process as not found',
    needsWine, async (t) => {
      const run = await runWindows({ exe: node, cwd, label: `application-${arch}`,
        args: (dir) => [scenario('application.js'), cwd, dir] });
      assert.strictEqual(run.code, 0, run.stdout + run.stderr);
      const { running, gone, streamed } = JSON.parse(fs.readFileSync(file(run.dir, 'report'), 'utf8'));
      t.diagnostic(JSON.stringify({ running, gone, streamed }));
      assert.deepStrictEqual(streamed, { code: 'ERR_VELORA_UNSUPPORTED', application: streamed.application,
        message: 'velora: capturing one application needs Windows 10 version 2004 (build 19041) or later, and this ' +
          'system does not offer it (ActivateAudioInterfaceAsync: 0x80070002)' });
      assert.ok(streamed.application > 0);
      assert.deepStrictEqual(running,
        { error: { step: 'ActivateAudioInterfaceAsync', hr: 0x80070002, kind: 'unsupported' }, format: false });
      assert.deepStrictEqual(gone,
        { error: { step: 'OpenProcess', hr: 0x80070057, kind: 'appNotFound' }, format: false });
      assert.strictEqual(run.stdout, '', 'a stream writes nothing');
    });

  // The module stays loaded once a worker that loaded it has gone, and the
  // main thread loading it again registers it by its exported entry.
  test(`${arch}: workers that end with device queries in flight or a watch open leave the process going`, needsWine,
    async () => {
      const run = await runWindows({ exe: node, cwd, label: `worker-device-${arch}`,
        args: (dir) => [scenario('worker-device.js'), cwd, dir] });
      assert.strictEqual(run.code, 0, run.stdout + run.stderr);
      assert.deepStrictEqual(JSON.parse(fs.readFileSync(file(run.dir, 'report'), 'utf8')), { ended: 9, source: 'device' });
    });

  // wine-test.sh gives the server a second sink, velora_other (44.1 kHz
  // mono), before node.exe starts.
  test(`${arch}: listDevices names both devices, and a stream on the other one holds its pattern alone`, needsWine,
    async () => {
      const seconds = 1.5;
      const run = await runWindows({ exe: node, cwd, label: `devices-${arch}`,
        args: (dir) => [scenario('devices.js'), cwd, dir, JSON.stringify({ other: true })],
        during: async (child, dir) => {
          await until(() => fs.existsSync(file(dir, 'ready')), 'the stream to flow');
          // Another pattern, from elsewhere in the sequence, on the default.
          const players = [pattern.playPattern({ seconds, rate: 44100, channels: 1, device: 'velora_other' }),
            pattern.playPattern({ seconds, first: 12345 })];
          await Promise.all(players.map((p) => new Promise((resolve) => p.on('exit', resolve))));
          fs.writeFileSync(file(dir, 'played'), '');
        } });
      assert.strictEqual(run.code, 0, run.stdout + run.stderr);
      const { listed, listedSync, format, errors } = JSON.parse(fs.readFileSync(file(run.dir, 'report'), 'utf8'));
      assert.deepStrictEqual(errors, []);
      assert.deepStrictEqual(listedSync, listed);
      // Wine lists an endpoint of its own ("PulseAudio Output") that plays
      // to whatever the server's default is, and marks it the default,
      // beside one per sink.
      const shape = ({ sampleRate, channels, layout, isDefault }) => ({ sampleRate, channels, layout, isDefault });
      const stereo = { sampleRate: 48000, channels: 2, layout: ['FL', 'FR'] };
      assert.deepStrictEqual(listed.map(shape).sort((a, b) => b.isDefault - a.isDefault || b.sampleRate - a.sampleRate), [
        { ...stereo, isDefault: true },
        { ...stereo, isDefault: false },
        { sampleRate: 44100, channels: 1, layout: ['FC'], isDefault: false },
      ], JSON.stringify(listed));
      const other = listed.find((d) => d.channels === 1);
      assert.ok(other.id && other.name, JSON.stringify(other));
      assert.deepStrictEqual([format.device.id, format.sampleRate, format.channels], [other.id, 44100, 1]);
      const captured = fs.readFileSync(file(run.dir, 'capture.raw'));
      assert.deepStrictEqual(pattern.scanPattern(captured, 1, { first: 0 }),
        { leadingSilence: pattern.scanPattern(captured, 1).leadingSilence, patternFrames: seconds * 44100, error: null });
      assert.strictEqual(run.stdout, '', 'a stream writes nothing');
    });

  test(`${arch}: a stream converted to 16 kHz mono under WASAPI delivers the sine at its new rate`, needsWine,
    async () => {
      const seconds = 2;
      const run = await runWindows({ exe: node, cwd, label: `convert-${arch}`,
        args: (dir) => [scenario('devices.js'), cwd, dir, JSON.stringify({ sampleRate: 16000, channels: 1 })],
        during: async (child, dir) => {
          await until(() => fs.existsSync(file(dir, 'ready')), 'the stream to flow');
          const player = pattern.playFrames(sineFrames({ rate: 48000, channels: 2, seconds }), { rate: 48000, channels: 2 });
          await new Promise((resolve) => player.on('exit', resolve));
          fs.writeFileSync(file(dir, 'played'), '');
        } });
      assert.strictEqual(run.code, 0, run.stdout + run.stderr);
      const { format, errors } = JSON.parse(fs.readFileSync(file(run.dir, 'report'), 'utf8'));
      assert.deepStrictEqual(errors, []);
      assert.deepStrictEqual([format.sampleRate, format.channels, format.device.sampleRate], [16000, 1, 48000]);
      const samples = samplesOf(fs.readFileSync(file(run.dir, 'capture.raw')), format);
      const span = soundingSpan(samples);
      assert.ok(Math.abs(span.frames - seconds * 16000) <= seconds * 160, `${span.frames} frames of the sine`);
      const { freq, snrDb, rms } = analyse(samples.subarray(span.first + 1600, span.last - 1600), 16000);
      assert.ok(Math.abs(freq - 1000) < 1, `${freq} Hz`);
      assert.ok(snrDb >= 40, `SNR ${snrDb} dB`);
      assert.ok(Math.abs(rms - 0.5 / Math.SQRT2) <= 0.05 * 0.5 / Math.SQRT2, `RMS ${rms}`);
    });

  // Wine answers every poll of an endpoint whose sink went away with no
  // packet and no failure: the silence the stream renders there keeps a
  // live endpoint's packets coming, so their end is the sign.
  test(`${arch}: a stream whose sink is unloaded ends within the watchdog's bound`, needsWine, async (t) => {
    soundServer('add-sink', 'velora_gone', '--rate', '32000', '--channels', '1');
    let removed = false;
    try {
      const run = await runWindows({ exe: node, cwd, label: `gone-${arch}`,
        args: (dir) => [scenario('device-gone.js'), cwd, dir],
        during: async (child, dir) => {
          await until(() => fs.existsSync(file(dir, 'ready')), 'the stream to flow');
          soundServer('remove-sink', 'velora_gone');
          removed = true;
          fs.writeFileSync(file(dir, 'gone'), '');
        } });
      assert.strictEqual(run.code, 0, run.stdout + run.stderr);
      const { errors, afterMs } = JSON.parse(fs.readFileSync(file(run.dir, 'report'), 'utf8'));
      assert.strictEqual(errors.length, 1, JSON.stringify(errors));
      assert.ok(['ERR_VELORA_CAPTURE_ENDED', 'ERR_VELORA_DEVICE_GONE'].includes(errors[0][0]), JSON.stringify(errors));
      // watchdogMs (1000), the quarter second without packets, a check's
      // pace, and Wine's slowness.
      assert.ok(afterMs !== null && afterMs < 3000, `the error came ${afterMs} ms after the sink went`);
      t.diagnostic(`${errors[0][1]}, ${afterMs} ms after the sink went`);
    } finally {
      if (!removed) soundServer('remove-sink', 'velora_gone');
    }
  });

  test(`${arch}: a Ctrl-C event stops the run, and the process then exits by itself`, needsWine, async () => {
    const run = await runWindows({ exe: node, cwd, label: `signal-${arch}`,
      args: (dir) => [scenario('until-signal.js'), dir],
      during: async (child, dir) => {
        await until(() => fs.existsSync(file(dir, 'ready')), 'the first packet');
        // Wine turns a SIGINT into the console's Ctrl-C event.
        const pid = unixPid(child, node);
        assert.ok(pid, 'node.exe has no process of its own');
        process.kill(pid, 'SIGINT');
      } });
    assert.strictEqual(run.code, 0, run.stdout + run.stderr);
    const report = JSON.parse(fs.readFileSync(file(run.dir, 'report'), 'utf8'));
    assert.strictEqual(report.code, 0);
    assert.ok(report.calls > 0);
    assert.strictEqual(run.stdout, runLog);
  });
}
