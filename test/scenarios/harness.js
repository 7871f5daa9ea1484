'use strict';
// What a scenario needs: the module the package loads, the test pattern, a
// way to report to the test on fd 3, and what scenarios do alike.
const { modulePath, noServer, soundServerIn } = require('../support');
const pattern = require('../fixtures/pattern');

// A sanitizer runtime is for this process, not the players it starts.
delete process.env.LD_PRELOAD;

module.exports = {
  Velora: require(modulePath).Velora,
  pattern,
  report: require('./report'),
  noServer,
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  // Keeps the script thread from its loop, as a busy program does.
  busy(ms) {
    const until = performance.now() + ms;
    while (performance.now() < until);
  },
  // Plays the pattern (pattern.playPattern's options); resolves once the
  // player has exited.
  played(options) {
    const player = pattern.playPattern(options);
    return new Promise((resolve) => player.on('exit', resolve));
  },
  // How many frames of the pattern captured bytes hold, or why they are not
  // the pattern.
  patternIn(bytes, channels) {
    try {
      return { frames: pattern.checkPattern(bytes, channels), error: null };
    } catch (err) {
      return { frames: -1, error: err.message };
    }
  },
  // The script of the sound server this process reaches: soundServer('stop').
  soundServer: (...args) => soundServerIn(process.env.VELORA_SOUND_DIR).script(...args),
  // Runs the case that the first argument names, with the rest as its
  // arguments: node FILE CASE [ARG...].
  runCase(cases) {
    const [name, ...args] = process.argv.slice(2);
    if (!Object.hasOwn(cases, name)) throw new Error(`no case ${name}; the cases are ${Object.keys(cases).join(', ')}`);
    return cases[name](...args);
  },
};
