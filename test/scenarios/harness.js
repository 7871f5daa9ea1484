'use strict';
// What a scenario of the class needs: the module the package loads, the test
// pattern, and a way to report to the test on fd 3.
const { modulePath } = require('../support');

// A sanitizer runtime is for this process, not the players it starts.
delete process.env.LD_PRELOAD;

module.exports = {
  Velora: require(modulePath).Velora,
  pattern: require('../fixtures/pattern'),
  report: require('./report'),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  // Keeps the script thread from its loop, as a busy program does.
  busy(ms) {
    const until = performance.now() + ms;
    while (performance.now() < until);
  },
};
