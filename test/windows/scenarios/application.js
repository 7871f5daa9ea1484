'use strict';
// Runs inside Windows node.exe: captures of one application through the
// device module's Capture, of this process (running) and of a pid that
// ended, and a stream of this process as a user makes one. Writes to
// DIR/report how each ended ({ step, hr, kind }, the stream's { code,
// message }) and whether a 'format' came first.
//   node application.js PACKAGE DIR
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const [packageDir, dir] = process.argv.slice(2);
const binding = require(path.join(packageDir, 'lib', 'binding'));
const { Capture } = binding.load(binding.DEVICE);

function capture(application) {
  return new Promise((resolve) => {
    let format = false;
    const timer = setTimeout(() => {
      native.stop();
      resolve({ timedOut: true, format });
    }, 10000);
    const native = new Capture({ device: '', sampleRate: 0, channels: 0, float: false, keepAlive: false, application },
      (event, error) => {
        if (event === 'format') format = true;
        if (event !== 'end') return;
        clearTimeout(timer);
        resolve({ error, format });
      });
    native.start();
  });
}

(async () => {
  // A process that ran and has ended: its pid names none now.
  const ended = spawnSync(process.execPath, ['-e', 'console.log(process.pid)'], { encoding: 'utf8' });
  const running = await capture(process.pid);
  const gone = await capture(Number(ended.stdout.trim()));
  const stream = require(packageDir).createCaptureStream({ application: process.pid });
  const streamed = await new Promise((resolve) => {
    stream.on('format', () => resolve({ format: true }));
    stream.on('error', (err) => resolve({ code: err.code, message: err.message, application: err.application }));
  });
  fs.writeFileSync(path.join(dir, 'report'), JSON.stringify({ running, gone, streamed }));
})();
