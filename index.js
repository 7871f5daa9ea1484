'use strict';
// The native class, plus streams of captured PCM, the playback devices, their
// formats and channel layouts, and what plays. Each function's module, and the class's file,
// load at the first read of its name, not with the package: a program pays
// only for what it uses, and the rest works where the class's file cannot
// load (Bun, Deno, an Electron without a rebuild).
const { SPEAKERS } = require('./lib/layout');
const { ENDED_CODE, BUSY_CODE, NOT_FOUND_CODE, GONE_CODE, QUERY_CODE, SERVER_FULL_CODE, APP_NOT_FOUND_CODE,
  APP_ENDED_CODE, UNSUPPORTED_CODE } = require('./lib/errors');

// Replaced below; named here for Node's CommonJS detection.
let Velora, createCaptureStream, defaultFormat, defaultFormatSync, listDevices, listDevicesSync, listApplications,
  listApplicationsSync, watchPlayback;

// Plain names only: that is what Node's CommonJS detection offers to `import`.
module.exports = {
  Velora,
  createCaptureStream,
  defaultFormat,
  defaultFormatSync,
  listDevices,
  listDevicesSync,
  listApplications,
  listApplicationsSync,
  watchPlayback,
  SPEAKERS,
  ENDED_CODE,
  BUSY_CODE,
  NOT_FOUND_CODE,
  GONE_CODE,
  QUERY_CODE,
  SERVER_FULL_CODE,
  APP_NOT_FOUND_CODE,
  APP_ENDED_CODE,
  UNSUPPORTED_CODE,
};

const loaders = {
  Velora: () => require('./lib/binding').lazyClass.Velora,
  createCaptureStream: () => require('./lib/stream').createCaptureStream,
  defaultFormat: () => require('./lib/format').defaultFormat,
  defaultFormatSync: () => require('./lib/format').defaultFormatSync,
  listDevices: () => require('./lib/devices').listDevices,
  listDevicesSync: () => require('./lib/devices').listDevicesSync,
  listApplications: () => require('./lib/devices').listApplications,
  listApplicationsSync: () => require('./lib/devices').listApplicationsSync,
  watchPlayback: () => require('./lib/playback-watch').watchPlayback,
};
// Once read, or assigned, a name is a plain property, as the others are.
for (const [name, load] of Object.entries(loaders)) {
  const settle = (value) =>
    Object.defineProperty(module.exports, name, { value, writable: true, enumerable: true, configurable: true });
  Object.defineProperty(module.exports, name, {
    enumerable: true,
    configurable: true,
    get: () => {
      const value = load();
      settle(value);
      return value;
    },
    set: settle,
  });
}
