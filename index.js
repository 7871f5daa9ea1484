'use strict';
// The native class, plus a stream of captured PCM and the device's format.
const binding = require('./build/Release/velora.node');
const { CaptureStream, ENDED_CODE, BUSY_CODE } = require('./lib/stream');
const { defaultFormat, defaultFormatSync } = require('./lib/format');

function createCaptureStream(options) {
  return new CaptureStream(binding.Velora, options);
}

module.exports = {
  Velora: binding.Velora,
  createCaptureStream,
  defaultFormat,
  defaultFormatSync,
  ENDED_CODE,
  BUSY_CODE,
};
