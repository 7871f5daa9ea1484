'use strict';
// Finds and loads the package's native files by node-gyp-build's convention:
// a build from source in build/Release first, else a prebuilt binary under
// prebuilds/<platform>-<arch>. The package has two: velora.node (the class,
// on NAN) and velora_device.node (the device's format, news of a change of it
// and the streams' captures, on Node-API). A prebuilt class is one per Node
// module version, named by its tags alone (node.abi<N>.glibc.node), so that
// node-gyp-build itself still finds it; the device module is one file for
// every Node line, named by the Node-API version it needs
// (velora_device.napi<N>.glibc.node), and taken where this runtime has that
// version or a later one. When none fits or it cannot be loaded, says what
// was looked for and how to rebuild. Nothing is handed to the dynamic loader
// that could end the process instead of throwing: not the class in a runtime
// without Node's C++ API, nor a file that native-file.js finds damaged.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { checkNative } = require('./native-file');

// The loader's own class, which node:module exports, without loading that.
const Module = module.constructor;
// Its tag parsing, for prebuilt binaries only: a build needs none of it.
const nodeGypBuild = () => require('node-gyp-build');

const root = path.resolve(__dirname, '..');
// The package's own variable, since npm warns that it will drop the
// --build-from-source flag; PowerShell sets a variable its own way.
const REBUILD = process.platform === 'win32' ? '$env:VELORA_BUILD_FROM_SOURCE=1; npm rebuild velora'
  : 'VELORA_BUILD_FROM_SOURCE=1 npm rebuild velora';
const CODE = 'ERR_VELORA_NATIVE_MODULE';
const MAIN = 'velora';
const DEVICE = 'velora_device';
// The Node-API version the device module is built for (binding.gyp).
const DEVICE_NAPI = 8;

function target() {
  const runtime = process.versions.electron ? `Electron ${process.versions.electron}` : `Node ${process.version}`;
  return `${runtime}, module version ${process.versions.modules}, ${process.platform}-${process.arch}`;
}

function loadError(message, cause, { rebuild = true } = {}) {
  const hint = process.versions.electron ? 'npx @electron/rebuild -f -w velora' : REBUILD;
  const error = new Error(`velora: ${message}` + (rebuild ? `\nBuild it for this ${process.versions.electron ? 'Electron' : 'Node'} ` +
    `from source with: ${hint}\n(a build from source needs a C++ compiler; see the README)` : ''), { cause });
  error.code = CODE;
  return error;
}

// Runtimes that run Node's JavaScript but cannot take the class, which is
// built against V8's and Node's own C++ API (through NAN), not Node-API.
function foreignRuntime() {
  if (process.versions.bun || globalThis.Bun)
    return { runtime: 'Bun', version: process.versions.bun,
      why: 'Bun has only part of that API and ends the process at the first function it lacks' };
  const deno = globalThis.Deno;
  if (process.versions.deno || deno)
    return { runtime: 'Deno', version: process.versions.deno || (deno && deno.version && deno.version.deno),
      why: 'Deno loads Node-API addons only' };
  return null;
}

// The prebuilt file's name before its tags: none for the class.
const prefixOf = (name) => (name === MAIN ? '' : `${name}.`);
// The name a prebuilt binary gets: the class's for module version `version`,
// the device module's for Node-API version `version`.
const prebuildName = (name, version, libc) =>
  `${prefixOf(name)}${name === MAIN ? `node.abi${version}` : `napi${version}`}${libc ? `.${libc}` : ''}.node`;
const DEVICE_PREBUILD = /^velora_device\.napi(\d+)\.(.+)$/;

// `notes` collects what kept the loader from looking where it should.
function readdir(dir, notes) {
  try {
    return fs.readdirSync(dir);
  } catch (err) {
    noteUnseen(dir, err, notes);
    return [];
  }
}

function noteUnseen(dir, err, notes) {
  if (err.code !== 'ENOENT' && err.code !== 'ENOTDIR')
    notes.push(`Could not look into ${dir}: ${err.code === 'EACCES' || err.code === 'EPERM' ? 'permission denied' : err.code}.`);
}

function prebuildsDir(notes) {
  const { parseTuple, matchTuple, compareTuples } = nodeGypBuild();
  const tuples = readdir(path.join(root, 'prebuilds'), notes).map(parseTuple);
  const tuple = tuples.filter(matchTuple(process.platform, process.arch)).sort(compareTuples)[0];
  return tuple && path.join(root, 'prebuilds', tuple.name);
}

function prebuildOf(name, notes) {
  const dir = prebuildsDir(notes);
  if (!dir) return null;
  const { matchTags, parseTags, compareTags } = nodeGypBuild();
  const runtime = process.versions.electron ? 'electron' : 'node';
  const files = readdir(dir, notes);
  const fits = matchTags(runtime, process.versions.modules);
  if (name === DEVICE) {
    // Whatever the module version: the latest Node-API version not above this runtime's.
    const napi = Number(process.versions.napi) || 0;
    const winner = files.map((file) => [file, DEVICE_PREBUILD.exec(file)])
      .filter(([, m]) => m && Number(m[1]) <= napi && fits(parseTags(m[2])))
      .sort(([, a], [, b]) => Number(b[1]) - Number(a[1]))[0];
    return winner ? path.join(dir, winner[0]) : null;
  }
  const winner = files.filter((file) => !file.startsWith(prefixOf(DEVICE))).map(parseTags)
    .filter(fits).sort(compareTags(runtime))[0];
  return winner ? path.join(dir, winner.file) : null;
}

// The file the package loads for `name`, and what could not be looked at;
// throws when none fits. Whatever is at a build's path is taken, a directory
// too, so that load() says what is wrong with it rather than pass the build over.
function locate(name) {
  const notes = [];
  if (!process.env.PREBUILDS_ONLY)
    for (const kind of ['Release', 'Debug']) {
      const built = path.join(root, 'build', kind, `${name}.node`);
      try {
        fs.statSync(built);
        return { file: built, notes };
      } catch (err) {
        noteUnseen(path.dirname(built), err, notes);
      }
    }
  const prebuild = prebuildOf(name, notes);
  if (prebuild) return { file: prebuild, notes };
  const prebuilds = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
  const wanted = name === MAIN ? prebuildName(name, process.versions.modules)
    : `${prebuildName(name, process.versions.napi || 0)} or an earlier Node-API version`;
  throw loadError(`no native module fits ${target()}.\nLooked for ${path.join(root, 'build', 'Release', `${name}.node`)} ` +
    `and for ${wanted} (any tags) in ${prebuilds}.` +
    notes.map((note) => `\n${note}`).join(''));
}

const modulePath = (name = MAIN) => locate(name).file;
const warned = new Set();
// What this thread has loaded, by file: checked once.
const loaded = new Map();
const RTLD_NOW = os.constants.dlopen && os.constants.dlopen.RTLD_NOW;

// As require() loads a .node file, into its cache, but with every symbol
// bound at once: one the host lacks then fails the load with an error,
// instead of ending the process at the first call of it.
function dlopen(file) {
  // Other runtimes load a Node-API file their own way.
  if (foreignRuntime() || typeof process.dlopen !== 'function') return require(file);
  const key = require.resolve(file);
  if (require.cache[key]) return require.cache[key].exports;
  const addon = new Module(key, module);
  addon.filename = key;
  process.dlopen(addon, path.toNamespacedPath(key), ...(RTLD_NOW === undefined ? [] : [RTLD_NOW]));
  addon.loaded = true;
  require.cache[key] = addon;
  return addon.exports;
}

function load(name = MAIN) {
  const foreign = name === MAIN && foreignRuntime();
  if (foreign)
    throw loadError(`${foreign.runtime}${foreign.version ? ` ${foreign.version}` : ''} cannot load the Velora class's native file. ` +
      'It is built against V8\'s and Node\'s own C++ API (through NAN), not Node-API; ' +
      `${foreign.why}. A rebuild does not help: no build of it loads in ${foreign.runtime}. ` +
      'Streams, listDevices and defaultFormat work there; run the class with Node.js 18 or later, or in Electron.',
    undefined, { rebuild: false });
  const { file, notes } = locate(name);
  if (loaded.has(file)) return loaded.get(file);
  const prebuilt = !path.relative(path.join(root, 'prebuilds'), file).startsWith('..');
  const damage = checkNative(file, { prebuilt });
  if (damage) throw loadError(`cannot load ${file} into ${target()}: ${damage}.`);
  // A build may have been there, unseen.
  for (const note of notes) {
    if (warned.has(note)) continue;
    warned.add(note);
    process.emitWarning(`velora: ${note} A build there, if any, was passed over for ${path.relative(root, file)}.`,
      { code: 'VELORA_BUILD_UNSEEN' });
  }
  try {
    loaded.set(file, dlopen(file));
    return loaded.get(file);
  } catch (err) {
    // Errors the module itself throws while registering pass unchanged.
    if (err.code !== 'ERR_DLOPEN_FAILED') throw err;
    const built = /NODE_MODULE_VERSION (\d+)/.exec(err.message);
    const reason = built ? `it was built for module version ${built[1]}` : String(err.message).split('\n')[0];
    throw loadError(`cannot load ${file} into ${target()}: ${reason}.`, err);
  }
}

// The class, loaded at its first use. Where its file does not load, a
// stand-in whose call or construction throws why, so that the rest of the
// package still works.
let velora = null;
function veloraClass() {
  if (velora) return velora;
  try {
    velora = load(MAIN).Velora;
  } catch (err) {
    const why = err.code === CODE ? err : loadError(`the Velora class did not load: ${err.message}`, err, { rebuild: false });
    velora = function Velora() {
      const error = new Error(why.message, { cause: why.cause || err });
      error.code = CODE;
      throw error;
    };
  }
  return velora;
}

const lazyClass = {
  get Velora() {
    return veloraClass();
  },
};

module.exports = { load, modulePath, prebuildName, lazyClass, CODE, MAIN, DEVICE, DEVICE_NAPI };
