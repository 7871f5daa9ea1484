'use strict';
// One run of a stream: a native capture of the device module (shared with
// the streams of the same device and format), from its start to its end,
// with what it made that the stream has not given to the reader yet. Cuts
// the audio into chunks of whole frames (of `framesPerChunk` each when
// asked, padded with silence to that size when asked) and sees every hole in
// its timeline.
const { layoutOf } = require('./layout');
const { formatOf } = require('./device');
const { endError } = require('./errors');
const { openCapture } = require('./shared-capture');

// What a run delivers and what it was captured from, as the stream tells it.
function describe(native, sampleRateAsked, application) {
  const format = {
    channels: native.channels,
    sampleRate: native.sampleRate,
    sampleFormat: native.float ? 'f32' : 's16',
    frameBytes: native.frameBytes,
    rateSource: sampleRateAsked ? 'option' : application ? 'default' : 'device',
    layout: layoutOf(native.speakers),
    channelMask: native.channelMask,
    device: formatOf(native.device),
  };
  if (application) format.application = { ...application };
  return format;
}

class Run {
  // `sink` hears of the run: format(run), chunk(run, pcm, position, time,
  // padding), lost(run, frames, position), end(run); `padding` is undefined
  // unless the run pads. `wanted`: following, the default device's id as
  // last asked. `application`: { pid, name, exclude }, or null for a
  // device's capture.
  constructor(devices, { device, sampleRate, channels, sampleFormat, framesPerChunk, padChunks, pollMs }, application,
    sink, wanted) {
    this.device = device || null;
    this.application = application;
    this.format = null;
    this.ended = false;
    this.error = null;
    // The stream's: announced to the reader, chunks and holes not yet given,
    // polls the watchdog saw.
    this.announced = false;
    this.held = [];
    this.seenPolls = 0;
    // Following: the default device the run was started for.
    this.wanted = wanted;
    this._sink = sink;
    this._failures = devices.native().failures;
    this._sampleRate = sampleRate || 0;
    this._framesPerChunk = framesPerChunk || 0;
    this._pad = padChunks === true && this._framesPerChunk > 0;
    this._next = 0;
    // The chunk begun and not yet full: its first bytes are `_partAt` on in
    // `_part`, a delivery's buffer, and go on for `_partBytes`, past that
    // buffer's end where the next delivery was cut right after it from the
    // same slab; or `_part` is a buffer of its own that they are copied into.
    this._part = null;
    this._partAt = 0;
    this._partBytes = 0;
    this._partOwn = false;
    this._partPosition = 0;
    this._partTime = 0n;
    // Capture times never go back, though a packet's may be earlier than
    // the end of the chunk before it.
    this._lastTime = 0n;
    this._native = openCapture(devices, { device: device || '', sampleRate: this._sampleRate, channels: channels || 0,
      float: sampleFormat === 'f32', keepAlive: true, pollMs, application: application ? application.pid : 0,
      exclude: application ? application.exclude : false }, this._event.bind(this), wanted);
    this._native.start();
  }

  stop() {
    this._native.stop();
  }

  // Capture thread polls so far: the run is alive while they go on.
  get polls() {
    return this._native.polls;
  }

  _event(event, a, b, c) {
    if (event === 'data') this._data(a, b, c);
    else if (event === 'format') {
      this.format = describe(a, this._sampleRate, this.application);
      this._sink.format(this);
    } else {
      this._flush();
      this.ended = true;
      const started = this.format !== null;
      this.error = a && endError(a, { device: this.device, started, captured: started ? this.format.device.id : null,
        application: this.application && this.application.pid }, this._failures);
      this._sink.end(this);
    }
  }

  _data(pcm, position, time) {
    const { frameBytes, sampleRate } = this.format;
    if (position > this._next) {
      // A chunk never spans a hole: what was before it goes as it is.
      this._flush();
      this._sink.lost(this, position - this._next, this._next);
    }
    this._next = position + pcm.length / frameBytes;
    if (!this._framesPerChunk) {
      if (time < this._lastTime) time = this._lastTime;
      else this._lastTime = time;
      this._sink.chunk(this, pcm, position, time, undefined);
      return;
    }
    const perChunk = this._framesPerChunk * frameBytes;
    const length = pcm.length;
    let at = 0;
    if (this._part !== null) {
      at = Math.min(perChunk - this._partBytes, length);
      this._fill(pcm, at);
      if (this._partBytes === perChunk) this._flush();
    }
    // A delivery of exactly one chunk, as a poll of the server's fragments
    // often is, goes as it came.
    if (at === 0 && length === perChunk) {
      this._emit(pcm, position, time, 0);
      return;
    }
    for (; length - at >= perChunk; at += perChunk) {
      this._emit(pcm.subarray(at, at + perChunk), position + at / frameBytes,
        offsetTime(time, at / frameBytes, sampleRate), 0);
    }
    if (at < length) {
      this._part = pcm;
      this._partAt = at;
      this._partBytes = length - at;
      this._partOwn = false;
      this._partPosition = position + at / frameBytes;
      this._partTime = offsetTime(time, at / frameBytes, sampleRate);
    }
  }

  // Adds the first `bytes` of `pcm` to the chunk begun: no copy where they
  // follow it in memory, as the slices of one slab do.
  _fill(pcm, bytes) {
    const part = this._part;
    if (!this._partOwn) {
      const end = part.byteOffset + this._partAt + this._partBytes;
      if (part.buffer === pcm.buffer && end === pcm.byteOffset) {
        this._partBytes += bytes;
        return;
      }
      this._own(this._framesPerChunk * this.format.frameBytes);
    }
    pcm.copy(this._part, this._partBytes, 0, bytes);
    this._partBytes += bytes;
  }

  // The chunk begun moves into a buffer of its own of `size` bytes, from
  // Node's pool where it is small; padded, what it does not fill is silence.
  _own(size) {
    const part = this._part;
    const own = Buffer.allocUnsafe(size);
    own.set(new Uint8Array(part.buffer, part.byteOffset + this._partAt, this._partBytes));
    if (this._pad) own.fill(0, this._partBytes);
    this._part = own;
    this._partAt = 0;
    this._partOwn = true;
  }

  // The chunk begun so far, as it is or filled up with silence.
  _flush() {
    if (this._part === null) return;
    const bytes = this._partBytes;
    const size = this._pad ? this._framesPerChunk * this.format.frameBytes : bytes;
    if (!this._partOwn && size !== bytes) this._own(size);
    const part = this._part;
    let pcm;
    if (this._partOwn) pcm = part.length === size ? part : part.subarray(0, size);
    else if (this._partAt === 0 && part.length === bytes) pcm = part;
    else pcm = Buffer.from(part.buffer, part.byteOffset + this._partAt, bytes);
    this._part = null;
    this._emit(pcm, this._partPosition, this._partTime, (size - bytes) / this.format.frameBytes);
  }

  _emit(pcm, position, time, padding) {
    if (time < this._lastTime) time = this._lastTime;
    else this._lastTime = time;
    this._sink.chunk(this, pcm, position, time, this._pad ? padding : undefined);
  }
}

// The time `frames` later than `time` at `rate`; 0n stays unknown.
function offsetTime(time, frames, rate) {
  if (!time || !frames) return time;
  return time + BigInt(Math.round((frames * 1e9) / rate));
}

module.exports = { Run };
