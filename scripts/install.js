#!/usr/bin/env node
// npm's install step. Keeps the prebuilt binary that fits this Node and loads
// into it; builds from source when none does, when asked
// (npm install --build-from-source), or for another runtime, version or
// architecture (an Electron rebuild sets its target).
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const env = process.env;

function sourceBuildReason() {
  if (env.npm_config_build_from_source === 'true') return 'asked for';
  if (env.npm_config_runtime && env.npm_config_runtime !== 'node') return `for ${env.npm_config_runtime}`;
  if (env.npm_config_target && env.npm_config_target.replace(/^v/, '') !== process.versions.node)
    return `for version ${env.npm_config_target}`;
  if (env.npm_config_arch && env.npm_config_arch !== process.arch) return `for ${env.npm_config_arch}`;
  return null;
}

// The prebuilt binary the loader would take when nothing is built.
function fittingPrebuild() {
  env.PREBUILDS_ONLY = '1';
  try {
    return require('node-gyp-build').path(ROOT);
  } catch {
    return null;
  } finally {
    delete env.PREBUILDS_ONLY;
  }
}

function loads(file) {
  const probe = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', file], { encoding: 'utf8' });
  return probe.status === 0 ? null : (probe.stderr.match(/^Error: .*$/m) || [probe.stderr.trim()])[0];
}

function main() {
  let reason = sourceBuildReason();
  if (!reason) {
    const prebuild = fittingPrebuild();
    const failure = prebuild && loads(prebuild);
    if (prebuild && !failure) {
      console.log(`velora: using the prebuilt ${path.relative(ROOT, prebuild)}`);
      return 0;
    }
    reason = prebuild ? `the prebuilt ${path.relative(ROOT, prebuild)} does not load (${failure})`
      : `no prebuilt binary for Node ${process.version} (module version ${process.versions.modules}) ` +
        `on ${process.platform}-${process.arch}`;
  }
  console.log(`velora: building from source: ${reason}`);
  const build = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], { cwd: ROOT, stdio: 'inherit' });
  return build.status === null ? 1 : build.status;
}

process.exit(main());
