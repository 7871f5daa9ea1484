'use strict';
// News of what plays and of the playback devices, as events. The device
// module says that something changed; the watcher then lists both again and
// tells what differs from its last listing, its first one against nothing.
// It keeps the process alive only while a listing is under way.
const { EventEmitter } = require('node:events');
const device = require('./device');
const { realClock } = require('./clock');
const { DEFAULT_TIMEOUT_MS } = require('./format');
const { checkOptions, positive, MAX_TIMEOUT_MS } = require('./options');

const RULES = { timeoutMs: positive(MAX_TIMEOUT_MS) };
// A listing that could not be made is tried again after this long.
const RETRY_MS = 1000;

const byKey = (list, key) => new Map((list || []).map((item) => [item[key], item]));
const defaultOf = (devices) => (devices || []).find((d) => d.isDefault) || null;

// [event, ...args] for each difference between two listings, in the order
// they are emitted.
function differences(before, after) {
  const events = [];
  const first = before.devices === null;
  const [oldDevices, newDevices] = [byKey(before.devices, 'id'), byKey(after.devices, 'id')];
  for (const [id, d] of oldDevices) if (!newDevices.has(id)) events.push(['deviceRemove', d]);
  for (const [id, d] of newDevices) if (!oldDevices.has(id)) events.push(['deviceAdd', d]);
  const [oldDefault, newDefault] = [defaultOf(before.devices), defaultOf(after.devices)];
  if ((first && newDefault) || (!first && (oldDefault && oldDefault.id) !== (newDefault && newDefault.id)))
    events.push(['defaultDeviceChange', newDefault, oldDefault]);
  const [oldApps, newApps] = [byKey(before.applications, 'pid'), byKey(after.applications, 'pid')];
  for (const [pid, a] of oldApps) if (!newApps.has(pid)) events.push(['applicationStop', a]);
  for (const [pid, a] of newApps) if (!oldApps.has(pid)) events.push(['applicationStart', a]);
  if (first || JSON.stringify(before) !== JSON.stringify(after)) events.push(['change', after]);
  if (first) events.push(['ready', after]);
  return events;
}

class PlaybackWatcher extends EventEmitter {
  // `devices`: the device module's queries and watch (lib/device.js).
  constructor(options, { devices = device, clock = realClock } = {}) {
    super();
    options = checkOptions(options, RULES, 'watchPlayback()');
    this._timeoutMs = options.timeoutMs || DEFAULT_TIMEOUT_MS;
    this._devices = devices;
    this._clock = clock;
    this._looking = false;
    this._again = false;
    this._retry = null;
    this._closed = false;
    // The last listing; null until the first.
    this.devices = null;
    this.applications = null;
    this._watch = devices.watchChanges(() => this._look());
    this._look();
  }

  close() {
    if (this._closed) return;
    this._closed = true;
    this._clock.clearTimeout(this._retry);
    this._watch.close();
  }

  // One listing at a time: news that come during one make another after it.
  _look() {
    if (this._closed) return;
    if (this._looking) {
      this._again = true;
      return;
    }
    this._looking = true;
    this._clock.clearTimeout(this._retry);
    const t = this._timeoutMs;
    const ask = (query) => query(t).catch((err) => ({ reason: err.message }));
    Promise.all([ask(this._devices.queryDevices), ask(this._devices.queryApplications)]).then(([d, a]) => {
      this._looking = false;
      if (this._closed) return;
      if (d.devices && a.applications) {
        this._take({ devices: d.devices, applications: a.applications });
      } else {
        this._retry = this._clock.setTimeout(() => this._look(), RETRY_MS);
        if (this._retry && this._retry.unref) this._retry.unref();
      }
      if (this._again) {
        this._again = false;
        this._look();
      }
    });
  }

  // Emitted outside the promise, so that a listener that throws does so as
  // from any emitter.
  _take(listing) {
    const events = differences({ devices: this.devices, applications: this.applications }, listing);
    this.devices = listing.devices;
    this.applications = listing.applications;
    if (events.length === 0) return;
    process.nextTick(() => {
      for (const [name, ...args] of events) if (!this._closed) this.emit(name, ...args);
    });
  }
}

function watchPlayback(options) {
  return new PlaybackWatcher(options);
}

module.exports = { watchPlayback, PlaybackWatcher, RETRY_MS };
