'use strict';
// The native class, plus streams of captured PCM, the playback devices, their
// formats and channel layouts.
const { lazyClass } = require('./lib/binding');
const { createCaptureStream } = require('./lib/stream');
const { defaultFormat, defaultFormatSync } = require('./lib/format');
const { listDevices, listDevicesSync, listApplications, listApplicationsSync } = require('./lib/devices');
const { watchPlayback } = require('./lib/playback-watch');
const { SPEAKERS } = require('./lib/layout');
const { ENDED_CODE, BUSY_CODE, NOT_FOUND_CODE, GONE_CODE, QUERY_CODE, SERVER_FULL_CODE } = require('./lib/errors');

// Replaced below; named here for Node's CommonJS detection.
const Velora = null;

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
};

// The class's file loads when Velora is first read, not with the package: the
// rest works where it cannot load (Bun, Deno, an Electron without a rebuild).
// In the one getter form that Node's CommonJS detection still takes for a name.
Object.defineProperty(module.exports, 'Velora', {
  enumerable: true,
  get: function () {
    return lazyClass.Velora;
  },
});
