'use strict';
// Ten stop-start cycles to settle, then a hundred more; reports the threads,
// descriptors and memory of the process before and after those, and the calls.
//   node cycles.js
const fs = require('node:fs');
const { Velora, report, sleep } = require('../harness');

const threads = () => fs.readdirSync('/proc/self/task').length;
const fds = () => fs.readdirSync('/proc/self/fd').length;

async function main() {
  const o = new Velora();
  let calls = 0;
  o.registerCapture(() => calls++);
  const cycle = async () => {
    o.startCapture();
    await sleep(30);
    o.stopCapture();
    await sleep(30);
  };
  for (let i = 0; i < 10; i++) await cycle();
  await sleep(200);
  global.gc && gc();
  const before = { threads: threads(), fds: fds(), rss: process.memoryUsage().rss };
  for (let i = 0; i < 100; i++) await cycle();
  await sleep(200);
  global.gc && gc();
  report({ before, after: { threads: threads(), fds: fds(), rss: process.memoryUsage().rss }, calls });
}

main();
