'use strict';
// The package as users get it: its types, its file list, an install from the
// packed tarball, and the device-format lookup.
const { test } = require('node:test');
const assert = require('node:assert');
const { execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNode, packagePath, noServer, readWav } = require('./support');
const pattern = require('./fixtures/pattern');
const format = require('../lib/format');

const tsc = path.join(packagePath, 'node_modules', '.bin', 'tsc');
const tsconfig = path.join(__dirname, 'fixtures', 'tsconfig.json');
const needsServer = { skip: process.env.PULSE_SERVER ? false : 'no private sound server (run scripts/test.sh)' };

function run(file, args, options = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options }, (err, stdout, stderr) =>
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr }));
  });
}

function tmpdir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-pkg-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('the typed example compiles against index.d.ts', async () => {
  assert.ok(fs.existsSync(tsc), 'typescript is not installed: run npm install');
  const { code, stdout } = await run(tsc, ['-p', tsconfig]);
  assert.strictEqual(code, 0, stdout);
});

test('declarations that drift from the API make the typed example fail', async (t) => {
  const original = fs.readFileSync(path.join(packagePath, 'index.d.ts'), 'utf8');
  const mutations = [
    ['pcm typed loosely', 'frameBytes: number, pcm: Buffer', 'frameBytes: number, pcm: any'],
    ['startCapture typed as string', 'startCapture(): number', 'startCapture(): string'],
    ['createCaptureStream renamed', 'function createCaptureStream(', 'function createStream('],
    ['format made writable', 'readonly format: CaptureFormat | null', 'format: CaptureFormat | null'],
  ];
  const dir = tmpdir(t);
  // One compile each, all at once: tsc is slow to start.
  const results = await Promise.all(mutations.map(async ([name, from, to], i) => {
    if (!original.includes(from)) return { name, missing: from };
    const root = path.join(dir, String(i));
    const fixtures = path.join(root, 'test', 'fixtures');
    fs.mkdirSync(fixtures, { recursive: true });
    fs.writeFileSync(path.join(root, 'index.d.ts'), original.replace(from, to));
    fs.writeFileSync(path.join(root, 'package.json'), JSON.stringify({ name: 'velora', types: 'index.d.ts' }));
    fs.copyFileSync(path.join(__dirname, 'fixtures', 'typed-example.ts'), path.join(fixtures, 'typed-example.ts'));
    const config = JSON.parse(fs.readFileSync(tsconfig, 'utf8'));
    config.compilerOptions.typeRoots = [path.join(packagePath, 'node_modules', '@types')];
    fs.writeFileSync(path.join(fixtures, 'tsconfig.json'), JSON.stringify(config));
    const { code, stdout } = await run(tsc, ['-p', path.join(fixtures, 'tsconfig.json')]);
    return { name, code, stdout };
  }));
  for (const r of results) {
    assert.strictEqual(r.missing, undefined, `${r.name}: index.d.ts no longer has ${r.missing}`);
    assert.notStrictEqual(r.code, 0, `${r.name} still compiles`);
    assert.match(r.stdout, /typed-example\.ts\(\d+,\d+\): error TS/, r.name);
  }
});

test('index.d.ts declares exactly the values that index.js exports', async () => {
  const ts = require('typescript');
  const file = path.join(packagePath, 'index.d.ts');
  const program = ts.createProgram([file], { types: ['node'], typeRoots: [path.join(packagePath, 'node_modules', '@types')] });
  const checker = program.getTypeChecker();
  const declared = checker.getExportsOfModule(checker.getSymbolAtLocation(program.getSourceFile(file)))
    .filter((s) => s.flags & ts.SymbolFlags.Value).map((s) => s.name).sort();
  const { reports } = await runNode(`const pkg = require(${JSON.stringify(packagePath)});
    report(Object.keys(pkg).sort().map((k) => [k, typeof pkg[k]]));`, { env: { PULSE_SERVER: noServer } });
  const [exported] = reports;
  assert.deepStrictEqual(exported.map(([k]) => k), declared);
  const kinds = Object.fromEntries(exported);
  for (const name of ['Velora', 'createCaptureStream', 'defaultFormat', 'defaultFormatSync'])
    assert.strictEqual(kinds[name], 'function', name);
});

function walk(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? walk(full, base) : [path.relative(base, full).split(path.sep).join('/')];
  });
}

test('npm pack holds the sources, the build script and the docs, and nothing else', async () => {
  const { code, stdout, stderr } = await run('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: packagePath });
  assert.strictEqual(code, 0, stderr);
  const files = JSON.parse(stdout)[0].files.map((f) => f.path);
  const sources = walk(path.join(packagePath, 'src')).filter((f) => /\.(cc|h)$/.test(f))
    .map((f) => `src/${f}`);
  assert.ok(sources.length >= 4, `only ${sources.length} sources found`);
  const required = [...sources, 'binding.gyp', 'scripts/build.js', 'index.js', 'index.d.ts', 'package.json',
    'README.md', 'LICENSE', 'lib/stream.js', 'lib/format.js', 'examples/record.js', 'examples/meter.js', 'examples/pipe.js'];
  for (const f of required) assert.ok(files.includes(f), `${f} is missing from the package`);
  const forbidden = [/^test\//, /^bench\//, /^build\//, /(^|\/)node_modules\//, /^\.ci\//, /\.tgz$/, /^scripts\/(?!build\.js$)/,
    /\.node$/, /\.o$/, /simulated/];
  for (const f of files) for (const re of forbidden) assert.ok(!re.test(f), `${f} should not be in the package`);
});

test('the packed tarball installs into an empty project and records a WAV there', async (t) => {
  const dir = tmpdir(t);
  const packed = await run('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', dir], { cwd: packagePath });
  assert.strictEqual(packed.code, 0, packed.stderr);
  const tarball = path.join(dir, JSON.parse(packed.stdout)[0].filename);
  const app = path.join(dir, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', private: true }));
  const install = await run('npm', ['install', tarball, '--no-audit', '--no-fund', '--prefer-offline', '--foreground-scripts'],
    { cwd: app, timeout: 240000 });
  assert.strictEqual(install.code, 0, install.stdout + install.stderr);
  const installed = path.join(app, 'node_modules', 'velora');
  assert.ok(fs.existsSync(path.join(installed, 'build', 'Release', 'velora.node')), 'the addon was not built');
  // node-gyp is a dev dependency only: the build took npm's own.
  assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'node-gyp')));
  assert.match(install.stdout + install.stderr, /gyp info ok/);

  const loaded = await runNode(`const pkg = require(${JSON.stringify(installed)});
    report([typeof pkg.Velora, typeof pkg.createCaptureStream]);`, { env: { PULSE_SERVER: noServer } });
  assert.deepStrictEqual(loaded.reports, [['function', 'function']]);

  await t.test('the installed types resolve by package name', async () => {
    fs.writeFileSync(path.join(app, 'check.ts'), `import { Velora, createCaptureStream } from 'velora';
      const n: number = new Velora().startCapture();
      createCaptureStream({ watchdogMs: 500 }).on('format', (f) => void (f.sampleRate + n));
      // @ts-expect-error: not a function
      new Velora().registerCapture('x');\n`);
    const { code, stdout } = await run(tsc, ['--noEmit', '--strict', '--types', 'node', '--typeRoots',
      path.join(packagePath, 'node_modules', '@types'), path.join(app, 'check.ts')], { cwd: app });
    assert.strictEqual(code, 0, stdout);
  });

  await t.test('recording with the installed example', needsServer, async () => {
    const wav = path.join(dir, 'out.wav');
    const player = pattern.playPattern({ seconds: 4 });
    const exited = new Promise((resolve) => player.on('exit', resolve));
    const rec = await run(process.execPath, [path.join(installed, 'examples', 'record.js'), '--seconds', '2', '--out', wav],
      { cwd: app, timeout: 30000 });
    player.kill();
    await exited;
    assert.strictEqual(rec.code, 0, rec.stdout + rec.stderr);
    assert.match(rec.stdout, /Wrote .*out\.wav: 2\.00 s, 2 channels, 48000 Hz\./);
    const { data, length, ...header } = readWav(wav);
    assert.deepStrictEqual(header, {
      riff: 'RIFF', riffSize: length - 8, wave: 'WAVEfmt ', fmtSize: 16, tag: 1, channels: 2, rate: 48000,
      byteRate: 192000, align: 4, bits: 16, dataTag: 'data', dataSize: length - 44,
    });
    assert.strictEqual(header.dataSize, 2 * 48000 * 4);
    const frames = pattern.checkPattern(data, 2);
    assert.ok(frames > 48000, `only ${frames} frames of the played pattern`);
  });
});

// The device-format lookup against a stand-in pactl that answers from a
// table, and prints translated labels unless run under the C locale.
function fakePactl(dir, answers) {
  const file = path.join(dir, 'pactl');
  fs.writeFileSync(file, `#!${process.execPath}
const answers = ${JSON.stringify(answers)};
const key = process.argv.slice(2).join(' ');
const a = answers[key];
if (!a) { process.stderr.write('unknown ' + key); process.exit(1); }
let out = a.out || '';
if (process.env.LC_ALL !== 'C') out = out.replace(/Sample Specification/g, 'Abtastrate').replace(/Name:/g, 'Nom :');
process.stdout.write(out);
process.exit(a.code || 0);
`);
  fs.chmodSync(file, 0o755);
  return file;
}

const sinkText = (sinks) => sinks.map(([name, sample], i) =>
  `Sink #${i}\n\tState: IDLE\n\tName: ${name}\n\tDescription: Null Output\n\tSample Specification: ${sample}\n` +
  `\tChannel Map: front-left,front-right\n\tProperties:\n\t\tdevice.description = "x"\n`).join('\n');
const sinkJson = (sinks) => JSON.stringify(sinks.map(([name, sample], i) => ({ index: i, name, sample_specification: sample })));

test('defaultFormat reads the default sink through pactl, falling back step by step', async (t) => {
  const two = [['other', 's16le 2ch 44100Hz'], ['speakers', 'float32le 6ch 96000Hz']];
  const cases = [
    { name: 'json list', answers: { 'get-default-sink': { out: 'speakers\n' }, '--format=json list sinks': { out: sinkJson(two) } },
      want: { sampleRate: 96000, channels: 6, serverFormat: 'float32le', sink: 'speakers', source: 'pactl' } },
    { name: 'text list when json fails', answers: { 'get-default-sink': { out: 'speakers\n' },
      '--format=json list sinks': { code: 1 }, 'list sinks': { out: sinkText(two) } },
      want: { sampleRate: 96000, channels: 6, serverFormat: 'float32le', sink: 'speakers', source: 'pactl' } },
    { name: 'text list when json is not json', answers: { 'get-default-sink': { out: 'other\n' },
      '--format=json list sinks': { out: '[{"name": "other", broken' }, 'list sinks': { out: sinkText(two) } },
      want: { sampleRate: 44100, channels: 2, serverFormat: 's16le', sink: 'other', source: 'pactl' } },
    { name: 'pactl info on an older server', answers: { 'get-default-sink': { code: 1 },
      info: { out: 'Server Name: pulseaudio\nDefault Sink: other\nDefault Source: other.monitor\n' },
      '--format=json list sinks': { code: 1 }, 'list sinks': { out: sinkText(two) } },
      want: { sampleRate: 44100, channels: 2, serverFormat: 's16le', sink: 'other', source: 'pactl' } },
    { name: 'unreachable server', answers: { 'get-default-sink': { code: 1 }, info: { code: 1 } },
      want: { sampleRate: 48000, channels: null, serverFormat: null, sink: null, source: 'fallback' }, reason: /could not reach/ },
    { name: 'default sink not listed', answers: { 'get-default-sink': { out: 'gone\n' },
      '--format=json list sinks': { out: sinkJson(two) } },
      want: { sampleRate: 48000, channels: null, serverFormat: null, sink: null, source: 'fallback' }, reason: /gone is not in/ },
    { name: 'no default sink', answers: { 'get-default-sink': { out: '\n' }, info: { out: 'Server Name: x\n' } },
      want: { sampleRate: 48000, channels: null, serverFormat: null, sink: null, source: 'fallback' }, reason: /no default sink/ },
  ];
  const dir = tmpdir(t);
  for (const c of cases) {
    await t.test(c.name, async () => {
      const pactl = fakePactl(fs.mkdtempSync(path.join(dir, 'p')), c.answers);
      const sync = format.defaultFormatSync({ pactl });
      const async = await format.defaultFormat({ pactl });
      assert.deepStrictEqual(async, sync);
      const { reason, ...rest } = sync;
      assert.deepStrictEqual(rest, c.want);
      if (c.reason) assert.match(reason, c.reason);
      else assert.strictEqual(reason, null);
    });
  }
});

test('defaultFormat takes the rate from an option or a fallback without asking', async (t) => {
  const cases = [
    [{ sampleRate: 22050, pactl: '/nonexistent/pactl' }, { sampleRate: 22050, source: 'option' }],
    [{ pactl: path.join(os.tmpdir(), 'velora-no-such-pactl') }, { sampleRate: 48000, source: 'fallback' }],
    [{ pactl: path.join(os.tmpdir(), 'velora-no-such-pactl'), fallbackRate: 44100 }, { sampleRate: 44100, source: 'fallback' }],
  ];
  for (const [options, want] of cases) {
    await t.test(JSON.stringify(options), async () => {
      for (const got of [format.defaultFormatSync(options), await format.defaultFormat(options)]) {
        assert.strictEqual(got.sampleRate, want.sampleRate);
        assert.strictEqual(got.source, want.source);
      }
    });
  }
});

test('sample formats parse, and malformed ones do not', () => {
  const cases = [
    ['s16le 2ch 48000Hz', { serverFormat: 's16le', channels: 2, sampleRate: 48000 }],
    ['float32le 8ch 192000Hz', { serverFormat: 'float32le', channels: 8, sampleRate: 192000 }],
    ['  s24-32le 1ch 8000Hz \n', { serverFormat: 's24-32le', channels: 1, sampleRate: 8000 }],
    ['s16le 0ch 48000Hz', null],
    ['s16le 2ch', null],
    ['s16le twoch 48000Hz', null],
    ['', null],
    [undefined, null],
  ];
  for (const [text, want] of cases) assert.deepStrictEqual(format.parseSampleFormat(text), want, String(text));
});

test('defaultFormat agrees with the running sound server', needsServer, async () => {
  const sink = execFileSync('pactl', ['get-default-sink'], { encoding: 'utf8' }).trim();
  const got = await format.defaultFormat();
  assert.strictEqual(got.source, 'pactl');
  assert.strictEqual(got.sink, sink);
  // The private server runs at 48 kHz in stereo.
  assert.strictEqual(got.sampleRate, 48000);
  assert.strictEqual(got.channels, 2);
});

// The examples, run as a user would, while the pattern plays.
const examples = path.join(packagePath, 'examples');
function runExample(args, { signalAfterMs, signal = 'SIGINT', timeout = 30000 } = {}) {
  return new Promise((resolve) => {
    const child = require('node:child_process').spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const killer = setTimeout(() => child.kill('SIGKILL'), timeout);
    if (signalAfterMs) setTimeout(() => child.kill(signal), signalAfterMs);
    child.on('close', (code, sig) => {
      clearTimeout(killer);
      resolve({ code, signal: sig, stdout, stderr });
    });
  });
}

test('examples/pipe.js feeds the PCM to the program it starts, never to its own output', needsServer, async (t) => {
  const consumer = `const fs = require('fs'); const [out, rate, channels, code] = process.argv.slice(1);
    const chunks = []; process.stdin.on('data', (c) => chunks.push(c));
    process.stdin.on('end', () => { fs.writeFileSync(out, Buffer.concat(chunks)); fs.writeFileSync(out + '.args', rate + ' ' + channels); });
    if (code) setTimeout(() => process.exit(Number(code)), 500);`;
  const cases = [
    { name: 'until --seconds', seconds: '2', exit: '', code: 0, minFrames: 1.5 * 48000, maxMs: 6000 },
    { name: 'until the program exits', seconds: '20', exit: '3', code: 3, minFrames: 0, maxMs: 6000 },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = tmpdir(t);
      const out = path.join(dir, 'pcm.raw');
      const player = pattern.playPattern({ seconds: 3 });
      const started = Date.now();
      const r = await runExample([path.join(examples, 'pipe.js'), '--seconds', c.seconds, '--',
        process.execPath, '-e', consumer, out, '{rate}', '{channels}', c.exit]);
      const took = Date.now() - started;
      player.kill();
      assert.strictEqual(r.code, c.code, r.stdout + r.stderr);
      assert.ok(took < c.maxMs, `took ${took} ms`);
      assert.match(r.stdout, /node-velora, createDevice\./);
      if (c.minFrames) {
        assert.strictEqual(fs.readFileSync(out + '.args', 'utf8'), '48000 2');
        const bytes = fs.readFileSync(out);
        assert.ok(!bytes.includes('node-velora'));
        const frames = pattern.checkPattern(bytes, 2);
        assert.ok(frames >= c.minFrames, `only ${frames} pattern frames`);
      }
    });
  }
});

test('examples/meter.js shows a level per channel and stops when told', needsServer, async () => {
  const player = pattern.playPattern({ seconds: 3 });
  const r = await runExample([path.join(examples, 'meter.js'), '--seconds', '2.5']);
  player.kill();
  assert.strictEqual(r.code, 0, r.stderr);
  assert.match(r.stdout, /^2 channels, 48000 Hz$/m);
  const lines = r.stdout.split('\n').filter((l) => l.startsWith('ch1 '));
  assert.ok(lines.length >= 2, r.stdout);
  for (const l of lines) assert.match(l, /^ch1 +\[[# ]{40}\] +(-inf|-?\d+) dB +ch2 +\[[# ]{40}\] +(-inf|-?\d+) dB$/);
  // The pattern peaks near full scale on both channels.
  const loud = lines.map((l) => [...l.matchAll(/(-?\d+) dB/g)].map((m) => Number(m[1]))).filter((dbs) => dbs.length === 2 && dbs.every((db) => db > -6));
  assert.ok(loud.length >= 1, r.stdout);
  assert.match(r.stdout, /Stopped\.\n/);
});

test('examples/record.js writes a complete WAV file when stopped by a signal', needsServer, async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    await t.test(signal, async (t) => {
      const wav = path.join(tmpdir(t), 'cut.wav');
      const player = pattern.playPattern({ seconds: 3 });
      const r = await runExample([path.join(examples, 'record.js'), '--seconds', '20', '--out', wav],
        { signalAfterMs: 1500, signal });
      player.kill();
      assert.deepStrictEqual([r.code, r.signal], [0, null], r.stderr);
      const w = readWav(wav);
      assert.deepStrictEqual([w.riffSize, w.dataSize, w.channels, w.rate], [w.length - 8, w.length - 44, 2, 48000]);
      const seconds = w.dataSize / 4 / 48000;
      assert.ok(seconds > 0.8 && seconds < 2, `${seconds} s recorded`);
      assert.ok(pattern.checkPattern(w.data, 2) > 0.5 * 48000);
    });
  }
});
