'use strict';
// Ends a stream whose capture shows no sign of its device working: none of
// its runs' threads counted a poll (the server answers; where silence is
// rendered to keep the device going, packets come) for `ms`. Time in which
// the script thread was blocked does not count, since nothing could be seen
// then. Following, a move that keeps failing while the server answers ends
// it too.
const { ENDED_CODE, veloraError } = require('./errors');

class Watchdog {
  // runs(): the stream's runs; failure(): the follower's { error, since }
  // or null; expire(error): ends the stream; idle(): whether the stream
  // waits for something to capture, and expects no sign.
  constructor({ ms, clock, runs, failure, expire, idle = () => false }) {
    // A quarter of `ms`: each check wakes the script thread, which a
    // capture's deliveries wake often enough already.
    const tickMs = Math.max(10, ms / 4);
    let lastTick = clock.now();
    let lastSign = lastTick;
    this._clock = clock;
    this._timer = clock.setInterval(() => {
      const now = clock.now();
      let alive = now - lastTick > tickMs * 3 || idle();
      lastTick = now;
      for (const run of runs()) {
        const polls = run.ended ? run.seenPolls : run.polls;
        if (polls !== run.seenPolls) alive = true;
        run.seenPolls = polls;
      }
      if (alive) lastSign = now;
      const failed = failure();
      if (failed && now - failed.since >= ms) {
        expire(failed.error);
      } else if (now - lastSign >= ms) {
        expire((failed && failed.error) ||
          veloraError(ENDED_CODE, `the capture ended on its own (no sign of the device or the sound server for ${ms} ms)`));
      }
    }, tickMs);
  }

  close() {
    this._clock.clearInterval(this._timer);
  }
}

module.exports = { Watchdog };
