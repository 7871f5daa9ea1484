'use strict';
// A Readable of captured PCM: runs of the device module's captures, given to
// the reader one after the other. Following the default device, a new run
// starts on the new device while the earlier one goes on, and the earlier
// one stops once the new one is set up; the new run's chunks wait until
// every chunk of the earlier one has been read, and the 'device' event that
// announces them comes first.
const { Readable } = require('node:stream');
const device = require('./device');
const { Run } = require('./run');
const { Watchdog } = require('./watchdog');
const { realClock } = require('./clock');
const { checkOptions, positive, integer, boolean, oneOf, nameOrNumber, abortSignal, text, MAX_TIMEOUT_MS } = require('./options');
const { ENDED_CODE, APP_ENDED_CODE, veloraError } = require('./errors');

const DEFAULT_HIGH_WATER_MARK = 4 * 1024 * 1024;
const DEFAULT_WATCHDOG_MS = 1000;
// How often the capture thread polls, by latencyHint: each poll's audio is
// one delivery, so longer polls give fewer, larger chunks, later.
const POLL_MS = { interactive: 10, balanced: 20, playback: 50 };
const FASTEST_POLL_MS = 10;
const SLOWEST_POLL_MS = 100;

const RULES = {
  highWaterMark: integer(1, Number.MAX_SAFE_INTEGER),
  overflow: oneOf('drop', 'buffer'),
  watchdogMs: positive(MAX_TIMEOUT_MS, 100),
  sampleRate: integer(1000, 384000),
  channels: integer(1, 32),
  sampleFormat: oneOf('s16', 'f32'),
  framesPerChunk: integer(1, 1 << 20),
  padChunks: boolean,
  objectMode: boolean,
  device: text,
  handleSignals: boolean,
  followDefault: boolean,
  latencyHint: nameOrNumber(Object.keys(POLL_MS), integer(FASTEST_POLL_MS, SLOWEST_POLL_MS)),
  signal: abortSignal,
  application: (value, name) => (typeof value === 'number' ? integer(1, 0xFFFFFFFF) : text)(value, name),
  exclude: boolean,
  onApplicationEnd: oneOf('end', 'wait'),
};

const pollMsOf = (hint) => (hint === undefined ? POLL_MS.interactive : typeof hint === 'number' ? hint : POLL_MS[hint]);

const incompatible = (message) => Object.assign(new TypeError(`velora: ${message}`),
  { code: 'ERR_INCOMPATIBLE_OPTION_PAIR' });

// The application options' own rules; the application to capture, or null.
function applicationOf(options, devices) {
  const { application, exclude, onApplicationEnd } = options;
  if (application === undefined) {
    if (exclude !== undefined || onApplicationEnd !== undefined)
      throw Object.assign(new TypeError(`velora: the option ${exclude !== undefined ? 'exclude' : 'onApplicationEnd'} ` +
        'needs application, the process it is about'), { code: 'ERR_MISSING_OPTION' });
    return null;
  }
  if (options.device !== undefined || options.followDefault === true)
    throw incompatible(`the options application and ${options.device !== undefined ? 'device' : 'followDefault: true'} ` +
      'cannot go together: an application is captured on whatever device it plays');
  const wait = onApplicationEnd === 'wait';
  if (wait && (typeof application !== 'string' || exclude === true))
    throw incompatible("the option onApplicationEnd: 'wait' needs application to be a name, and no exclude: " +
      'it waits for a process of that name to play');
  // Loaded by the streams that capture one, as the follower is.
  const { resolveApplication } = require('./application');
  return { ...resolveApplication(devices, application, wait), exclude: exclude === true };
}

// running: captures; stopping: starts no run, ends once the runs' chunks are
// all given; done: ended or destroyed.
const RUNNING = 'running';
const STOPPING = 'stopping';
const DONE = 'done';

class CaptureStream extends Readable {
  // `devices` and `clock` stand in for the device module and the timers in
  // tests.
  constructor(options, devices = device, clock = realClock) {
    options = checkOptions(options, RULES, 'createCaptureStream()');
    if (options.followDefault === true && options.device !== undefined)
      throw Object.assign(new TypeError('velora: the options device and followDefault: true cannot go together: ' +
        'a stream follows the default device or stays on the one it names'), { code: 'ERR_INCOMPATIBLE_OPTION_PAIR' });
    if (options.padChunks === true && options.framesPerChunk === undefined)
      throw Object.assign(new TypeError('velora: the option padChunks: true needs framesPerChunk, the size it pads to'),
        { code: 'ERR_MISSING_OPTION' });
    const application = applicationOf(options, devices);
    const objectMode = options.objectMode === true;
    const highWaterMark = options.highWaterMark || DEFAULT_HIGH_WATER_MARK;
    // Before Readable: a package without its device module cannot capture.
    devices.native();
    // Node's own handling of the signal: an abort destroys the stream with
    // an AbortError, at once when it is aborted already.
    super({ highWaterMark: objectMode ? 1024 : highWaterMark, objectMode, signal: options.signal });
    // After each push Readable reads ahead on a tick of its own, for a
    // source that makes data when asked; this one pushes as the capture
    // delivers, and a read ahead finds nothing. The tick was the largest
    // part of a chunk's cost; where the field is not there, it stays.
    const state = this._readableState;
    if (state && typeof state.readingMore === 'boolean') state.readingMore = true;

    this.format = null;
    this.dropped = { packets: 0, bytes: 0, frames: 0 };
    this.switches = 0;
    // Frames given to the reader so far, over all runs.
    this.delivered = 0;
    this._state = DONE;
    if (this.destroyed) return;
    this._state = RUNNING;
    this._devices = devices;
    this._options = { ...options, pollMs: pollMsOf(options.latencyHint) };
    this._objectMode = objectMode;
    this._byteLimit = highWaterMark;
    this._dropsWhenFull = options.overflow !== 'buffer';
    // Bytes pushed in object mode and not yet taken by the reader; bytes of
    // the chunks the runs hold.
    this._unreadObjectBytes = 0;
    this._heldBytes = 0;
    // _advance() stopped at a hole or a new run, for the reader to take what
    // it has first.
    this._waiting = false;
    // Oldest first: the head is the run the reader is given.
    this._runs = [];
    this._newest = null;
    this._follower = null;
    this._watchdog = null;
    this._clock = clock;
    this._application = application;
    this._waiter = null;
    this._onSignal = options.handleSignals === true ? () => this.stop() : null;

    try {
      if (application && application.pid === null) this._waitForApplication();
      else this._startRun();
      if (options.followDefault) {
        // Loaded by the streams that follow, as the signals' handling is by those that ask.
        const { Follower } = require('./follower');
        this._follower = new Follower({ devices, clock, running: () => this._state === RUNNING,
          newest: () => this._newest, move: (id) => this._switch(id) });
      }
    } catch (err) {
      this._state = DONE;
      this._release();
      throw err;
    }
    if (this._onSignal) require('./signals').add(this._onSignal);
    // A capture that polls slowly gets three polls' time at least.
    const watchdogMs = Math.max(options.watchdogMs || DEFAULT_WATCHDOG_MS, 3 * this._options.pollMs);
    this._watchdog = new Watchdog({ ms: watchdogMs, clock, runs: () => this._runs,
      failure: () => this._follower && this._follower.failure, expire: (error) => this.destroy(error),
      idle: () => this._waiter !== null });
  }

  get running() {
    return this._state === RUNNING;
  }

  // Stops the capture; the stream ends once what it holds has been read.
  stop() {
    if (this._state !== RUNNING) return;
    this._state = STOPPING;
    this._release();
    this._advance();
  }

  // Every chunk the reader takes, by read() or as a 'data' listener, leaves
  // as a 'data' event: the one place to see that the reader has it.
  emit(event, chunk) {
    if (event !== 'data') return super.emit.apply(this, arguments);
    if (this._objectMode) this._unreadObjectBytes -= chunk.pcm.length;
    const result = super.emit('data', chunk);
    if (this._waiting && this.readableLength === 0) {
      this._waiting = false;
      process.nextTick(() => this._advance());
    }
    return result;
  }

  _read() {
    this._advance();
  }

  _destroy(err, callback) {
    this._state = DONE;
    this._release();
    this._runs = [];
    this._heldBytes = 0;
    callback(err);
  }

  _startRun(wanted) {
    const run = new Run(this._devices, this._options, this._application, {
      format: (r) => this._setUp(r),
      // Bound, not wrapped: a chunk's way through passes one frame less.
      chunk: this._chunk.bind(this),
      lost: (r, frames, position) => this._hold(r, { lost: frames, position, reason: 'overrun' }),
      end: (r) => this._end(r),
    }, wanted);
    this._runs.push(run);
    this._newest = run;
    return run;
  }

  // The newest run is set up: the earlier ones have done their part, unless
  // it came up on the device the stream already captures.
  _setUp(run) {
    if (this._state === DONE) return;
    if (run === this._newest) {
      if (this._follower) this._follower.setUp(run.format.device.id, run.wanted);
      const earlier = this._runs.filter((other) => other !== run && !other.ended);
      const current = earlier[earlier.length - 1];
      if (current && current.format && current.format.device.id === run.format.device.id) {
        run.stop();
        this._runs.splice(this._runs.indexOf(run), 1);
        this._newest = current;
        return;
      }
      for (const other of earlier) other.stop();
    }
    this._advance();
  }

  // `padding`: undefined where the stream pads no chunk.
  _chunk(run, pcm, position, time, padding) {
    if (this._state === DONE) return;
    // Full once it holds the limit: a chunk larger than the limit still
    // passes an empty stream.
    if (this._dropsWhenFull && this._bufferedBytes() >= this._byteLimit) {
      const frames = pcm.length / run.format.frameBytes - (padding || 0);
      // One hole, one drop: what is dropped right after a drop not yet given
      // makes it longer.
      const last = run.held[run.held.length - 1];
      if (last && last.reason === 'highWaterMark' && last.position + last.lost === position) last.lost += frames;
      else this._hold(run, { lost: frames, position, reason: 'highWaterMark' });
      return;
    }
    // The steady state: nothing waits before it, so it goes as it comes.
    if (run.held.length === 0 && run.announced && run === this._runs[0]) {
      this._give(run, pcm, position, time, padding);
      return;
    }
    this._heldBytes += pcm.length;
    this._hold(run, { pcm, position, time, padding });
  }

  // Chunks and holes wait in their run, in order, until the reader reaches it.
  _hold(run, item) {
    if (this._state === DONE) return;
    run.held.push(item);
    if (run === this._runs[0]) this._advance();
  }

  _end(run) {
    if (this._state === DONE) return;
    const newest = run === this._newest;
    if (newest && this._state === RUNNING && run.error && run.error.code === APP_ENDED_CODE &&
        this._options.onApplicationEnd === 'wait') {
      this._waitForApplication();
      this._advance();
      return;
    }
    if (run.error && !(this._follower && this._state === RUNNING)) {
      this.destroy(run.error);
      return;
    }
    if (newest && this._state === RUNNING) {
      const error = run.error || veloraError(ENDED_CODE, 'the capture ended on its own');
      if (!this._follower) {
        this.destroy(error);
        return;
      }
      this._follower.failed(error);
    }
    this._advance();
  }

  _bufferedBytes() {
    return (this._objectMode ? this._unreadObjectBytes : this.readableLength) + this._heldBytes;
  }

  // Gives the reader what it may have now: the head run's chunks and holes,
  // and once the run is over, the next run, announced once the reader has
  // read every chunk before it. Safe to re-enter from the listeners it calls:
  // each step starts from the state as it is.
  _advance() {
    while (this._state !== DONE && this._runs.length) {
      const head = this._runs[0];
      if (!head.announced) {
        if (!head.format) {
          if (!head.ended) break;
          this._runs.shift();
        } else if (this.format && this.readableLength > 0) {
          this._waiting = true;
          break;
        } else {
          this._announce(head);
        }
      } else if (head.held.length) {
        const item = head.held[0];
        // A hole comes in its place: once the reader has every chunk before it.
        if (item.lost !== undefined) {
          if (this.readableLength > 0) {
            this._waiting = true;
            break;
          }
          head.held.shift();
          this._drop(head, item);
        } else {
          head.held.shift();
          this._heldBytes -= item.pcm.length;
          this._give(head, item.pcm, item.position, item.time, item.padding);
        }
      } else if (head.ended && this._runs.length > 1) {
        this._runs.shift();
      } else {
        break;
      }
    }
    if (this._state === STOPPING && this._runs.every((run) => run.ended && run.held.length === 0)) {
      this._runs = [];
      this._state = DONE;
      this.push(null);
    }
  }

  _announce(run) {
    run.announced = true;
    const previous = this.format;
    this.format = run.format;
    if (previous) {
      this.switches++;
      this.emit(this._application ? 'application' : 'device', run.format, previous);
    } else {
      this.emit('format', run.format);
    }
  }

  _give(run, pcm, position, time, padding) {
    const frames = pcm.length / run.format.frameBytes;
    this.delivered += frames;
    if (this._objectMode) {
      this._unreadObjectBytes += pcm.length;
      this.push(padding === undefined ? { pcm, frames, position, time } : { pcm, frames, position, time, padding });
    } else {
      this.push(pcm);
    }
  }

  _drop(run, { lost: frames, position, reason }) {
    const bytes = frames * run.format.frameBytes;
    this.dropped.packets++;
    this.dropped.bytes += bytes;
    this.dropped.frames += frames;
    this.emit('drop', { reason, frames, bytes, position, delivered: this.delivered, packets: this.dropped.packets,
      totalBytes: this.dropped.bytes, totalFrames: this.dropped.frames });
  }

  // Until a process of the application's name plays, then a run of it.
  _waitForApplication() {
    const { ApplicationWaiter } = require('./application');
    this._waiter = new ApplicationWaiter(this._devices, this._clock, this._application.name, (pid) => {
      this._waiter = null;
      if (this._state !== RUNNING) return;
      this._application = { ...this._application, pid };
      this._switch();
    });
  }

  _switch(wanted) {
    try {
      this._startRun(wanted);
    } catch (err) {
      this.destroy(err);
    }
  }

  // Lets go of what keeps the capture going: watch, timers, signals, runs.
  _release() {
    if (this._watchdog) this._watchdog.close();
    if (this._follower) this._follower.close();
    if (this._waiter) this._waiter.close();
    if (this._onSignal) require('./signals').remove(this._onSignal);
    if (this._runs) for (const run of this._runs) run.stop();
  }
}

function createCaptureStream(options) {
  return new CaptureStream(options);
}

module.exports = { CaptureStream, createCaptureStream };
