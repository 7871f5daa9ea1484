'use strict';
// Finds and loads the package's native files by node-gyp-build's convention:
// a build from source in build/Release first, else the prebuilt binary for
// this platform, architecture and Node module version under prebuilds/. The
// package has two: velora.node (the class) and velora_device.node (the
// device's format and news of a change of it). A prebuilt class is named by
// its tags alone (node.abi<N>.glibc.node), so that node-gyp-build itself
// still finds it; the device's file by its name and tags, without a runtime
// (velora_device.abi<N>.glibc.node). When none fits or it cannot be loaded,
// says what was looked for and how to rebuild.
const fs = require('node:fs');
const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');

const root = path.resolve(__dirname, '..');
const REBUILD = 'npm rebuild velora --build-from-source';
const CODE = 'ERR_VELORA_NATIVE_MODULE';
const MAIN = 'velora';
const DEVICE = 'velora_device';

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

// The prebuilt file's name before its tags: none for the class.
const prefixOf = (name) => (name === MAIN ? '' : `${name}.`);
// The name a prebuilt binary of `name` gets for module version `abi`.
const prebuildName = (name, abi, libc) =>
  `${prefixOf(name)}${name === MAIN ? 'node.' : ''}abi${abi}${libc ? `.${libc}` : ''}.node`;

function prebuildsDir() {
  const tuples = readdir(path.join(root, 'prebuilds')).map(nodeGypBuild.parseTuple);
  const tuple = tuples.filter(nodeGypBuild.matchTuple(process.platform, process.arch)).sort(nodeGypBuild.compareTuples)[0];
  return tuple && path.join(root, 'prebuilds', tuple.name);
}

function readdir(dir) {
  try {
    return fs.readdirSync(dir);
  } catch {
    return [];
  }
}

function prebuildOf(name) {
  const dir = prebuildsDir();
  if (!dir) return null;
  const prefix = prefixOf(name);
  const runtime = process.versions.electron ? 'electron' : 'node';
  const own = readdir(dir).filter((file) => (prefix ? file.startsWith(prefix) : !file.startsWith(prefixOf(DEVICE))));
  const winner = own.map((file) => nodeGypBuild.parseTags(prefix ? file.slice(prefix.length) : file))
    .filter(nodeGypBuild.matchTags(runtime, process.versions.modules)).sort(nodeGypBuild.compareTags(runtime))[0];
  return winner ? path.join(dir, prefix + winner.file) : null;
}

// The file the package loads for `name`: throws when none fits.
function modulePath(name = MAIN) {
  if (!process.env.PREBUILDS_ONLY)
    for (const kind of ['Release', 'Debug']) {
      const built = path.join(root, 'build', kind, `${name}.node`);
      if (fs.existsSync(built)) return built;
    }
  const prebuild = prebuildOf(name);
  if (prebuild) return prebuild;
  const prebuilds = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
  throw loadError(`no native module fits ${target()}.\nLooked for ${path.join(root, 'build', 'Release', `${name}.node`)} ` +
    `and for ${prebuildName(name, process.versions.modules)} (any tags) in ${prebuilds}.`);
}

function load(name = MAIN) {
  const file = modulePath(name);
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

module.exports = { load, modulePath, prebuildName, CODE, MAIN, DEVICE };
