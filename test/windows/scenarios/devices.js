'use strict';
// Runs inside Windows node.exe: the playback devices as the package lists
// them, then a stream on the one that is not the default, or on the default
// one converted (OPTIONS, JSON). Says when the stream flows (DIR/ready),
// stops half a second after the host says it has played (DIR/played), and
// writes the list and what arrived to DIR/report.
//   node devices.js PACKAGE DIR OPTIONS
const fs = require('node:fs');
const path = require('node:path');

const [packageDir, dir, optionsJson] = process.argv.slice(2);
const velora = require(packageDir);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

(async () => {
  const listed = await velora.listDevices();
  const listedSync = velora.listDevicesSync();
  const { other, ...options } = JSON.parse(optionsJson);
  if (other) options.device = listed.find((d) => d.channels === 1).id;
  const stream = velora.createCaptureStream(options);
  const chunks = [];
  const errors = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('error', (err) => errors.push(err.message));
  const format = await new Promise((resolve) => stream.once('format', resolve));
  fs.writeFileSync(path.join(dir, 'ready'), '');
  while (!fs.existsSync(path.join(dir, 'played'))) await sleep(20);
  await sleep(500);
  stream.stop();
  await new Promise((resolve) => stream.on('close', resolve));
  fs.writeFileSync(path.join(dir, 'capture.raw'), Buffer.concat(chunks));
  fs.writeFileSync(path.join(dir, 'report'), JSON.stringify({ listed, listedSync, format, errors }));
})();
