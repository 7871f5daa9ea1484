'use strict';
// The playback devices as the device module reports them: their formats,
// asked with a bounded wait, news of a change of the default one, and the
// captures the streams run on.
const binding = require('./binding');
const { layoutOf } = require('./layout');
const { failureReason } = require('./errors');

let loaded = null;
// The device module; throws ERR_VELORA_NATIVE_MODULE when it does not load.
const native = () => loaded || (loaded = binding.load(binding.DEVICE));

// One device as the native side tells it: its format, id and name.
function formatOf(raw) {
  const layout = layoutOf(raw.speakers);
  return {
    sampleRate: raw.sampleRate,
    channels: raw.channels,
    // The speakers of the layout as a mask: a WAV file's order of them.
    channelMask: raw.channelMask,
    layout,
    id: raw.id || null,
    name: raw.name || null,
  };
}

// Why the native side gave no answer.
function reasonOf(raw, timeoutMs) {
  if (raw.timedOut) return `the device did not answer within ${timeoutMs} ms`;
  return failureReason(raw.error, native().failures);
}

// What the native query gave, as { format } or { reason }.
function describe(raw, timeoutMs) {
  if (raw.timedOut || raw.error) return { reason: reasonOf(raw, timeoutMs) };
  return { format: formatOf(raw) };
}

function queryFormatSync(timeoutMs) {
  return describe(native().query(timeoutMs), timeoutMs);
}

// Calls start(done) and resolves with describe(answer) once done(answer)
// comes, or with describe({ timedOut }) at the time limit, leaving a query
// still running to finish on its own. Rejects when start throws.
function bounded(start, describe, timeoutMs) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(describe({ timedOut: true }, timeoutMs)), timeoutMs);
    try {
      start((raw) => {
        clearTimeout(timer);
        resolve(describe(raw, timeoutMs));
      });
    } catch (err) {
      clearTimeout(timer);
      throw err;
    }
  });
}

// Questions asked at about the same time share one answer: many callers at
// once make one query of the server, not one each. A question asked later
// gets an answer of its own, so that none is told of a wait it did not make.
const SHARE_MS = 50;
const pending = new Map();
function shared(ask) {
  return (done) => {
    const now = require('./clock').realClock.now();
    const joined = pending.get(ask);
    if (joined && now - joined.started < SHARE_MS) {
      joined.callbacks.push(done);
      return;
    }
    const query = { started: now, callbacks: [done], answered: false };
    // Throws before anything waits when the device module does not load.
    ask((raw) => {
      query.answered = true;
      if (pending.get(ask) === query) pending.delete(ask);
      for (const callback of query.callbacks) callback(raw);
    });
    if (!query.answered) pending.set(ask, query);
  };
}
const askFormat = shared((done) => native().queryAsync(done));
const askDevices = shared((done) => native().listAsync(done));

// Never rejects.
function queryFormat(timeoutMs) {
  try {
    native();
  } catch (err) {
    return Promise.resolve({ reason: err.message });
  }
  return bounded(askFormat, describe, timeoutMs);
}

// Every active playback device, or the reason why they could not be asked.
function describeList(raw, timeoutMs) {
  if (!Array.isArray(raw)) return { reason: reasonOf(raw, timeoutMs) };
  return { devices: raw.map((d) => ({ ...formatOf(d), isDefault: d.isDefault === true })) };
}

function queryDevicesSync(timeoutMs) {
  return describeList(native().list(timeoutMs), timeoutMs);
}

function queryDevices(timeoutMs) {
  return bounded(askDevices, describeList, timeoutMs);
}

// Calls `onChange(id)` after each change of the default playback device,
// with the id of the default now (null when the watch was told none), and on
// Linux also each time the watch has reached the server. Returns { close() }.
function watchDefault(onChange) {
  return new (native().DefaultDeviceWatch)(onChange);
}

// Every process that plays now, or the reason why they could not be asked.
function describeApplications(raw, timeoutMs) {
  if (!Array.isArray(raw)) return { reason: reasonOf(raw, timeoutMs) };
  return {
    applications: raw.map((a) => ({
      pid: a.pid, name: a.name || null, binary: a.binary || null,
      streams: a.streams.map((s) => ({ id: s.id, name: s.name || null, device: s.device })),
    })),
  };
}

const askApplications = shared((done) => native().applicationsAsync(done));

function queryApplicationsSync(timeoutMs) {
  return describeApplications(native().applications(timeoutMs), timeoutMs);
}

function queryApplications(timeoutMs) {
  return bounded(askApplications, describeApplications, timeoutMs);
}

// Calls `onChange` after each change of what plays or of the playback
// devices (and now and then when nothing changed: compare). Returns
// { close() }.
function watchChanges(onChange) {
  return new (native().ChangeWatch)(onChange);
}

module.exports = { native, formatOf, describe, queryFormat, queryFormatSync, queryDevices, queryDevicesSync, watchDefault,
  queryApplications, queryApplicationsSync, watchChanges };
