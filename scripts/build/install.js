#!/usr/bin/env node
// npm's install step. Keeps the prebuilt binaries that fit this Node and load
// into it; builds from source when one does not, when asked
// (VELORA_BUILD_FROM_SOURCE=1 npm install velora), or for another runtime,
// version or architecture (an Electron rebuild sets its target). Where only
// the class has no prebuild that loads and the build fails, the install still
// succeeds: the device module's prebuild serves the streams, and a use of
// Velora says why it is missing.
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const env = process.env;

// npm 11 warns that it will stop passing on configs it does not know, such
// as --build-from-source (npm_config_build_from_source); the package's own
// variable is the lasting way to ask.
function askedForSource() {
  const own = (env.VELORA_BUILD_FROM_SOURCE || '').trim().toLowerCase();
  return (own !== '' && own !== '0' && own !== 'false') || env.npm_config_build_from_source === 'true';
}

function sourceBuildReason() {
  if (askedForSource()) return 'asked for';
  if (env.npm_config_runtime && env.npm_config_runtime !== 'node') return `for ${env.npm_config_runtime}`;
  if (env.npm_config_target && env.npm_config_target.replace(/^v/, '') !== process.versions.node)
    return `for version ${env.npm_config_target}`;
  if (env.npm_config_arch && env.npm_config_arch !== process.arch) return `for ${env.npm_config_arch}`;
  return null;
}

// The prebuilt binaries the loader would take when nothing is built, as
// [name, file or null], the class's first.
function fittingPrebuilds() {
  const { modulePath, MAIN, DEVICE } = require('../../lib/binding');
  env.PREBUILDS_ONLY = '1';
  try {
    return [MAIN, DEVICE].map((name) => {
      try {
        return [name, modulePath(name)];
      } catch {
        return [name, null];
      }
    });
  } finally {
    delete env.PREBUILDS_ONLY;
  }
}

// The prebuilt files' checks, run here once so that loads need not run them
// (see lib/native-file.js); a damaged file is left unstamped, for the probe
// below and every load to refuse.
function stampPrebuilds(files) {
  const { stamp } = require('../../lib/native-file');
  for (const dir of new Set(files.filter(Boolean).map((file) => path.dirname(file)))) stamp(dir, { prebuilt: true });
}

// Through the loader, in a child: it refuses a damaged file with a reason
// rather than crash, and a crash all the same is told by its signal.
function loads(name) {
  const probe = spawnSync(process.execPath, ['-e', 'require(process.argv[1]).load(process.argv[2])',
    path.join(ROOT, 'lib', 'binding.js'), name], { env: { ...env, PREBUILDS_ONLY: '1' }, encoding: 'utf8' });
  if (probe.status === 0) return null;
  if (probe.signal) return `killed by ${probe.signal}`;
  return (probe.stderr.match(/^Error: .*$/m) || [probe.stderr.trim()])[0];
}

function main() {
  let reason = sourceBuildReason();
  // The device module's prebuild, when it fits and loads but the class's does not.
  let deviceAlone = null;
  if (!reason) {
    const fitting = fittingPrebuilds();
    stampPrebuilds(fitting.map(([, file]) => file));
    const [main, device] = fitting.map(([name, file]) => ({ file, failure: file ? loads(name) : null }));
    if (main.file && !main.failure && device.file && !device.failure) {
      console.log(`velora: using the prebuilt ${[main, device].map(({ file }) => path.relative(ROOT, file)).join(' and ')}`);
      return 0;
    }
    const failed = [main, device].find(({ file, failure }) => file && failure);
    reason = failed ? `the prebuilt ${path.relative(ROOT, failed.file)} does not load (${failed.failure})`
      : `no prebuilt binary for Node ${process.version} (module version ${process.versions.modules}) ` +
        `on ${process.platform}-${process.arch}`;
    if (device.file && !device.failure) deviceAlone = device.file;
  }
  console.log(`velora: building from source: ${reason}`);
  const build = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], { cwd: ROOT, stdio: 'inherit' });
  const status = build.status === null ? 1 : build.status;
  if (status === 0 || !deviceAlone) return status;
  console.log(`velora: the build failed; using the prebuilt ${path.relative(ROOT, deviceAlone)}. Streams, listDevices and ` +
    'defaultFormat work; Velora throws ERR_VELORA_NATIVE_MODULE until the class is built for this Node.');
  return 0;
}

process.exit(main());
