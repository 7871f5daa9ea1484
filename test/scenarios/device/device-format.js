'use strict';
// What the package reports of the default device: defaultFormatSync(),
// defaultFormat() and a stream's 'format', and, with CHANNEL_MAP, whether the
// pattern played in that map comes through sample-exact.
//   node device-format.js PACKAGE_DIR [CHANNEL_MAP]
const velora = require(process.argv[2]);
const pattern = require('../../fixtures/pattern');
const report = require('../report');

// A sanitizer runtime is for this process, not the programs it starts.
delete process.env.LD_PRELOAD;

const channelMap = process.argv[3];
(async () => {
  const sync = velora.defaultFormatSync();
  const promised = await velora.defaultFormat();
  const stream = velora.createCaptureStream();
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  const format = await new Promise((resolve) => stream.once('format', resolve));
  let frames = null;
  if (channelMap) {
    const player = pattern.playFrames(pattern.patternFrames(0, format.sampleRate, format.channels),
      { rate: format.sampleRate, channels: format.channels, channelMap });
    await new Promise((resolve) => player.on('exit', resolve));
    await new Promise((resolve) => setTimeout(resolve, 300));
    try {
      frames = pattern.checkPattern(Buffer.concat(chunks), format.channels);
    } catch (err) {
      frames = err.message;
    }
  }
  stream.destroy();
  report({ sync, promised, format, frames });
})();
