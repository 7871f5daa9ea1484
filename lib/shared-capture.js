'use strict';
// Streams of one device and format share one native capture, so that a
// process holds one thread and one server connection per capture it needs,
// not one per stream. Each stream sees the shared capture as a capture of
// its own: its positions count from the first frame after it joined, and
// every stream but the first gets copies of the audio.
//   const capture = openCapture(devices, options, onEvent, wanted)
//   capture.start(), capture.stop(), capture.polls     as new Capture() gives

// A member that stops while others go on ends with the next delivery, which
// holds what was captured up to the stop, or after this long without one.
const STOP_WAIT_MS = 100;
const QUERY_TIMEOUT_MS = 1000;

// Per device module (tests bring their own): the captures that take joiners.
const registries = new WeakMap();

function registryOf(devices) {
  let registry = registries.get(devices);
  if (!registry) {
    registry = { devices, sources: new Map() };
    registries.set(devices, registry);
  }
  return registry;
}

const keyOf = ({ device, sampleRate, channels, float, keepAlive, pollMs, application, exclude }) =>
  JSON.stringify([device, sampleRate, channels, float, keepAlive, pollMs, application, exclude]);

class Source {
  constructor(registry, key, options) {
    this.registry = registry;
    this.key = key;
    this.onDefault = options.device === '';
    this.members = [];
    this.format = null;
    // The position of the next frame the capture delivers.
    this.next = 0;
    this.ended = false;
    this.native = new (registry.devices.native().Capture)(options, this._event.bind(this));
    registry.sources.set(key, this);
  }

  // Whether a stream that wants this device (an id, or undefined for any)
  // may join.
  takes(wanted) {
    return this.registry.sources.get(this.key) === this &&
      (wanted === undefined || !this.format || this.format.device.id === wanted);
  }

  join(member) {
    member.offset = this.next;
    this.members.push(member);
    if (!this.started) {
      this.started = true;
      this.native.start();
    } else if (this.format) {
      process.nextTick(() => member.announce(this.format));
    }
  }

  // The last one out stops the capture and stays to its end, as a stream on
  // a capture of its own would; one that leaves while others stay gets one
  // delivery more. True when the capture stops.
  leave(member) {
    if (this.members.some((other) => other !== member && !other.stopping)) return false;
    this.retire();
    this.native.stop();
    return true;
  }

  drop(member) {
    const at = this.members.indexOf(member);
    if (at >= 0) this.members.splice(at, 1);
  }

  get polls() {
    return this.native.polls;
  }

  _event(event, a, b, c) {
    if (event === 'format') {
      this.format = a;
      for (const member of this.members) member.announce(a);
    } else if (event === 'data') {
      this.next = b + a.length / this.format.frameBytes;
      const { members } = this;
      if (members.length === 1) {
        members[0].data(a, b, c);
        return;
      }
      // The first keeps the capture's own buffer; every other gets a copy,
      // made before anyone may change what it was given.
      const held = members.slice();
      const copies = held.map((member, i) => (i === 0 ? a : Buffer.from(a)));
      held.forEach((member, i) => member.data(copies[i], b, c));
    } else {
      this.ended = true;
      this.retire();
      for (const member of this.members.slice()) member.end(a);
    }
  }

  // Takes no one from now on.
  retire() {
    const { sources } = this.registry;
    if (sources.get(this.key) === this) sources.delete(this.key);
  }
}

// One stream's view of a shared capture.
class Member {
  constructor(registry, key, options, onEvent, wanted) {
    this.registry = registry;
    this.key = key;
    this.options = options;
    this.onEvent = onEvent;
    this.wanted = wanted;
    this.source = null;
    this.offset = 0;
    this.announced = false;
    this.stopping = false;
    this.lastDelivery = false;
    this.done = false;
    this.timer = null;
  }

  start() {
    const found = this.registry.sources.get(this.key);
    if (!found || !found.takes(this.wanted)) {
      this._join(new Source(this.registry, this.key, this.options));
    } else if (found.onDefault && found.format && this.wanted === undefined) {
      // Set up on what was the default then; like an unshared capture, this
      // one wants what is the default now.
      this.registry.devices.queryFormat(QUERY_TIMEOUT_MS).then((answer) => {
        if (this.stopping) return this.end(null);
        const same = answer.format && answer.format.id === found.format.device.id;
        if (answer.format && !same) found.retire();
        this._join(same && found.takes() ? found : new Source(this.registry, this.key, this.options));
      });
    } else {
      this._join(found);
    }
  }

  stop() {
    if (this.stopping || this.done) return;
    this.stopping = true;
    // Not joined yet: ends once it knows where it would have.
    if (!this.source) return;
    if (!this.source.leave(this)) {
      this.lastDelivery = true;
      this.timer = setTimeout(() => this.end(null), STOP_WAIT_MS);
    }
  }

  get polls() {
    return this.source ? this.source.polls : 0;
  }

  _join(source) {
    this.source = source;
    source.join(this);
  }

  announce(format) {
    if (this.announced || this.done) return;
    this.announced = true;
    this.onEvent('format', format);
  }

  data(pcm, position, time) {
    if (this.done) return;
    if (!this.announced) this.announce(this.source.format);
    this.onEvent('data', pcm, position - this.offset, time);
    if (this.lastDelivery) this.end(null);
  }

  end(error) {
    if (this.done) return;
    this.done = true;
    clearTimeout(this.timer);
    if (this.source) this.source.drop(this);
    this.onEvent('end', error);
  }
}

// A capture as the device module's Capture gives it, shared with every
// stream of the same device and format whose capture still runs; `wanted`,
// a device id, keeps a default-device stream off a capture of another one.
function openCapture(devices, options, onEvent, wanted) {
  return new Member(registryOf(devices), keyOf(options), options, onEvent, wanted);
}

module.exports = { openCapture };
