'use strict';
// The native class, plus streams of captured PCM, the playback devices, their
// formats and channel layouts.
const { Velora } = require('./lib/binding').load();
const { createCaptureStream } = require('./lib/stream');
const { defaultFormat, defaultFormatSync } = require('./lib/format');
const { listDevices, listDevicesSync } = require('./lib/devices');
const { SPEAKERS } = require('./lib/layout');
const { ENDED_CODE, BUSY_CODE, NOT_FOUND_CODE, GONE_CODE, QUERY_CODE, SERVER_FULL_CODE } = require('./lib/errors');

// Plain names only: that is what Node's CommonJS detection offers to `import`.
module.exports = {
  Velora,
  createCaptureStream,
  defaultFormat,
  defaultFormatSync,
  listDevices,
  listDevicesSync,
  SPEAKERS,
  ENDED_CODE,
  BUSY_CODE,
  NOT_FOUND_CODE,
  GONE_CODE,
  QUERY_CODE,
  SERVER_FULL_CODE,
};
