'use strict';
// The default playback device as the device module reports it: its format,
// asked with a bounded wait, and news of a change of it.
const binding = require('./binding');
const { layoutOf, maskOf } = require('./layout');

let native = null;
const device = () => native || (native = binding.load(binding.DEVICE));

const hex = (hr) => `0x${(hr >>> 0).toString(16).padStart(8, '0')}`;

// HRESULT_FROM_WIN32(ERROR_TIMEOUT): the backend reached the sound server,
// which did not answer within its budget for one call (kServerBudget).
const TIMED_OUT = 0x800705b4;
const SERVER_BUDGET_MS = 500;

// What the native query gave, as { format } or { reason }.
function describe(raw, timeoutMs) {
  if (raw.timedOut) return { reason: `the device did not answer within ${timeoutMs} ms` };
  if (raw.error) {
    const { step, hr } = raw.error;
    const reason = hr === TIMED_OUT ? `the sound server did not answer within ${SERVER_BUDGET_MS} ms`
      : step === 'GetDefaultAudioEndpoint' ? 'no default playback device (or no sound server to ask)'
        : `${step} failed`;
    return { reason: `${reason} (${step}: ${hex(hr)})` };
  }
  const layout = layoutOf(raw.speakers);
  return {
    format: {
      sampleRate: raw.sampleRate,
      channels: raw.channels,
      // The speakers of the layout as a mask: a WAV file's order of them.
      channelMask: maskOf(layout),
      layout,
      id: raw.id || null,
      name: raw.name || null,
    },
  };
}

function queryFormatSync(timeoutMs) {
  return describe(device().query(timeoutMs), timeoutMs);
}

// Never rejects; a query still running at the time limit is left to finish
// on its own.
function queryFormat(timeoutMs) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(describe({ timedOut: true }, timeoutMs)), timeoutMs);
    device().queryAsync((raw) => {
      clearTimeout(timer);
      resolve(describe(raw, timeoutMs));
    });
  });
}

// Calls `onChange` after each change of the default playback device (and
// now and then when nothing changed: compare ids). Returns { close() }.
function watchDefault(onChange) {
  return new (device().DefaultDeviceWatch)(onChange);
}

module.exports = { queryFormat, queryFormatSync, watchDefault };
