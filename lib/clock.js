'use strict';
// Time and timers as the stream's parts use them, in one object that tests
// replace to drive them without waiting. Milliseconds of a monotonic clock,
// read without perf_hooks, whose loading costs as much as the package's entry.
const realClock = {
  now: () => Number(process.hrtime.bigint()) / 1e6,
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (timer) => clearTimeout(timer),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (timer) => clearInterval(timer),
};

module.exports = { realClock };
