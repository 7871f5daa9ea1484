'use strict';
// A stream of the options given (JSON) while a 1 kHz sine at half scale
// plays for SECONDS into the default sink in its own format: what it
// delivered, measured.
//   node stream-convert.js PACKAGE_DIR OPTIONS SECONDS
const velora = require(process.argv[2]);
const pattern = require('../../fixtures/pattern');
const { sineFrames, samplesOf, soundingSpan, analyse } = require('../../fixtures/sine');
const report = require('../report');

delete process.env.LD_PRELOAD;
const options = JSON.parse(process.argv[3]);
const seconds = Number(process.argv[4]);

(async () => {
  const stream = velora.createCaptureStream(options);
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  const errors = [];
  stream.on('error', (err) => errors.push(err.code || err.message));
  const drops = [];
  stream.on('drop', (d) => drops.push(d));
  const format = await new Promise((resolve) => stream.once('format', resolve));
  const device = format.device;
  const player = pattern.playFrames(sineFrames({ rate: device.sampleRate, channels: device.channels, seconds }),
    { rate: device.sampleRate, channels: device.channels });
  await new Promise((resolve) => player.on('exit', resolve));
  await new Promise((resolve) => setTimeout(resolve, 300));
  stream.stop();
  await new Promise((resolve) => stream.on('close', resolve));
  const bytes = Buffer.concat(chunks);
  const samples = samplesOf(bytes, format);
  const span = soundingSpan(samples);
  // The steady middle: the resampler's ramps at either end left out.
  const margin = Math.round(0.1 * format.sampleRate);
  const middle = samples.subarray(span.first + margin, span.last - margin);
  const { freq, snrDb, rms } = analyse(middle, format.sampleRate);
  const sizes = chunks.map((c) => c.length);
  report({ format: { sampleRate: format.sampleRate, channels: format.channels, sampleFormat: format.sampleFormat,
    frameBytes: format.frameBytes, rateSource: format.rateSource, deviceRate: device.sampleRate },
  soundingFrames: span.frames, freq, snrDb, rms, errors, drops,
  chunkSizes: { all: sizes.length, lastSize: sizes[sizes.length - 1], otherSizes: [...new Set(sizes.slice(0, -1))] } });
})();
