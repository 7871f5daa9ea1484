'use strict';
// The TypeScript declarations: they compile as users write, fail when they
// drift from the API, declare what index.js exports, and resolve the same way
// for CommonJS and ESM importers.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, run, tmpdir, packagePath, noServer } = require('./support');

const tsc = path.join(packagePath, 'node_modules', '.bin', 'tsc');
const attw = path.join(packagePath, 'node_modules', '.bin', 'attw');
const tsconfig = path.join(__dirname, 'fixtures', 'tsconfig.json');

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
    ['a timed chunk\'s time typed as a number', 'time: bigint;', 'time: number;'],
    ['the drop reason widened', "reason: 'overrun' | 'highWaterMark';", 'reason: string;'],
  ];
  const dir = tmpdir(t);
  // One compile each, all at once: tsc is slow to start.
  const results = await Promise.all(mutations.map(async ([name, from, to], i) => {
    if (!original.includes(from)) return { name, missing: from };
    const root = path.join(dir, String(i));
    const fixtures = path.join(root, 'test', 'fixtures');
    fs.mkdirSync(fixtures, { recursive: true });
    fs.writeFileSync(path.join(root, 'index.d.ts'), original.split(from).join(to));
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
  const { reports } = await runScenario('package-exports.js', [packagePath], { env: { PULSE_SERVER: noServer } });
  const [{ exports: exported }] = reports;
  assert.deepStrictEqual(exported.map(([k]) => k), declared);
  const kinds = Object.fromEntries(exported);
  for (const name of ['Velora', 'createCaptureStream', 'defaultFormat', 'defaultFormatSync'])
    assert.strictEqual(kinds[name], 'function', name);
});

test('the packed types resolve and match the code under every module resolution (arethetypeswrong)', async (t) => {
  const dir = tmpdir(t);
  const packed = await run('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', dir], { cwd: packagePath });
  assert.strictEqual(packed.code, 0, packed.stderr);
  const tarball = path.join(dir, JSON.parse(packed.stdout)[0].filename);
  const { stdout } = await run(attw, [tarball, '--format', 'json']);
  const { analysis, problems } = JSON.parse(stdout);
  assert.deepStrictEqual(problems, {}, JSON.stringify(problems, null, 1));
  const kinds = Object.values(analysis.entrypoints['.'].resolutions).map((r) => r.resolution && r.resolution.fileName);
  assert.deepStrictEqual([...new Set(kinds)], ['/node_modules/velora/index.d.ts']);
});
