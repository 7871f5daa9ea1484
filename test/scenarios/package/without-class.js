'use strict';
// The package in DIR where the class's file does not load: which native
// files its require loaded, what a use of Velora throws, and whether the
// device's format, the device list and a stream of the played pattern still
// work. Reports on fd 3; needs no harness, which loads the class itself.
//   node without-class.js DIR
const path = require('node:path');
const report = require('../report');
const pattern = require('../../fixtures/pattern');

// A sanitizer runtime is for this process, not the players it starts.
delete process.env.LD_PRELOAD;

const natives = () => Object.keys(require.cache).filter((file) => file.endsWith('.node')).map((file) => path.basename(file));

async function main(dir) {
  const velora = require(dir);
  const atRequire = natives();
  const uses = {};
  for (const [name, use] of [['new', () => new velora.Velora(1)], ['call', () => velora.Velora(1)]]) {
    try {
      use();
      uses[name] = null;
    } catch (err) {
      uses[name] = { code: err.code, message: err.message };
    }
  }
  const format = velora.defaultFormatSync();
  const devices = velora.listDevicesSync().map((d) => d.id);
  const stream = velora.createCaptureStream({ handleSignals: false });
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  await new Promise((resolve) => stream.once('format', resolve));
  await new Promise((resolve) => pattern.playPattern({ seconds: 1 }).on('exit', resolve));
  await new Promise((resolve) => setTimeout(resolve, 300));
  stream.stop();
  await new Promise((resolve) => stream.on('end', resolve));
  let frames;
  try {
    frames = pattern.checkPattern(Buffer.concat(chunks), 2);
  } catch (err) {
    frames = err.message;
  }
  report({ atRequire, uses, source: format.source, devices, frames, atEnd: natives() });
}

main(path.resolve(process.argv[2])).catch((err) => report({ error: err.stack }));
