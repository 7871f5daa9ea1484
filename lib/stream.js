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
const { checkOptions, positive, integer, boolean, oneOf, abortSignal, text, MAX_TIMEOUT_MS } = require('./options');
const { ENDED_CODE, APP_ENDED_CODE, veloraError } = require('./errors');

const DEFAULT_HIGH_WATER_MARK = 4 * 1024 * 1024;
const DEFAULT_WATCHDOG_MS = 1000;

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
  signal: abortSignal,
  application: (value, name) => (typeof value === 'number' ? integer(1, 0xFFFFFFFF) : text)(value, name),
  exclude: boolean,
  onApplicationEnd: oneOf('end', 'wait'),
};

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

    this.format = null;
    this.dropped = { packets: 0, bytes: 0, frames: 0 };
    this.switches = 0;
    // Frames given to the reader so far, over all runs.
    this.delivered = 0;
    this._state = DONE;
    if (this.destroyed) return;
    this._state = RUNNING;
    this._devices = devices;
    this._options = options;
    this._objectMode = objectMode;
    this._byteLimit = highWaterMark;
    // Bytes pushed in object mode and not yet taken by the reader.
    this._unreadObjectBytes = 0;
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
    this._watchdog = new Watchdog({ ms: options.watchdogMs || DEFAULT_WATCHDOG_MS, clock, runs: () => this._runs,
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
  emit(event, chunk, ...rest) {
    if (event !== 'data') return super.emit(event, chunk, ...rest);
    if (this._objectMode) this._unreadObjectBytes -= chunk.pcm.length;
    const result = super.emit(event, chunk, ...rest);
    const head = this._runs && this._runs[0];
    if (head && this.readableLength === 0 && (!head.announced || (head.held.length && head.held[0].lost !== undefined)))
      process.nextTick(() => this._advance());
    return result;
  }

  _read() {
    this._advance();
  }

  _destroy(err, callback) {
    this._state = DONE;
    this._release();
    this._runs = [];
    callback(err);
  }

  _startRun(wanted) {
    const run = new Run(this._devices, this._options, this._application, {
      format: (r) => this._setUp(r),
      chunk: (r, chunk) => this._chunk(r, chunk),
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

  _chunk(run, chunk) {
    if (this._state === DONE) return;
    // Full once it holds the limit: a chunk larger than the limit still
    // passes an empty stream.
    if (this._options.overflow !== 'buffer' && this._bufferedBytes() >= this._byteLimit) {
      const frames = chunk.pcm.length / run.format.frameBytes - (chunk.padding || 0);
      // One hole, one drop: what is dropped right after a drop not yet given
      // makes it longer.
      const last = run.held[run.held.length - 1];
      if (last && last.reason === 'highWaterMark' && last.position + last.lost === chunk.position) last.lost += frames;
      else this._hold(run, { lost: frames, position: chunk.position, reason: 'highWaterMark' });
      return;
    }
    run.heldBytes += chunk.pcm.length;
    this._hold(run, chunk);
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
    const unread = this._objectMode ? this._unreadObjectBytes : this.readableLength;
    return this._runs.reduce((sum, run) => sum + run.heldBytes, unread);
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
          break;
        } else {
          this._announce(head);
        }
      } else if (head.held.length) {
        // A hole comes in its place: once the reader has every chunk before it.
        if (head.held[0].lost !== undefined && this.readableLength > 0) break;
        this._give(head, head.held.shift());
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

  _give(run, item) {
    if (item.lost !== undefined) {
      this._drop(run, item);
      return;
    }
    const bytes = item.pcm.length;
    const frames = bytes / run.format.frameBytes;
    run.heldBytes -= bytes;
    this.delivered += frames;
    if (this._objectMode) {
      this._unreadObjectBytes += bytes;
      this.push(item.padding === undefined ? { pcm: item.pcm, frames, position: item.position, time: item.time }
        : { pcm: item.pcm, frames, position: item.position, time: item.time, padding: item.padding });
    } else {
      this.push(item.pcm);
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
