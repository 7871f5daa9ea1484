'use strict';
// Finds and loads the native module by node-gyp-build's convention: a build
// from source in build/Release first, else the prebuilt binary for this
// platform, architecture and Node module version under prebuilds/. When none
// fits or it cannot be loaded, says what was looked for and how to rebuild.
const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');

const root = path.resolve(__dirname, '..');
const REBUILD = 'npm rebuild velora --build-from-source';
const CODE = 'ERR_VELORA_NATIVE_MODULE';

function target() {
  const runtime = process.versions.electron ? `Electron ${process.versions.electron}` : `Node ${process.version}`;
  return `${runtime}, module version ${process.versions.modules}, ${process.platform}-${process.arch}`;
}

function loadError(message, cause) {
  const hint = process.versions.electron ? 'npx @electron/rebuild -f -w velora' : REBUILD;
  const error = new Error(`velora: ${message}\nBuild it for this ${process.versions.electron ? 'Electron' : 'Node'} ` +
    `from source with: ${hint}\n(a build from source needs a C++ compiler; see the README)`, { cause });
  error.code = CODE;
  return error;
}

// The file the package loads: throws when none fits.
function modulePath() {
  try {
    return nodeGypBuild.path(root);
  } catch (err) {
    const prebuilds = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
    throw loadError(`no native module fits ${target()}.\nLooked for ${path.join(root, 'build', 'Release')}` +
      `${path.sep}*.node and for node.abi${process.versions.modules}.node (any tags) in ${prebuilds}.`, err);
  }
}

function load() {
  const file = modulePath();
  try {
    return require(file);
  } catch (err) {
    // Errors the module itself throws while registering pass unchanged.
    if (err.code !== 'ERR_DLOPEN_FAILED') throw err;
    const built = /NODE_MODULE_VERSION (\d+)/.exec(err.message);
    const reason = built ? `it was built for module version ${built[1]}` : String(err.message).split('\n')[0];
    throw loadError(`cannot load ${file} into ${target()}: ${reason}.`, err);
  }
}

module.exports = { load, modulePath, CODE };
