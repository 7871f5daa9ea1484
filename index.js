'use strict';
// The native class, plus a stream of captured PCM and the device's format
// and channel layout.
const { Velora } = require('./lib/binding').load();
const { CaptureStream, ENDED_CODE, BUSY_CODE } = require('./lib/stream');
const { defaultFormat, defaultFormatSync } = require('./lib/format');
const { SPEAKERS } = require('./lib/layout');

function createCaptureStream(options) {
  return new CaptureStream(Velora, options);
}

// Plain names only: that is what Node's CommonJS detection offers to `import`.
module.exports = {
  Velora,
  createCaptureStream,
  defaultFormat,
  defaultFormatSync,
  SPEAKERS,
  ENDED_CODE,
  BUSY_CODE,
};
