'use strict';
// Preloaded (node -r) into the velora command, to put it where a test wants:
//   VELORA_TEST_SIGNAL=NAME   the process gets the signal as the command
//                             starts to load the package, before any capture
//   VELORA_TEST_LOST_STOP=1   a stream's stop() does nothing, as a stop the
//                             capture missed: the stream goes on delivering
const Module = require('node:module');
const path = require('node:path');

const load = Module._load;
Module._load = function (request, parent, ...rest) {
  if (request !== '..' || !parent || !parent.filename.endsWith(path.join('bin', 'velora.js')))
    return load.call(this, request, parent, ...rest);
  Module._load = load;
  if (process.env.VELORA_TEST_SIGNAL) process.kill(process.pid, process.env.VELORA_TEST_SIGNAL);
  const velora = load.call(this, request, parent, ...rest);
  if (process.env.VELORA_TEST_LOST_STOP) {
    const create = velora.createCaptureStream;
    velora.createCaptureStream = (options) => Object.assign(create(options), { stop() {} });
  }
  return velora;
};
