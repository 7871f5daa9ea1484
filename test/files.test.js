'use strict';
// What the packed tarball holds: the sources and build script for a build
// from source, a prebuilt binary for every Node line, the docs; nothing of
// the tests, the benchmark or the simulated backend.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { run, packagePath } = require('./support');
const { linuxTargets, windowsTargets, filesOf } = require('../scripts/build/prebuild');
const { stamp } = require('../lib/native-file');
const { STAMP } = require('../lib/binding');

// Far above what the package needs, far below a stray build tree or Node.
const MAX_TARBALL_BYTES = 1 << 20;

function walk(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? walk(full, base) : [path.relative(base, full).split(path.sep).join('/')];
  });
}

test('npm pack holds the sources, the scripts a user runs, the prebuilt binaries and the docs, and nothing else', async (t) => {
  // As npm install leaves this tree: its stamp names this machine's files, not a user's.
  stamp(path.join(packagePath, 'prebuilds', `${process.platform}-${process.arch}`), { prebuilt: true });
  const { code, stdout, stderr } = await run('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: packagePath });
  assert.strictEqual(code, 0, stderr);
  const [packed] = JSON.parse(stdout);
  const files = packed.files.map((f) => f.path);
  const sources = walk(path.join(packagePath, 'src')).map((f) => `src/${f}`);
  assert.ok(sources.filter((f) => /\.cc$/.test(f)).length >= 3, `only ${sources.length} sources found`);
  const linux = linuxTargets();
  const prebuilds = filesOf([...linux, ...windowsTargets(linux)])
    .map((file) => path.relative(packagePath, file).split(path.sep).join('/'));
  const required = [...sources, ...prebuilds, 'binding.gyp', 'scripts/build/build.js', 'scripts/build/install.js', 'index.js',
    'index.d.ts', 'package.json', 'README.md', 'LICENSE', 'docs/design.md', 'docs/formats.md', 'docs/windows.md',
    'docs/troubleshooting.md',
    'lib/binding.js', 'lib/stream.js', 'lib/format.js', 'lib/device.js', 'lib/layout.js', 'lib/options.js',
    'examples/record.js', 'examples/pipe.js', 'examples/opus.js'];
  for (const f of required) assert.ok(files.includes(f), `${f} is missing from the package (prebuilds: npm run prebuilds)`);
  const forbidden = [/^test\//, /^bench\//, /^build\//, /(^|\/)node_modules\//, /^\.ci\//, /\.tgz$/,
    /^scripts\/(?!build\/(build|install)\.js$)/, /^(?!prebuilds\/(linux|win32)-(x64|ia32)\/(node\.abi|velora_device\.napi)\d+(\.glibc)?\.node$).*\.node$/,
    /\.o$/, /simulated/, /^docs\/development\.md$/, new RegExp(`(^|/)${STAMP.replace(/\./g, '\\.')}$`)];
  for (const f of files) for (const re of forbidden) assert.ok(!re.test(f), `${f} should not be in the package`);
  t.diagnostic(`tarball: ${packed.size} bytes, ${packed.unpackedSize} unpacked, ${files.length} files`);
  assert.ok(packed.size < MAX_TARBALL_BYTES, `the tarball is ${packed.size} bytes`);
});
