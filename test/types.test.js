'use strict';
// The TypeScript declarations: they compile as users write, CommonJS and ESM,
// against every @types/node line the package supports and with TypeScript 5
// and 7; they fail when they drift from the API; they declare what index.js
// exports; and the packed package, its exports map included, resolves the
// same way for every importer (publint, arethetypeswrong).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runScenario, run, packagePath, noServer, fullRunOnly } = require('./support');

const modules = path.join(packagePath, 'node_modules');
const tsc = path.join(modules, '.bin', 'tsc');
const attw = path.join(modules, '.bin', 'attw');
const fixtures = path.join(__dirname, 'fixtures');
const tsconfig = path.join(fixtures, 'tsconfig.json');
const typedPrograms = ['typed-example.ts', 'consumer.cts', 'consumer.mts'];
// engines says node >= 18: each line's @types/node, by the folder npm puts it
// in (aliases, so that TypeScript never picks them up on its own).
const NODE_TYPES = { 18: 'types-node-18', 20: '@types/node', 22: 'types-node-22', 24: 'types-node-24', 26: 'types-node-26' };
const TYPESCRIPTS = ['typescript', 'typescript-7'];

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-types-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
let tarball;
before(async () => {
  const packed = await run('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', scratch], { cwd: packagePath });
  assert.strictEqual(packed.code, 0, packed.stderr);
  tarball = path.join(scratch, JSON.parse(packed.stdout)[0].filename);
});

const versionOf = (dir) => JSON.parse(fs.readFileSync(path.join(modules, dir, 'package.json'), 'utf8')).version;

// A project in `dir` that has the packed package installed (its index.d.ts
// replaced by `dts` when given), the @types/node of `line` as its only one,
// and the typed programs with the fixtures' compiler options.
async function project(dir, { line = 20, dts, skipLibCheck = false }) {
  const installed = path.join(dir, 'node_modules', 'velora');
  fs.mkdirSync(installed, { recursive: true });
  const untar = await run('tar', ['-xzf', tarball, '-C', installed, '--strip-components=1']);
  assert.strictEqual(untar.code, 0, untar.stderr);
  if (dts !== undefined) fs.writeFileSync(path.join(installed, 'index.d.ts'), dts);
  fs.mkdirSync(path.join(dir, 'node_modules', '@types'));
  fs.symlinkSync(path.join(modules, NODE_TYPES[line]), path.join(dir, 'node_modules', '@types', 'node'));
  for (const f of typedPrograms) fs.copyFileSync(path.join(fixtures, f), path.join(dir, f));
  const { compilerOptions } = JSON.parse(fs.readFileSync(tsconfig, 'utf8'));
  fs.writeFileSync(path.join(dir, 'tsconfig.json'),
    JSON.stringify({ compilerOptions: { ...compilerOptions, skipLibCheck }, files: typedPrograms }));
  return dir;
}

const compile = (ts, dir, ...args) => run(path.join(modules, ts, 'bin', 'tsc'), ['-p', dir, ...args]);

test('the typed example compiles against index.d.ts', async () => {
  assert.ok(fs.existsSync(tsc), 'typescript is not installed: run npm install');
  const { code, stdout } = await run(tsc, ['-p', tsconfig]);
  assert.strictEqual(code, 0, stdout);
});

test('the typed programs compile under --strict against every @types/node line, with TypeScript 5 and 7', fullRunOnly(), async () => {
  for (const ts of TYPESCRIPTS) assert.ok(fs.existsSync(path.join(modules, ts, 'bin', 'tsc')), `${ts} is not installed: run npm install`);
  assert.deepStrictEqual(TYPESCRIPTS.map((ts) => versionOf(ts).split('.')[0]), ['5', '7']);
  const lines = Object.keys(NODE_TYPES);
  // The line each alias holds is the line it is named for.
  assert.deepStrictEqual(lines.map((line) => versionOf(NODE_TYPES[line]).split('.')[0]), lines);
  const dirs = await Promise.all(lines.map((line) => project(path.join(scratch, `node-${line}`), { line })));
  // One compile each, all at once: tsc is slow to start.
  const results = await Promise.all(lines.flatMap((line, i) => TYPESCRIPTS.map(async (ts) => {
    const { code, stdout } = await compile(ts, dirs[i], '--listFiles');
    return { name: `TypeScript ${versionOf(ts)}, @types/node ${versionOf(NODE_TYPES[line])}`, line, code, stdout };
  })));
  for (const { name, line, code, stdout } of results) {
    assert.strictEqual(code, 0, `${name}:\n${stdout}`);
    // It compiled against that line's declarations and the packed ones, and no others.
    const listed = stdout.split('\n').filter((f) => /\.d\.ts$/.test(f) && !/\/(typescript(-7)?|@typescript)\//.test(f));
    const own = fs.realpathSync(path.join(modules, NODE_TYPES[line]));
    const foreign = listed.filter((f) => !f.startsWith(own + path.sep) && !/\/undici-types\//.test(f));
    assert.deepStrictEqual(foreign, [path.join(scratch, `node-${line}`, 'node_modules', 'velora', 'index.d.ts')], name);
    assert.ok(listed.includes(path.join(own, 'stream.d.ts')), name);
  }
});

test('declarations that drift from the API make the typed programs fail', fullRunOnly(), async (t) => {
  const original = fs.readFileSync(path.join(packagePath, 'index.d.ts'), 'utf8');
  const inExample = /typed-example\.ts\(\d+,\d+\): error TS/;
  const mutations = [
    ['pcm typed loosely', 'frameBytes: number, pcm: Buffer', 'frameBytes: number, pcm: any'],
    ['startCapture typed as string', 'startCapture(): number', 'startCapture(): string'],
    ['createCaptureStream renamed', 'function createCaptureStream(', 'function createStream('],
    ['format made writable', 'readonly format: CaptureFormat | null', 'format: CaptureFormat | null'],
    ['a timed chunk\'s time typed as a number', 'time: bigint;', 'time: number;'],
    ['the drop reason widened', "reason: 'overrun' | 'highWaterMark';", 'reason: string;'],
    ['padChunks loosened', 'padChunks?: boolean;', 'padChunks?: unknown;'],
  ].map(([name, from, to]) => ({ name, from, to, error: inExample }));
  // The iterator as it was, a plain AsyncIterableIterator: newer @types/node
  // make Readable's disposable, so the stream was no Readable there.
  const iterator = 'Omit<ReturnType<Readable[typeof Symbol.asyncIterator]>, keyof AsyncIterator<Chunk> | typeof Symbol.asyncIterator>';
  mutations.push(
    { name: 'the iterator not Readable\'s, @types/node 26', from: iterator, to: 'AsyncIterable<Chunk>', line: 26,
      error: /index\.d\.ts\(\d+,\d+\): error TS2430: Interface 'CaptureStream<Chunk>' incorrectly extends interface 'Readable'/ },
    { name: 'the iterator not Readable\'s, @types/node 24 with skipLibCheck', from: iterator, to: 'AsyncIterable<Chunk>', line: 24,
      skipLibCheck: true, error: /consumer\.cts\(\d+,\d+\): error TS2345: Argument of type 'CaptureStream<[^']*>' is not assignable/ },
  );
  const results = await Promise.all(mutations.map(async ({ name, from, to, line, skipLibCheck, error }, i) => {
    if (!original.includes(from)) return { name, missing: from };
    const dir = await project(path.join(scratch, `drift-${i}`), { line, skipLibCheck, dts: original.split(from).join(to) });
    const { code, stdout } = await compile('typescript', dir);
    return { name, code, stdout, error };
  }));
  t.diagnostic(`${results.length} mutations`);
  for (const r of results) {
    assert.strictEqual(r.missing, undefined, `${r.name}: index.d.ts no longer has ${r.missing}`);
    assert.notStrictEqual(r.code, 0, `${r.name} still compiles`);
    assert.match(r.stdout, r.error, r.name);
  }
});

test('index.d.ts declares exactly the values that index.js exports', async () => {
  const ts = require('typescript');
  const file = path.join(packagePath, 'index.d.ts');
  const program = ts.createProgram([file], { types: ['node'], typeRoots: [path.join(modules, '@types')] });
  const checker = program.getTypeChecker();
  const declared = checker.getExportsOfModule(checker.getSymbolAtLocation(program.getSourceFile(file)))
    .filter((s) => s.flags & ts.SymbolFlags.Value).map((s) => s.name).sort();
  const { reports } = await runScenario('package/package-exports.js', [packagePath], { env: { PULSE_SERVER: noServer } });
  const [{ exports: exported }] = reports;
  assert.deepStrictEqual(exported.map(([k]) => k), declared);
  const kinds = Object.fromEntries(exported);
  for (const name of ['Velora', 'createCaptureStream', 'defaultFormat', 'defaultFormatSync'])
    assert.strictEqual(kinds[name], 'function', name);
});

test('the packed package passes publint, and its types resolve and match the code under every module resolution (arethetypeswrong)',
  async () => {
    const { publint } = await import('publint');
    const { formatMessage } = await import('publint/utils');
    const bytes = fs.readFileSync(tarball);
    const { messages, pkg } = await publint({ pack: { tarball: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length) } });
    assert.deepStrictEqual(messages.map((m) => `${m.type}: ${formatMessage(m, pkg)}`), []);

    const { stdout } = await run(attw, [tarball, '--format', 'json']);
    const { analysis, problems } = JSON.parse(stdout);
    assert.deepStrictEqual(problems, {}, JSON.stringify(problems, null, 1));
    assert.deepStrictEqual(Object.keys(analysis.entrypoints), ['.', './package.json']);
    const kinds = Object.values(analysis.entrypoints['.'].resolutions).map((r) => r.resolution && r.resolution.fileName);
    assert.deepStrictEqual([...new Set(kinds)], ['/node_modules/velora/index.d.ts']);
  });
