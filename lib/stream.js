'use strict';
// A Readable of captured PCM: runs of the device module's captures, one at a
// time as the reader sees them. Following the default device, a new run
// starts on the new device before the earlier one stops; its chunks wait
// until every chunk of the earlier one has been read, and the 'device' event
// that announces them comes first.
const { Readable } = require('node:stream');
const { performance } = require('node:perf_hooks');
const device = require('./device');
const { Run } = require('./run');
const { checkOptions, positive, integer, boolean, oneOf, abortSignal, text, MAX_TIMEOUT_MS } = require('./options');
const { ENDED_CODE, veloraError } = require('./errors');

const DEFAULT_HIGH_WATER_MARK = 4 * 1024 * 1024;
const DEFAULT_WATCHDOG_MS = 1000;
// How long the default device's answer may take, and how soon a question
// that found no answer is asked again.
const QUERY_TIMEOUT_MS = 1000;
const RETRY_MS = 250;

const RULES = {
  highWaterMark: integer(1, 2 ** 31 - 1),
  overflow: oneOf('drop', 'buffer'),
  watchdogMs: positive(MAX_TIMEOUT_MS, 100),
  sampleRate: integer(1000, 384000),
  channels: integer(1, 32),
  sampleFormat: oneOf('s16', 'f32'),
  framesPerChunk: integer(1, 1 << 20),
  objectMode: boolean,
  device: text,
  handleSignals: boolean,
  followDefault: boolean,
  signal: abortSignal,
};

// running: captures; stopping: no new run, ends once the runs' chunks are
// all given; done: ended or destroyed.
const RUNNING = 'running';
const STOPPING = 'stopping';
const DONE = 'done';

class CaptureStream extends Readable {
  // `devices` stands in for the device module in tests.
  constructor(options, devices = device) {
    options = checkOptions(options, RULES, 'createCaptureStream()');
    const objectMode = options.objectMode === true;
    const highWaterMark = options.highWaterMark || DEFAULT_HIGH_WATER_MARK;
    // Before Readable: a package without its device module cannot capture.
    const Capture = devices.native().Capture;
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
    this._Capture = Capture;
    this._devices = devices;
    this._options = options;
    this._objectMode = objectMode;
    this._byteLimit = highWaterMark;
    // Bytes pushed in object mode and not yet read.
    this._unreadObjectBytes = 0;
    this._runs = [];
    this._watchdogMs = options.watchdogMs || DEFAULT_WATCHDOG_MS;
    this._onSignal = () => this.stop();

    try {
      this._startRun();
      if (options.followDefault) this._watch = devices.watchDefault(() => this._checkDefault());
    } catch (err) {
      this._release();
      throw err;
    }
    if (options.handleSignals !== false) {
      process.on('SIGINT', this._onSignal);
      process.on('SIGTERM', this._onSignal);
    }
    this._startWatchdog();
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

  // In object mode the buffer counts chunks: their bytes are counted here.
  read(n) {
    const chunk = super.read(n);
    if (this._objectMode && chunk) this._unreadObjectBytes -= chunk.pcm.length;
    if (this.readableLength === 0 && this._runs.length > 1) process.nextTick(() => this._advance());
    return chunk;
  }

  _read() {
    this._advance();
  }

  _destroy(err, callback) {
    this._state = DONE;
    this._release();
    for (const run of this._runs) run.stop();
    this._runs = [];
    callback(err);
  }

  _startRun() {
    const { device: id, sampleRate, channels, sampleFormat, framesPerChunk } = this._options;
    const run = new Run(this._Capture, { device: id, sampleRate, channels, sampleFormat, framesPerChunk }, {
      format: () => this._advance(),
      chunk: (r, chunk) => this._chunk(r, chunk),
      lost: (r, frames, position) => this._state !== DONE && this._drop(r, frames, position, 'overrun'),
      end: (r) => this._end(r),
    });
    run.startedAt = performance.now();
    this._runs.push(run);
    return run;
  }

  _chunk(run, chunk) {
    if (this._state === DONE) return;
    const bytes = chunk.pcm.length;
    if (this._options.overflow !== 'buffer' && this._bufferedBytes() + bytes > this._byteLimit) {
      this._drop(run, bytes / run.format.frameBytes, chunk.position, 'highWaterMark');
      return;
    }
    run.held.push(chunk);
    run.heldBytes += bytes;
    if (run === this._runs[0]) this._advance();
  }

  _end(run) {
    if (this._state === DONE) return;
    const newest = run === this._runs[this._runs.length - 1];
    if (run.error) {
      if (!this._options.followDefault || this._state !== RUNNING) {
        this.destroy(run.error);
        return;
      }
      // Following, the default device is asked again, for a while.
      if (newest) {
        this._failedAt = this._failedAt || performance.now();
        this._lastError = run.error;
        this._retrySoon();
      }
    } else if (newest && this._state === RUNNING) {
      this.destroy(veloraError(ENDED_CODE, 'the capture ended on its own'));
      return;
    }
    this._advance();
  }

  _bufferedBytes() {
    const unread = this._objectMode ? this._unreadObjectBytes : this.readableLength;
    return this._runs.reduce((sum, run) => sum + run.heldBytes, unread);
  }

  _drop(run, frames, position, reason) {
    const bytes = frames * run.format.frameBytes;
    this.dropped.packets++;
    this.dropped.bytes += bytes;
    this.dropped.frames += frames;
    this.emit('drop', { reason, frames, bytes, position, delivered: this.delivered, packets: this.dropped.packets,
      totalBytes: this.dropped.bytes, totalFrames: this.dropped.frames });
  }

  // Gives the reader what it may have now: the head run's chunks, and once
  // the reader has read all of them and the run is over, the next run,
  // announced first.
  _advance() {
    while (this._state !== DONE && this._runs.length) {
      const head = this._runs[0];
      if (!head.announced) {
        if (!head.format) {
          if (head.ended) this._runs.shift();
          else return;
          continue;
        }
        if (this.format && this.readableLength > 0) return;
        this._announce(head);
        if (this.destroyed) return;
      }
      while (head.held.length) this._give(head, head.held.shift());
      if (!head.ended || this._runs.length === 1) break;
      this._runs.shift();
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
      this.emit('device', run.format, previous);
    } else {
      this.emit('format', run.format);
    }
  }

  _give(run, chunk) {
    run.heldBytes -= chunk.pcm.length;
    this.delivered += chunk.pcm.length / run.format.frameBytes;
    if (this._objectMode) {
      this._unreadObjectBytes += chunk.pcm.length;
      this.push({ pcm: chunk.pcm, frames: chunk.pcm.length / run.format.frameBytes, position: chunk.position,
        time: chunk.time });
    } else {
      this.push(chunk.pcm);
    }
  }

  // Following the default device: asks which it is, and moves when it is
  // another than the newest run's.
  _checkDefault() {
    if (this._state !== RUNNING) return;
    if (this._asking) {
      this._askAgain = true;
      return;
    }
    this._asking = true;
    this._devices.queryFormat(QUERY_TIMEOUT_MS).then((answer) => {
      this._asking = false;
      if (this._state !== RUNNING) return;
      const newest = this._runs[this._runs.length - 1];
      const current = newest && !newest.error ? (newest.format ? newest.format.device.id : undefined) : null;
      if (!answer.format) {
        this._retrySoon();
      } else if (current === null || (current !== undefined && answer.format.id !== current)) {
        this._switch();
      } else if (current === undefined) {
        // The newest run is still setting up: ask again once it says where.
        this._retrySoon();
      }
      if (this._askAgain) {
        this._askAgain = false;
        this._checkDefault();
      }
    });
  }

  _retrySoon() {
    clearTimeout(this._retry);
    this._retry = setTimeout(() => this._checkDefault(), RETRY_MS);
  }

  _switch() {
    const earlier = this._runs.filter((run) => !run.ended);
    try {
      this._startRun();
    } catch (err) {
      this.destroy(err);
      return;
    }
    for (const run of earlier) run.stop();
  }

  // A run is alive while its capture thread polls; the time the loop was
  // blocked does not count, since nothing could be seen then.
  _startWatchdog() {
    const tickMs = Math.max(10, Math.min(100, this._watchdogMs / 4));
    let lastTick = performance.now();
    let lastSign = lastTick;
    let lastPolls = -1;
    this._watchdog = setInterval(() => {
      const now = performance.now();
      const late = now - lastTick > tickMs * 3;
      lastTick = now;
      const newest = this._runs[this._runs.length - 1];
      const polls = newest && !newest.ended ? newest.polls : lastPolls;
      if (late || polls !== lastPolls) {
        lastSign = now;
        lastPolls = polls;
      }
      if (this._failedAt && newest && newest.format && !newest.error) this._failedAt = 0;
      const failing = this._failedAt && now - this._failedAt >= this._watchdogMs;
      if (failing) {
        this.destroy(this._lastError);
      } else if (now - lastSign >= this._watchdogMs) {
        this.destroy(veloraError(ENDED_CODE, `the capture ended on its own (no poll for ${this._watchdogMs} ms)`));
      }
    }, tickMs);
  }

  // Lets go of what keeps the capture going: watch, timers, signals, runs.
  _release() {
    clearInterval(this._watchdog);
    clearTimeout(this._retry);
    if (this._watch) this._watch.close();
    this._watch = null;
    if (this._onSignal) {
      process.removeListener('SIGINT', this._onSignal);
      process.removeListener('SIGTERM', this._onSignal);
    }
    for (const run of this._runs) run.stop();
  }
}

function createCaptureStream(options) {
  if (options && options.followDefault === true && options.device !== undefined)
    throw Object.assign(new TypeError('velora: the options device and followDefault: true cannot go together: ' +
      'a stream follows the default device or stays on the one it names'), { code: 'ERR_INCOMPATIBLE_OPTION_PAIR' });
  return new CaptureStream(options);
}

module.exports = { CaptureStream, createCaptureStream, DEFAULT_HIGH_WATER_MARK, DEFAULT_WATCHDOG_MS };
