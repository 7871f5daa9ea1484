'use strict';
// A Readable of captured PCM on top of the Velora class.
const { Readable } = require('node:stream');
const { performance } = require('node:perf_hooks');
const device = require('./device');
const { FALLBACK_RATE } = require('./format');
const { plainLayout, maskOf } = require('./layout');
const { checkOptions, positive, boolean, oneOf, abortSignal } = require('./options');

const DEFAULT_HIGH_WATER_MARK = 4 * 1024 * 1024;
const DEFAULT_WATCHDOG_MS = 1000;
// The device query runs beside the construction and the start, on the pool:
// it never blocks the loop, and a run's chunks wait for it at most this long.
const QUERY_TIMEOUT_MS = 1000;
const ENDED_CODE = 'ERR_VELORA_CAPTURE_ENDED';
const BUSY_CODE = 'ERR_VELORA_BUSY';

const RULES = {
  highWaterMark: positive(),
  watchdogMs: positive(),
  sampleRate: positive(),
  overflow: oneOf('drop', 'buffer'),
  handleSignals: boolean,
  followDefault: boolean,
  signal: abortSignal,
};

// The native state is module-wide: one capture per process.
let active = null;

// The device's answer, never a rejection: a device module that does not
// load leaves the stream without the device's format, not without its run.
const askDevice = () => device.queryFormat(QUERY_TIMEOUT_MS).catch((err) => ({ reason: err.message }));

class CaptureStream extends Readable {
  constructor(Velora, options) {
    options = checkOptions(options, RULES, 'createCaptureStream()');
    const highWaterMark = options.highWaterMark || DEFAULT_HIGH_WATER_MARK;
    if (active)
      throw Object.assign(new Error('velora: a capture is already running in this process; ' +
        'only one can run at a time: stop or destroy the other stream first'), { code: BUSY_CODE });
    // Node's own handling of the signal: an abort destroys the stream with
    // an AbortError, at once when it is aborted already.
    super({ highWaterMark, signal: options.signal });

    this.format = null;
    this.dropped = { packets: 0, bytes: 0 };
    this.switches = 0;
    if (this.destroyed) return;
    this._Velora = Velora;
    this._overflow = options.overflow || 'drop';
    this._watchdogMs = options.watchdogMs || DEFAULT_WATCHDOG_MS;
    this._sampleRate = options.sampleRate;
    this._follow = options.followDefault === true;
    this._running = true;
    this._onSignal = () => this.stop();
    active = this;

    try {
      if (this._follow) this._watch = this._watchDefault();
      this._beginRun('format', null);
    } catch (err) {
      this._running = false;
      if (this._watch) this._watch.close();
      active = null;
      throw err;
    }
    if (options.handleSignals !== false) {
      process.on('SIGINT', this._onSignal);
      process.on('SIGTERM', this._onSignal);
    }
    this._lastCall = performance.now();
    this._lastTick = this._lastCall;
    this._tickMs = Math.max(10, Math.min(100, this._watchdogMs / 4));
    this._watchdog = setInterval(() => this._check(), this._tickMs);
  }

  // A run through a new construction. Its chunks wait in `_held` until the
  // event that announces its format (`event`) has been emitted: once its
  // first packet and the device's answer are in and, for a new device, the
  // chunks of the earlier one have been read.
  _beginRun(event, answer) {
    const run = (this._run || 0) + 1;
    this._run = run;
    this._event = event;
    this._frameBytes = 0;
    this._held = [];
    this._heldBytes = 0;
    this._answer = answer;
    if (this._awaitingAnswer()) {
      askDevice().then((got) => {
        if (this._run !== run) return;
        this._answer = got;
        this._announce(false);
        // A stop that came first left the end to this answer.
        if (this._ending) this._end();
      });
    }
    this._velora = new this._Velora();
    this._velora.registerCapture((err, frameBytes, pcm) => this._packet(run, frameBytes, pcm));
    this._velora.startCapture();
  }

  // The run's format waits for the device's answer: it is asked whenever the
  // rate is not given, and always when following the default device.
  _awaitingAnswer() {
    return !this._answer && (this._follow || !this._sampleRate);
  }

  _packet(run, frameBytes, pcm) {
    if (!this._running || run !== this._run) return;
    this._lastCall = performance.now();
    if (this._event) {
      this._frameBytes = frameBytes;
      if (pcm.length && this._fits(pcm)) {
        this._held.push(pcm);
        this._heldBytes += pcm.length;
      }
      this._announce(false);
      return;
    }
    if (pcm.length && this._fits(pcm)) this.push(pcm);
  }

  // False, with the drop counted, when a full stream has no room for `pcm`.
  _fits(pcm) {
    if (this._overflow !== 'drop' || this.readableLength + this._heldBytes < this.readableHighWaterMark) return true;
    this.dropped.packets++;
    this.dropped.bytes += pcm.length;
    this.emit('drop', { bytes: pcm.length, packets: this.dropped.packets, totalBytes: this.dropped.bytes });
    return false;
  }

  _formatOf(frameBytes) {
    const found = this._answer && this._answer.format;
    const channels = frameBytes / 2;
    // The device's answer describes these chunks only if it has their shape.
    const known = found && found.channels === channels ? found : null;
    const layout = known ? known.layout : plainLayout(channels);
    return {
      channels,
      sampleRate: this._sampleRate || (known ? known.sampleRate : FALLBACK_RATE),
      frameBytes,
      rateSource: this._sampleRate ? 'option' : known ? 'device' : 'fallback',
      layout,
      channelMask: maskOf(layout),
      device: found ? { id: found.id, name: found.name } : null,
    };
  }

  // Emits the run's format event and hands its held chunks on, when it may;
  // `force` at the end of the stream, which waits for nothing more.
  _announce(force) {
    if (!this._event || !this._frameBytes || this.destroyed) return false;
    if (!force && (this._awaitingAnswer() ||
        (this._event === 'device' && this.readableLength > 0))) return false;
    const event = this._event;
    const previous = this.format;
    this._event = null;
    this.format = this._formatOf(this._frameBytes);
    if (event === 'device') this.emit('device', this.format, previous);
    else this.emit('format', this.format);
    const held = this._held;
    this._held = [];
    this._heldBytes = 0;
    // A listener may have stopped the stream: what it holds goes with it.
    if (!this.destroyed && !this._ended) for (const pcm of held) this.push(pcm);
    return true;
  }

  _watchDefault() {
    try {
      return device.watchDefault(() => this._defaultChanged());
    } catch {
      // Without news of changes the stream simply stays on its device.
      return null;
    }
  }

  // The news may be of nothing new: the device's id tells.
  _defaultChanged() {
    if (!this._running) return;
    if (this._asking) {
      this._askAgain = true;
      return;
    }
    this._asking = true;
    askDevice().then((got) => {
      this._asking = false;
      if (!this._running) return;
      const current = this.format ? this.format.device : this._answer && this._answer.format;
      if (got.format && got.format.id && (!current || current.id !== got.format.id)) this._switchTo(got);
      if (this._askAgain) {
        this._askAgain = false;
        this._defaultChanged();
      }
    });
  }

  // Ends the run and starts one on the new default device. No call of the
  // earlier run follows its stop, so nothing is delivered twice.
  _switchTo(answer) {
    this._announce(true);
    this._velora.stopCapture();
    this.switches++;
    this._lastCall = performance.now();
    try {
      this._beginRun(this.format ? 'device' : 'format', answer);
    } catch (err) {
      this.destroy(err);
    }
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

  // Packets arrive without being asked for; a new device's chunks may be
  // waiting for the earlier device's to be read.
  _read() {
    this._announce(false);
  }

  _release() {
    if (!this._running) return;
    this._running = false;
    clearInterval(this._watchdog);
    if (this._watch) this._watch.close();
    process.removeListener('SIGINT', this._onSignal);
    process.removeListener('SIGTERM', this._onSignal);
    this._velora.stopCapture();
    // Lets go of this stream; nothing is delivered after a stop.
    this._velora.registerCapture(() => {});
    if (active === this) active = null;
  }

  // Ends the stream after what is already buffered. Chunks that wait for
  // the device's answer still get it, within the query's time limit.
  stop() {
    if (!this._running) return;
    this._release();
    if (this._event && this._frameBytes && this._awaitingAnswer()) this._ending = true;
    else this._end();
  }

  _end() {
    this._ending = false;
    this._announce(true);
    this._ended = true;
    this.push(null);
  }

  get running() {
    return this._running === true;
  }

  _destroy(err, callback) {
    this._release();
    callback(err);
  }
}

module.exports = { CaptureStream, ENDED_CODE, BUSY_CODE, DEFAULT_HIGH_WATER_MARK, DEFAULT_WATCHDOG_MS,
  QUERY_TIMEOUT_MS, activeStream: () => active };
