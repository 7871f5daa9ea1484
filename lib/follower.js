'use strict';
// Following the default device: moves the stream when the default the watch
// tells of is another device than its newest run's. The watch learns the
// default on a connection of its own (on Linux it also asks again now and
// then, since a server may apply a change after it reported it), so nothing
// is asked while nothing changes. The device module is asked only where the
// watch has told nothing yet (Windows tells changes alone), and while a move
// fails; one question at a time, and soon again after an answer that could
// not be used.
const QUERY_TIMEOUT_MS = 1000;
const RETRY_MS = 250;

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
    // The default's id as the watch last told it; null until it tells one.
    this._told = null;
    // A move whose newest run failed, until a run is set up: { error, since }.
    this.failure = null;
    this._watch = devices.watchDefault((id) => {
      this._told = typeof id === 'string' && id !== '' ? id : null;
      this.check();
    });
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
    // A move that failed asks the server: the watch may not have heard yet
    // why, and an answer tells whether the server answers at all.
    if (this._told !== null && !this.failure) {
      this._decide({ format: { id: this._told } });
      return;
    }
    this._asking = true;
    this._devices.queryFormat(QUERY_TIMEOUT_MS).then((answer) => {
      this._asking = false;
      if (!this._running()) return;
      this._decide(answer);
      if (this._askAgain) {
        this._askAgain = false;
        this.check();
      }
    });
  }

  _decide(answer) {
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
  }

  retrySoon() {
    this._clock.clearTimeout(this._retry);
    this._retry = this._clock.setTimeout(() => this.check(), RETRY_MS);
  }

  close() {
    this._clock.clearTimeout(this._retry);
    if (this._watch) this._watch.close();
    this._watch = null;
  }
}

module.exports = { Follower };
