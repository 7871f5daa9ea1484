'use strict';
// Following the default device: asks which it is when the watch tells of a
// change, now and then besides, and soon again after an answer that could
// not be used, one question at a time; moves the stream when the default is
// another device than its newest run's.
const QUERY_TIMEOUT_MS = 1000;
const RETRY_MS = 250;
// The watch may miss a change (PipeWire applies a new default a moment
// after the request it reports, and a server stopped in between may never
// tell), so the follower asks now and then too.
const RECHECK_MS = 1000;

class Follower {
  // running(): whether the stream captures; newest(): its newest run;
  // move(id): starts a run on the device of that id.
  constructor({ devices, clock, running, newest, move }) {
    this._devices = devices;
    this._clock = clock;
    this._running = running;
    this._newest = newest;
    this._move = move;
    this._asking = false;
    this._askAgain = false;
    this._retry = null;
    // A move whose newest run failed, until a run is set up: { error, since }.
    this.failure = null;
    this._watch = devices.watchDefault(() => this.check());
    this._recheck = clock.setInterval(() => this.check(), RECHECK_MS);
  }

  // The newest run is set up on `id`, asked for `wanted`.
  setUp(id, wanted) {
    this.failure = null;
    // The default may have moved on between the answer and the set-up.
    if (wanted !== undefined && id !== wanted) this.retrySoon();
  }

  // The newest run ended with `error`: the default is asked again, until the
  // watchdog gives up.
  failed(error) {
    this.failure = { error, since: (this.failure && this.failure.since) || this._clock.now() };
    this.retrySoon();
  }

  check() {
    if (!this._running()) return;
    if (this._asking) {
      this._askAgain = true;
      return;
    }
    this._asking = true;
    this._devices.queryFormat(QUERY_TIMEOUT_MS).then((answer) => {
      this._asking = false;
      if (!this._running()) return;
      const newest = this._newest();
      if (!answer.format) {
        // Time in which the server does not answer is not the move's fault.
        if (this.failure) this.failure.since = this._clock.now();
        this.retrySoon();
      } else if (newest.ended || (newest.format && answer.format.id !== newest.format.device.id)) {
        this._move(answer.format.id);
      } else if (!newest.format) {
        // The newest run is still setting up: ask again once it says where.
        this.retrySoon();
      }
      if (this._askAgain) {
        this._askAgain = false;
        this.check();
      }
    });
  }

  retrySoon() {
    this._clock.clearTimeout(this._retry);
    this._retry = this._clock.setTimeout(() => this.check(), RETRY_MS);
  }

  close() {
    this._clock.clearInterval(this._recheck);
    this._clock.clearTimeout(this._retry);
    if (this._watch) this._watch.close();
    this._watch = null;
  }
}

module.exports = { Follower };
