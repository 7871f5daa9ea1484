'use strict';
// A Readable of captured PCM on top of the Velora class.
const { Readable } = require('node:stream');
const { performance } = require('node:perf_hooks');
const { defaultFormatSync } = require('./format');

const DEFAULT_HIGH_WATER_MARK = 4 * 1024 * 1024;
const DEFAULT_WATCHDOG_MS = 1000;
const ENDED_CODE = 'ERR_VELORA_CAPTURE_ENDED';
const BUSY_CODE = 'ERR_VELORA_BUSY';

// The native state is module-wide: one capture per process.
let active = null;

function positive(value, name, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || !(value > 0) || !Number.isFinite(value))
    throw new RangeError(`${name} must be a positive number, got ${value}`);
  return value;
}

class CaptureStream extends Readable {
  constructor(Velora, options) {
    options = options || {};
    const highWaterMark = positive(options.highWaterMark, 'highWaterMark', DEFAULT_HIGH_WATER_MARK);
    const watchdogMs = positive(options.watchdogMs, 'watchdogMs', DEFAULT_WATCHDOG_MS);
    const sampleRate = positive(options.sampleRate, 'sampleRate', undefined);
    const overflow = options.overflow === undefined ? 'drop' : options.overflow;
    if (overflow !== 'drop' && overflow !== 'buffer')
      throw new RangeError(`overflow must be 'drop' or 'buffer', got ${overflow}`);
    if (active)
      throw Object.assign(new Error('velora: a capture is already running in this process; ' +
        'only one can run at a time: stop or destroy the other stream first'), { code: BUSY_CODE });
    super({ highWaterMark });

    this.format = null;
    this.dropped = { packets: 0, bytes: 0 };
    this._overflow = overflow;
    this._watchdogMs = watchdogMs;
    this._running = true;
    // The rate is looked up before the start, so 'format' can come before
    // the first chunk without holding any chunk back.
    this._rate = sampleRate ? { sampleRate, source: 'option' } : defaultFormatSync();
    this._onSignal = () => this.stop();
    active = this;

    try {
      this._velora = new Velora();
      this._velora.registerCapture((err, frameBytes, pcm) => this._packet(frameBytes, pcm));
    } catch (err) {
      active = null;
      throw err;
    }
    if (options.handleSignals !== false) {
      process.on('SIGINT', this._onSignal);
      process.on('SIGTERM', this._onSignal);
    }
    this._lastCall = performance.now();
    this._lastTick = this._lastCall;
    this._tickMs = Math.max(10, Math.min(100, watchdogMs / 4));
    this._watchdog = setInterval(() => this._check(), this._tickMs);
    this._velora.startCapture();
  }

  _packet(frameBytes, pcm) {
    if (!this._running) return;
    this._lastCall = performance.now();
    if (this.format === null) {
      this.format = { channels: frameBytes / 2, sampleRate: this._rate.sampleRate, frameBytes,
        rateSource: this._rate.source };
      this.emit('format', this.format);
    }
    // A 'format' listener may have stopped the stream.
    if (pcm.length === 0 || !this._running) return;
    if (this._overflow === 'drop' && this.readableLength >= this.readableHighWaterMark) {
      this.dropped.packets++;
      this.dropped.bytes += pcm.length;
      this.emit('drop', { bytes: pcm.length, packets: this.dropped.packets, totalBytes: this.dropped.bytes });
      return;
    }
    this.push(pcm);
  }

  _check() {
    const now = performance.now();
    const late = now - this._lastTick > this._tickMs * 3;
    this._lastTick = now;
    // A blocked script thread starves the deliveries too: count only the
    // silence the loop was free to see.
    if (late) {
      this._lastCall = now;
      return;
    }
    if (now - this._lastCall < this._watchdogMs) return;
    const err = new Error(`velora: the capture ended on its own (no packet for ${this._watchdogMs} ms): ` +
      'the sound server went away, or there is no default playback device');
    err.code = ENDED_CODE;
    this.destroy(err);
  }

  // Packets arrive without being asked for.
  _read() {}

  _release() {
    if (!this._running) return;
    this._running = false;
    clearInterval(this._watchdog);
    process.removeListener('SIGINT', this._onSignal);
    process.removeListener('SIGTERM', this._onSignal);
    this._velora.stopCapture();
    // Lets go of this stream; nothing is delivered after a stop.
    this._velora.registerCapture(() => {});
    if (active === this) active = null;
  }

  // Ends the stream after what is already buffered.
  stop() {
    if (!this._running) return;
    this._release();
    this.push(null);
  }

  get running() {
    return this._running;
  }

  _destroy(err, callback) {
    this._release();
    callback(err);
  }
}

module.exports = { CaptureStream, ENDED_CODE, BUSY_CODE, DEFAULT_HIGH_WATER_MARK, DEFAULT_WATCHDOG_MS,
  activeStream: () => active };
