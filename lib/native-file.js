'use strict';
// What can be told of a native file before the dynamic loader takes it. The
// loader maps what a file's headers name whether or not the file holds it,
// and applies its relocations wherever they point: a truncated or damaged
// file raises SIGBUS or SIGSEGV there, or fails an assertion that ends the
// process, where no JavaScript can catch it. So the headers, the machine,
// the extent of every table and segment, and the relocations are checked
// here, each by reading only that part of the file; a prebuilt binary is also
// compared with the sha256 recorded when it was made, since damaged code
// passes every other check. The install step and the build run these once
// and stamp the files that pass (stamp() below); the loader runs them only
// for a file its stamp does not vouch for. A change to what they refuse
// needs CHECKS in binding.js raised.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Beside the prebuilt binaries of each platform, in sha256sum's format.
const MANIFEST = 'SHA256SUMS';

const ELF_MACHINES = { x64: 62, ia32: 3, arm64: 183, arm: 40, ppc64: 21, s390x: 22, riscv64: 243, loong64: 258,
  mips: 8, mipsel: 8, mips64el: 8 };
const PE_MACHINES = { x64: 0x8664, ia32: 0x14c, arm64: 0xaa64, arm: 0x1c4 };
const WIDE = new Set(['x64', 'arm64', 'ppc64', 's390x', 'riscv64', 'loong64', 'mips64el']);
const machineName = (table, n) => Object.keys(table).find((arch) => table[arch] === n) || `machine ${n}`;

// Why a file is refused; any other error is a fault of the check itself.
class Unfit extends Error {}
const damaged = (what) => { throw new Unfit(what); };
const truncated = (size, what, end) =>
  damaged(`it is ${size} bytes long, but its ${what} ends at byte ${end}: the file is truncated or damaged`);

const ELF_MAGIC = 0x7f454c46;
const MZ = 0x4d5a;

// What the first four bytes of a file say it is, for a file of the wrong kind.
function kindOf(head) {
  const magic = head.getUint32(0);
  if (magic === ELF_MAGIC) return 'it is an ELF file';
  if (magic >>> 16 === MZ) return 'it is a Windows DLL or program (PE)';
  if ([0xfeedface, 0xfeedfacf, 0xcefaedfe, 0xcffaedfe, 0xcafebabe].includes(magic)) return 'it is a macOS binary (Mach-O)';
  return `it starts with ${magic.toString(16).padStart(8, '0')}`;
}

// Reads of the open file, as DataViews (far cheaper than Buffer's readers
// before the code is optimized), that never come back short unnoticed.
function reader(fd, size) {
  return (offset, length, what) => {
    if (offset + length > size) truncated(size, what, offset + length);
    const bytes = Buffer.alloc(length);
    if (fs.readSync(fd, bytes, 0, length, offset) !== length) truncated(size, what, offset + length);
    return new DataView(bytes.buffer, bytes.byteOffset, length);
  };
}

function checkElf(read, size, arch, abi) {
  if (size < 16) damaged(`it is ${size} bytes long, too short for an ELF header`);
  const ident = read(0, 16, 'ELF header');
  if (ident.getUint32(0) !== ELF_MAGIC) damaged(`invalid ELF header: ${kindOf(ident)}`);
  const [cls, data] = [ident.getUint8(4), ident.getUint8(5)];
  if ((cls !== 1 && cls !== 2) || (data !== 1 && data !== 2)) damaged('invalid ELF header: unknown class or byte order');
  const wide = cls === 2;
  const little = data === 1;
  if (arch in ELF_MACHINES && wide !== WIDE.has(arch))
    damaged(`it is a ${wide ? 64 : 32}-bit ELF file, and this process is ${WIDE.has(arch) ? 64 : 32}-bit (${arch})`);
  if (little !== (os.endianness() === 'LE')) damaged(`it is a ${little ? 'little' : 'big'}-endian ELF file`);
  const headerSize = wide ? 64 : 52;
  if (size < headerSize) damaged(`it is ${size} bytes long, too short for an ELF header`);
  const h = read(0, headerSize, 'ELF header');
  const u16 = (v, o) => v.getUint16(o, little);
  const u32 = (v, o) => v.getUint32(o, little);
  // Past 2^53 a number loses precision, but stays far past any file's end.
  const addr = wide ? (v, o) => (little ? v.getUint32(o, true) + v.getUint32(o + 4, true) * 2 ** 32
    : v.getUint32(o) * 2 ** 32 + v.getUint32(o + 4)) : u32;
  const type = u16(h, 16);
  if (type !== 3) damaged(`it is an ELF ${{ 1: 'object file', 2: 'executable', 4: 'core dump' }[type] || `file of type ${type}`}, ` +
    'not a shared object');
  const machine = u16(h, 18);
  if (arch in ELF_MACHINES && machine !== ELF_MACHINES[arch])
    damaged(`it is built for ${machineName(ELF_MACHINES, machine)}, and this process is ${arch}`);
  const at = wide ? { phoff: 32, shoff: 40, ehsize: 52 } : { phoff: 28, shoff: 32, ehsize: 40 };
  const [phoff, shoff] = [addr(h, at.phoff), addr(h, at.shoff)];
  const [ehsize, phentsize, phnum, shentsize, shnum, shstrndx] = [0, 2, 4, 6, 8, 10].map((d) => u16(h, at.ehsize + d));
  const phSize = wide ? 56 : 32;
  const shSize = wide ? 64 : 40;
  if (u32(h, 20) !== 1 || ehsize !== headerSize || phentsize !== phSize || phnum === 0 || phnum === 0xffff)
    damaged('its ELF header is damaged');

  const ph = read(phoff, phnum * phSize, 'program header table');
  const segments = [];
  for (let i = 0; i < phnum; i++) {
    const o = i * phSize;
    const p = wide
      ? { type: u32(ph, o), offset: addr(ph, o + 8), vaddr: addr(ph, o + 16), filesz: addr(ph, o + 32), memsz: addr(ph, o + 40) }
      : { type: u32(ph, o), offset: u32(ph, o + 4), vaddr: u32(ph, o + 8), filesz: u32(ph, o + 16), memsz: u32(ph, o + 20) };
    if (p.type !== 1 && p.type !== 2) continue;
    if (p.offset + p.filesz > size) truncated(size, p.type === 1 ? `loadable segment ${i}` : 'dynamic section', p.offset + p.filesz);
    if (p.filesz > p.memsz) damaged(`its program header ${i} is damaged`);
    segments.push(p);
  }
  const loads = segments.filter((p) => p.type === 1);
  if (!loads.length) damaged('it has no loadable segment');
  // The same bytes described twice: the sections by file offset and address
  // must sit where the segments that map them say.
  const mapped = (offset, vaddr, length) => loads.some((p) =>
    offset >= p.offset && offset + length <= p.offset + p.filesz && vaddr - p.vaddr === offset - p.offset);
  const dynamics = segments.filter((p) => p.type === 2);
  for (const p of dynamics)
    if (!mapped(p.offset, p.vaddr, p.filesz)) damaged('its dynamic section lies outside its loadable segments: the file is damaged');
  const elf = { read, wide, little, machine, loads, addr, u32, abi, symbols: null };
  checkSections(elf, size, { shoff, shnum, shentsize, shstrndx, shSize, mapped });
  return dynamics.length ? checkDynamic(elf, dynamics[0]) : [];
}

// The relocation type the dynamic linker asserts for the first DT_RELACOUNT
// (DT_RELCOUNT) entries, by machine: any other ends the process.
const RELATIVE = { 62: 8, 3: 8, 183: 1027, 40: 23, 21: 22, 22: 12, 243: 3, 258: 3 };

// The dynamic section, and the relocations the dynamic linker applies while
// loading: it writes where each one says, so a damaged entry crashes it.
function checkDynamic(elf, dynamic) {
  const { read, wide, loads, addr } = elf;
  const word = wide ? 8 : 4;
  const table = read(dynamic.offset, dynamic.filesz, 'dynamic section');
  const tags = new Map();
  const strings = [];
  for (let o = 0; o + 2 * word <= table.byteLength; o += 2 * word) {
    const tag = addr(table, o);
    const value = addr(table, o + word);
    if (tag === 0) break;
    if (tag === 1 || tag === 14 || tag === 15 || tag === 29) strings.push(value);  // NEEDED, SONAME, RPATH, RUNPATH
    else tags.set(tag, value);
  }
  const offsetOf = (vaddr, length) => {
    const p = loads.find((l) => vaddr >= l.vaddr && vaddr + length <= l.vaddr + l.filesz);
    return p ? p.offset + (vaddr - p.vaddr) : -1;
  };
  const fileOffset = (vaddr, length, what) => {
    const at = offsetOf(vaddr, length);
    if (at < 0) damaged(`its ${what} lies outside its loadable segments: the file is damaged`);
    return at;
  };
  const imageEnd = Math.max(...loads.map((l) => l.vaddr + l.memsz));
  const inImage = (vaddr, length) => {
    for (const l of loads) if (vaddr >= l.vaddr && vaddr + length <= l.vaddr + l.memsz) return true;
    return false;
  };
  if (tags.has(5)) {
    const stringsSize = tags.get(10) || 0;
    fileOffset(tags.get(5), stringsSize, 'string table');
    if (strings.some((offset) => offset >= stringsSize)) damaged('its dynamic section is damaged');
  }
  for (const [tag, what] of [[6, 'symbol table'], [4, 'hash table'], [0x6ffffef5, 'hash table'], [0x6ffffff0, 'version table'],
    [0x6ffffffe, 'version table'], [25, 'init array'], [26, 'fini array']])
    if (tags.has(tag)) fileOffset(tags.get(tag), tag === 25 ? tags.get(27) || 0 : tag === 26 ? tags.get(28) || 0 : 1, what);
  const relative = RELATIVE[elf.machine];
  const relocated = new Map();  // address: addend (null without)
  // [table, its size, entries that must be relative, with addends]
  const tables = [[7, 8, 0x6ffffff9, true], [17, 18, 0x6ffffffa, false], [23, 2, null, tags.get(20) === 7]];
  for (const [at, sizeTag, countTag, withAddend] of tables) {
    if (!tags.has(at)) continue;
    const length = tags.get(sizeTag) || 0;
    const entry = (withAddend ? 3 : 2) * word;
    if (length % entry) damaged('its relocation table is damaged');
    const view = read(fileOffset(tags.get(at), length, 'relocation table'), length, 'relocation table');
    const count = countTag && tags.has(countTag) ? tags.get(countTag) : 0;
    if (count > length / entry) damaged('its relocation table is damaged');
    // The file's byte order is this machine's (checked above), so plain
    // word reads serve, the cheapest there are; there can be thousands.
    const w = new Uint32Array(view.buffer, view.byteOffset, length / 4);
    const [lo, hi] = elf.little ? [0, 1] : [1, 0];
    const symbols = elf.symbols === null ? Infinity : elf.symbols;
    for (let k = 0, i = 0; k < w.length; k += entry / 4, i++) {
      const where = wide ? w[k + lo] + w[k + hi] * 2 ** 32 : w[k];
      const type = wide ? w[k + 2 + lo] : w[k + 1] & 0xff;
      const symbol = wide ? w[k + 2 + hi] : w[k + 1] >>> 8;
      if (type === 0) continue;
      const addend = !withAddend ? null : wide ? w[k + 4 + lo] + w[k + 4 + hi] * 2 ** 32 : w[k + 2];
      if (!inImage(where, word) || symbol >= symbols || (i < count && relative !== undefined && type !== relative) ||
        (addend !== null && type === relative && addend > imageEnd)) damaged(`its relocation table is damaged (entry ${i})`);
      if (type === relative) relocated.set(where, addend);
    }
  }
  return checkModuleVersion(elf, relocated, offsetOf);
}

// The record Node's NODE_MODULE macros leave in the data: the module version,
// flags, a null handle, then pointers, each relocated, to the source's name,
// one of two register functions and the module's name (an identifier), and
// two nulls. With every symbol bound at load, a build for another Node fails
// on a symbol before Node could read the version there, so it is read here.
// Other data can look alike, so the file is refused only when no such record
// holds this process's version. Returns the versions found.
function checkModuleVersion(elf, relocated, offsetOf) {
  const word = elf.wide ? 8 : 4;
  const at = (record, field) => relocated.has(record + 8 + field * word);
  const versions = [];
  for (const [pointer, target] of relocated) {
    const record = pointer - (8 + 4 * word);
    if (at(record, 0) || !at(record, 1) || at(record, 2) === at(record, 3) || at(record, 5) || at(record, 6)) continue;
    const offset = offsetOf(record, 8 + word);
    if (offset < 0) continue;
    const head = elf.read(offset, 8 + word, 'module record');
    const [version, flags, handle] = [elf.u32(head, 0), elf.u32(head, 4), elf.addr(head, 8)];
    if (version === 0 || version >= 0x10000 || flags !== 0 || handle !== 0) continue;
    const name = target === null ? -1 : offsetOf(target, 64);
    const text = name < 0 ? null : elf.read(name, 64, 'module name');
    if (text && !/^[A-Za-z_]\w*\0/.test(Buffer.from(text.buffer, text.byteOffset, 64).toString('latin1'))) continue;
    versions.push(String(version));
  }
  if (elf.abi && versions.length && !versions.includes(elf.abi)) damaged(`it was built for module version ${versions[0]}`);
  return versions;
}

function checkSections(elf, size, { shoff, shnum, shentsize, shstrndx, shSize, mapped }) {
  const { read, wide, addr, u32 } = elf;
  if (shoff === 0) return;
  if (shentsize !== shSize) damaged('its ELF header is damaged');
  // With 0 here, the count is in the first entry (more than 0xff00 sections).
  const count = shnum || addr(read(shoff, shSize, 'section header table'), wide ? 32 : 20);
  const sh = read(shoff, count * shSize, 'section header table');
  if (shstrndx !== 0xffff && shstrndx >= count) damaged('its ELF header is damaged');
  for (let i = 1; i < count; i++) {
    const o = i * shSize;
    const s = wide
      ? { type: u32(sh, o + 4), flags: addr(sh, o + 8), addr: addr(sh, o + 16), offset: addr(sh, o + 24), size: addr(sh, o + 32) }
      : { type: u32(sh, o + 4), flags: u32(sh, o + 8), addr: u32(sh, o + 12), offset: u32(sh, o + 16), size: u32(sh, o + 20) };
    if (s.type === 8 || s.type === 0) continue;  // SHT_NOBITS, SHT_NULL: nothing in the file
    if (s.offset + s.size > size) truncated(size, `section ${i}`, s.offset + s.size);
    if ((s.flags & 2) && s.size && !mapped(s.offset, s.addr, s.size))
      damaged(`its section ${i} lies outside the segments that should map it: the file is damaged`);
    if (s.type === 11) elf.symbols = Math.floor(s.size / (wide ? 24 : 16));  // SHT_DYNSYM
  }
}

function checkPe(read, size, arch) {
  if (size < 64) damaged(`it is ${size} bytes long, too short for a DLL header`);
  const dos = read(0, 64, 'DOS header');
  if (dos.getUint16(0) !== MZ) damaged(`it is no DLL: ${kindOf(dos)}`);
  const pe = dos.getUint32(0x3c, true);
  const coff = read(pe, 24, 'PE header');
  if (coff.getUint32(0) !== 0x50450000) damaged('it is no DLL: the PE signature is missing');
  const machine = coff.getUint16(4, true);
  if (arch in PE_MACHINES && machine !== PE_MACHINES[arch])
    damaged(`it is built for ${machineName(PE_MACHINES, machine)}, and this process is ${arch}`);
  const [sections, optionalSize, characteristics] = [6, 20, 22].map((o) => coff.getUint16(o, true));
  if (!(characteristics & 0x2000)) damaged('it is a Windows program, not a DLL');
  if (optionalSize < 64) damaged('its PE header is damaged');
  const optional = read(pe + 24, optionalSize, 'optional header');
  const magic = optional.getUint16(0, true);
  if (magic !== 0x10b && magic !== 0x20b) damaged('its PE header is damaged');
  const [imageSize, headersSize] = [optional.getUint32(56, true), optional.getUint32(60, true)];
  if (headersSize > size) truncated(size, 'headers', headersSize);
  const table = read(pe + 24 + optionalSize, sections * 40, 'section table');
  for (let i = 0; i < sections; i++) {
    const o = i * 40;
    const [virtualSize, virtualAddress, rawSize, rawPointer] = [8, 12, 16, 20].map((d) => table.getUint32(o + d, true));
    if (rawSize && rawPointer + rawSize > size) truncated(size, `section ${i}`, rawPointer + rawSize);
    if (virtualAddress + Math.max(virtualSize, rawSize ? 1 : 0) > imageSize)
      damaged(`its section ${i} lies outside the image: the file is damaged`);
  }
}

// Why `file` cannot be handed to the dynamic loader, or null when nothing
// speaks against it, and the module versions its records name. Only the
// headers and tables are read. With `abi` null, any module version passes.
function inspect(file, { platform = process.platform, arch = process.arch, abi = process.versions.modules } = {}) {
  let fd;
  try {
    const stat = fs.statSync(file);
    if (stat.isDirectory()) return { reason: 'it is a directory, not a native module', modules: [] };
    if (!stat.isFile()) return { reason: 'it is not a regular file', modules: [] };
    fd = fs.openSync(file, 'r');
    const read = reader(fd, stat.size);
    if (platform === 'win32') checkPe(read, stat.size, arch);
    else if (platform !== 'darwin') return { reason: null, modules: checkElf(read, stat.size, arch, abi) };
    return { reason: null, modules: [] };
  } catch (err) {
    const reason = err instanceof Unfit ? err.message : err.code === 'EACCES' || err.code === 'EPERM' ? 'it cannot be read (permission denied)'
      : err.code ? `it cannot be read (${err.code})` : null;
    if (reason === null) throw err;
    return { reason, modules: [] };
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

const checkFile = (file, target) => inspect(file, target).reason;

// The recorded sha256 of each file in `dir` ({ name: hex }); empty without a manifest.
function readManifest(dir) {
  let text;
  try {
    text = fs.readFileSync(path.join(dir, MANIFEST), 'latin1');
  } catch {
    return {};
  }
  const sums = {};
  for (const m of text.matchAll(/^([0-9a-f]{64}) [ *](.+)$/gm)) sums[m[2]] = m[1];
  return sums;
}

// Loaded only when needed: it takes milliseconds.
const sha256 = (file) => require('node:crypto').createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Why a prebuilt `file` is not the one its folder's manifest records; null
// when it is, undefined when the manifest does not list it.
function unlikeRecord(file) {
  const recorded = readManifest(path.dirname(file))[path.basename(file)];
  if (!recorded) return undefined;
  let sum = null;
  try {
    sum = sha256(file);
  } catch {}
  return sum === recorded ? null : `its contents differ from the sha256 recorded in ${MANIFEST} when it was made: ` +
    'the file is damaged (installing velora again restores it)';
}

// Why `file` cannot be loaded, or null. A prebuilt binary as its folder's
// manifest records it is the one that was built and loaded when it was made:
// its sha256 is all there is to check. Any other file, and one that differs
// from the record, is read for what is wrong with it.
function checkNative(file, { prebuilt = false, ...target } = {}) {
  const unlike = prebuilt ? unlikeRecord(file) : undefined;
  if (unlike === null) return null;
  return checkFile(file, target) || unlike || null;
}

const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// Checks every native file in `dir` in full, its structure and, for prebuilt
// ones, its sha256 too, and writes binding.js's stamp of those that pass, in
// place of any there. Returns why each other one failed, by name. A file the
// stamp cannot be written beside is left to be checked at each load.
function stamp(dir, { prebuilt = false } = {}) {
  const { STAMP, CHECKS, STAT_FIELDS, sameFile } = require('./binding');
  const names = fs.readdirSync(dir).filter((name) => name.endsWith('.node'));
  const statOf = (name) => {
    try {
      return fs.statSync(path.join(dir, name));
    } catch {
      return null;
    }
  };
  const temp = path.join(dir, `.${STAMP}.${process.pid}`);
  const failed = {};
  try {
    // A change within the file system's current tick could leave a file's
    // times as they are: so only files last changed before the tick of a
    // write made now are recorded, and any later change gives them a new
    // change time. Where times have whole seconds, that can take one.
    let now;
    let stats;
    for (let waited = 0; ; waited += 20) {
      fs.rmSync(temp, { force: true });
      fs.writeFileSync(temp, '');
      now = fs.statSync(temp).ctimeMs;
      stats = names.map(statOf);
      if (stats.every((s) => !s || s.ctimeMs < now) || waited >= 2500) break;
      sleep(20);
    }
    const files = {};
    names.forEach((name, i) => {
      const file = path.join(dir, name);
      const { reason, modules } = inspect(file, { abi: null });
      const why = reason || (prebuilt && unlikeRecord(file)) || null;
      if (why) failed[name] = why;
      const after = statOf(name);
      if (!why && stats[i] && stats[i].ctimeMs < now && after && sameFile(after, stats[i]))
        files[name] = { ...Object.fromEntries(STAT_FIELDS.map((field) => [field, after[field]])), modules };
    });
    fs.writeFileSync(temp, JSON.stringify({ checks: CHECKS, platform: process.platform, arch: process.arch, files }));
    fs.renameSync(temp, path.join(dir, STAMP));
  } catch (err) {
    if (!['EACCES', 'EPERM', 'EBUSY', 'EROFS', 'ENOSPC', 'EDQUOT'].includes(err.code)) throw err;
    fs.rmSync(temp, { force: true });
  }
  return failed;
}

module.exports = { checkNative, checkFile, stamp, readManifest, sha256, MANIFEST };
