'use strict';
// Time and timers as the stream's parts use them, in one object that tests
// replace to drive them without waiting.
const { performance } = require('node:perf_hooks');

const realClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (timer) => clearTimeout(timer),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (timer) => clearInterval(timer),
};

module.exports = { realClock };
