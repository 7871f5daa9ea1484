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
// without Node's C++ API, nor a file that native-file.js finds damaged, or
// that is no longer the file its checks passed when the install step or the
// build ran them. This file is on every first use: it loads no other module
// of its own, of Node's or of a dependency unless a load needs it.
const fs = require('node:fs');
const path = require('node:path');

// The loader's own class, which node:module exports, without loading that.
const Module = module.constructor;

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

// The tags of a prebuilt file's name as node-gyp-build reads them (runtime,
// napi, abi<N>, uv<N>, armv<N>, libc, between dots), or null where they do
// not fit this runtime; its rules, without its two modules on the load path.
function fittingTags(name, runtime) {
  const parts = name.split('.');
  if (parts.pop() !== 'node') return null;
  const tags = { file: name, specificity: 0 };
  for (const tag of parts) {
    if (tag === 'node' || tag === 'electron' || tag === 'node-webkit') tags.runtime = tag;
    else if (tag === 'napi') tags.napi = true;
    else if (tag.startsWith('abi')) tags.abi = tag.slice(3);
    else if (tag.startsWith('uv')) tags.uv = tag.slice(2);
    else if (tag.startsWith('armv')) tags.armv = tag.slice(4);
    else if (tag === 'glibc' || tag === 'musl') tags.libc = tag;
    else continue;
    tags.specificity++;
  }
  const fits = !(tags.runtime && tags.runtime !== runtime && !(tags.runtime === 'node' && tags.napi)) &&
    !(tags.abi && tags.abi !== process.versions.modules && !tags.napi) &&
    !(tags.uv && tags.uv !== (process.versions.uv || '').split('.')[0]) &&
    !(tags.armv && tags.armv !== armv()) && !(tags.libc && tags.libc !== libc());
  return fits ? tags : null;
}

// node-gyp-build's view of this process: musl where Alpine's marker is,
// unless LIBC says; the ARM version.
let ownLibc = null;
const libc = () => ownLibc || (ownLibc = process.env.LIBC ||
  (process.platform === 'linux' && fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc'));
const armv = () => process.env.ARM_VERSION || (process.arch === 'arm64' ? '8' : ((process.config || {}).variables || {}).arm_version) || '';

// Its folder, and what is in it: <platform>-<arch>[+<arch>...], the one of
// fewest architectures, so <platform>-<arch> itself wherever it is.
function prebuildsDir(notes) {
  const own = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
  try {
    return { dir: own, files: fs.readdirSync(own) };
  } catch (err) {
    if (err.code !== 'ENOENT' && err.code !== 'ENOTDIR') {
      noteUnseen(own, err, notes);
      return null;
    }
  }
  let best = null;
  for (const name of readdir(path.join(root, 'prebuilds'), notes)) {
    const m = /^([^-]+)-([^-+]+(?:\+[^-+]+)*)$/.exec(name);
    const arches = m && m[1] === process.platform && m[2].split('+');
    if (arches && arches.includes(process.arch) && (!best || arches.length < best.arches)) best = { name, arches: arches.length };
  }
  const dir = best && path.join(root, 'prebuilds', best.name);
  return dir && { dir, files: readdir(dir, notes) };
}

function prebuildOf(name, notes) {
  const found = prebuildsDir(notes);
  if (!found) return null;
  const runtime = process.versions.electron ? 'electron' : 'node';
  const napi = Number(process.versions.napi) || 0;
  let best = null;
  for (const file of found.files) {
    if (name === DEVICE) {
      // Whatever the module version: the latest Node-API version not above this runtime's.
      const m = DEVICE_PREBUILD.exec(file);
      if (m && Number(m[1]) <= napi && (!best || Number(m[1]) > best.napi) && fittingTags(m[2], runtime))
        best = { file, napi: Number(m[1]) };
    } else if (!file.startsWith(prefixOf(DEVICE))) {
      // This runtime's own files first, then a module version's over Node-API's, then the most tags.
      const tags = fittingTags(file, runtime);
      if (tags && (!best || (tags.runtime !== best.runtime ? tags.runtime === runtime
        : tags.abi !== best.abi ? !!tags.abi : tags.specificity > best.specificity))) best = tags;
    }
  }
  return best && { file: path.join(found.dir, best.file), dir: found.dir, base: best.file };
}

// The file the package loads for `name` (its folder and name, the stat of a
// build), and what could not be looked at; throws when none fits. Whatever
// is at a build's path is taken, a directory too, so that load() says what
// is wrong with it rather than pass the build over.
function locate(name) {
  const notes = [];
  if (!process.env.PREBUILDS_ONLY)
    for (const kind of ['Release', 'Debug']) {
      const dir = path.join(root, 'build', kind);
      const base = `${name}.node`;
      try {
        // No exception to make where nothing is built, the common case.
        const stat = fs.statSync(path.join(dir, base), { throwIfNoEntry: false });
        if (stat) return { file: path.join(dir, base), dir, base, stat, notes };
      } catch (err) {
        noteUnseen(dir, err, notes);
      }
    }
  const prebuild = prebuildOf(name, notes);
  if (prebuild) return { ...prebuild, notes };
  throw noneFits(name, notes);
}

function noneFits(name, notes) {
  const prebuilds = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
  const wanted = name === MAIN ? prebuildName(name, process.versions.modules)
    : `${prebuildName(name, process.versions.napi || 0)} or an earlier Node-API version`;
  return loadError(`no native module fits ${target()}.\nLooked for ${path.join(root, 'build', 'Release', `${name}.node`)} ` +
    `and for ${wanted} (any tags) in ${prebuilds}.` +
    notes.map((note) => `\n${note}`).join(''));
}

const modulePath = (name = MAIN) => locate(name).file;
const warned = new Set();
// What this thread has loaded, by file: checked once.
const loaded = new Map();
// dlopen's flag, 2 on every system with one (node:os holds it, but costs
// more to load than the rest of this file); Windows takes none.
const RTLD_NOW = process.platform === 'win32' ? undefined : 2;

// What native-file.js's checks passed, recorded beside the files by the
// install step and by scripts/build/build.js, which run them once (a sha256
// needs node:crypto, which costs more than the rest of a first use). Each
// file is named with its size, times and inode, and the module versions its
// records name (none for Node-API's). A file rewritten since has a later
// change time, one replaced another inode: either is checked in full here,
// as is one in a folder without a stamp (an install without its scripts).
// Nothing here writes one: a load only reads it.
const STAMP = 'velora-checked.json';
// Raised with every change to what the checks refuse: a stamp of other
// checks vouches for nothing.
const CHECKS = 1;
const STAT_FIELDS = ['size', 'mtimeMs', 'ctimeMs', 'ino'];
function sameFile(stat, entry) {
  for (const field of STAT_FIELDS) if (stat[field] !== entry[field]) return false;
  return true;
}
// By folder: its stamp's files, or null.
const stamps = new Map();

// Whether the stamp in the folder of `found` (from locate) names its file as it is.
function vouched({ file, dir, base, stat }) {
  let files = stamps.get(dir);
  if (files === undefined) {
    files = null;
    try {
      const stamp = JSON.parse(fs.readFileSync(path.join(dir, STAMP), 'utf8'));
      if (stamp.checks === CHECKS && stamp.platform === process.platform && stamp.arch === process.arch && stamp.files) files = stamp.files;
    } catch {}
    stamps.set(dir, files);
  }
  const entry = files && Object.hasOwn(files, base) && files[base];
  try {
    return !!entry && sameFile(stat || fs.statSync(file), entry) &&
      (entry.modules.length === 0 || entry.modules.includes(process.versions.modules));
  } catch {
    return false;
  }
}

const isPrebuilt = (file) => !path.relative(path.join(root, 'prebuilds'), file).startsWith('..');

// As require() loads a .node file, into its cache, but with every symbol
// bound at once: one the host lacks then fails the load with an error,
// instead of ending the process at the first call of it.
function dlopen(file) {
  // The path as found: the package's root is already the real one.
  if (require.cache[file]) return require.cache[file].exports;
  const addon = new Module(file, module);
  addon.filename = file;
  process.dlopen(addon, path.toNamespacedPath(file), ...(RTLD_NOW === undefined ? [] : [RTLD_NOW]));
  addon.loaded = true;
  require.cache[file] = addon;
  return addon.exports;
}

function refuseForeign(foreign) {
  throw loadError(`${foreign.runtime}${foreign.version ? ` ${foreign.version}` : ''} cannot load the Velora class's native file. ` +
    'It is built against V8\'s and Node\'s own C++ API (through NAN), not Node-API; ' +
    `${foreign.why}. A rebuild does not help: no build of it loads in ${foreign.runtime}. ` +
    'Streams, listDevices and defaultFormat work there; run the class with Node.js 18 or later, or in Electron.',
  undefined, { rebuild: false });
}

// A build may have been there, unseen.
function warnUnseen(notes, file) {
  for (const note of notes) {
    if (warned.has(note)) continue;
    warned.add(note);
    process.emitWarning(`velora: ${note} A build there, if any, was passed over for ${path.relative(root, file)}.`,
      { code: 'VELORA_BUILD_UNSEEN' });
  }
}

function dlopenError(file, err) {
  // Errors the module itself throws while registering pass unchanged.
  if (err.code !== 'ERR_DLOPEN_FAILED') return err;
  const built = /NODE_MODULE_VERSION (\d+)/.exec(err.message);
  const reason = built ? `it was built for module version ${built[1]}` : String(err.message).split('\n')[0];
  return loadError(`cannot load ${file} into ${target()}: ${reason}.`, err);
}

function load(name = MAIN) {
  const foreign = foreignRuntime();
  if (foreign && name === MAIN) refuseForeign(foreign);
  const found = locate(name);
  const { file } = found;
  if (loaded.has(file)) return loaded.get(file);
  if (!vouched(found)) {
    const damage = require('./native-file').checkNative(file, { prebuilt: isPrebuilt(file) });
    if (damage) throw loadError(`cannot load ${file} into ${target()}: ${damage}.`);
  }
  if (found.notes.length) warnUnseen(found.notes, file);
  try {
    // Other runtimes load a Node-API file their own way.
    loaded.set(file, foreign || typeof process.dlopen !== 'function' ? require(file) : dlopen(file));
  } catch (err) {
    throw dlopenError(file, err);
  }
  return loaded.get(file);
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

module.exports = { load, modulePath, prebuildName, lazyClass, CODE, MAIN, DEVICE, DEVICE_NAPI, RTLD_NOW,
  STAMP, CHECKS, STAT_FIELDS, sameFile };
