'use strict';
// The package's error codes, and the errors a run's end is told with.

const ENDED_CODE = 'ERR_VELORA_CAPTURE_ENDED';
const NOT_FOUND_CODE = 'ERR_VELORA_DEVICE_NOT_FOUND';
const GONE_CODE = 'ERR_VELORA_DEVICE_GONE';
const QUERY_CODE = 'ERR_VELORA_DEVICE_QUERY';
const SERVER_FULL_CODE = 'ERR_VELORA_SERVER_FULL';
// No longer thrown: streams may run side by side. Kept for code that names it.
const BUSY_CODE = 'ERR_VELORA_BUSY';

const E_NOTFOUND = 0x80070490;
// What Wine's GetDevice gives for an id it has no endpoint for.
const E_INVALIDARG = 0x80070057;
const DEVICE_INVALIDATED = 0x88890004;
const SERVICE_NOT_RUNNING = 0x88890010;
// HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED): a sound server that is there
// but takes no more clients.
const CONNECTION_REFUSED = 0x800704c9;
const REFUSED_REASON = 'the sound server refused the connection: it takes no more clients';

const hex = (hr) => `0x${(hr >>> 0).toString(16).padStart(8, '0')}`;

function veloraError(code, message, props = {}) {
  return Object.assign(new Error(`velora: ${message}`), { code, ...props });
}

// How the capture thread ended a run, as an error; `device` is the id asked
// for, or null for the default device.
function endError({ step, hr }, device, started) {
  const where = `(${step}: ${hex(hr)})`;
  const unknown = hr === E_NOTFOUND || (step === 'GetDevice' && hr === E_INVALIDARG);
  if (!started && (step === 'GetDevice' || step === 'GetDefaultAudioEndpoint') && unknown) {
    return device === null
      ? veloraError(NOT_FOUND_CODE, `there is no default playback device ${where}`, { device })
      : veloraError(NOT_FOUND_CODE, `there is no playback device with id '${device}' ${where}`, { device });
  }
  if (hr === CONNECTION_REFUSED) return veloraError(SERVER_FULL_CODE, `${REFUSED_REASON} ${where}`, { device });
  if (hr === DEVICE_INVALIDATED)
    return veloraError(GONE_CODE, `the playback device ${device === null ? '' : `'${device}' `}went away ${where}`,
      { device });
  const why = hr === SERVICE_NOT_RUNNING ? 'the sound server went away' : `${step} failed`;
  return veloraError(ENDED_CODE, `the capture ended on its own: ${why} ${where}`, { device });
}

module.exports = {
  ENDED_CODE, NOT_FOUND_CODE, GONE_CODE, QUERY_CODE, SERVER_FULL_CODE, BUSY_CODE, CONNECTION_REFUSED, REFUSED_REASON,
  veloraError, endError, hex,
};
