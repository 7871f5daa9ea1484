'use strict';
// The package's error codes, and the one table from the kind of a failure
// the device module reports (its `failures.kinds`) to the code a stream ends
// with and the words that say what happened: in WASAPI's terms on Windows,
// with the failed step and its HRESULT; in the sound server's elsewhere.

const ENDED_CODE = 'ERR_VELORA_CAPTURE_ENDED';
const NOT_FOUND_CODE = 'ERR_VELORA_DEVICE_NOT_FOUND';
const GONE_CODE = 'ERR_VELORA_DEVICE_GONE';
const QUERY_CODE = 'ERR_VELORA_DEVICE_QUERY';
const SERVER_FULL_CODE = 'ERR_VELORA_SERVER_FULL';
const APP_NOT_FOUND_CODE = 'ERR_VELORA_APP_NOT_FOUND';
const APP_ENDED_CODE = 'ERR_VELORA_APP_ENDED';
const UNSUPPORTED_CODE = 'ERR_VELORA_UNSUPPORTED';
// No longer thrown: streams may run side by side. Kept for code that names it.
const BUSY_CODE = 'ERR_VELORA_BUSY';

const hex = (hr) => `0x${(hr >>> 0).toString(16).padStart(8, '0')}`;

function veloraError(code, message, props = {}) {
  return Object.assign(new Error(`velora: ${message}`), { code, ...props });
}

const REFUSED = 'the sound server refused the connection: it takes no more clients';
const named = (device) => (device === null ? '' : `'${device}' `);

// Per kind: the code of a stream whose run fails before it is set up
// (`start`) and after (`run`), and what happened, said (`say`, or per terms)
// for `{ step, device, captured, started, application, budget }` (`device`: the id asked
// for, null for the default one; `captured`: the id of the device the run
// was set up on). A device not found once set up was no wrong id: that is
// told as any other failed step.
const KINDS = {
  notFound: {
    start: NOT_FOUND_CODE,
    wasapi: ({ device }) => (device === null ? 'there is no default playback device'
      : `there is no playback device with id '${device}'`),
    server: ({ device }) => (device === null ? 'the sound server has no default sink'
      : `there is no sink named '${device}'`),
  },
  gone: {
    start: GONE_CODE,
    run: GONE_CODE,
    wasapi: ({ device }) => `the playback device ${named(device)}went away`,
    server: ({ device, captured }) => `the sink ${named(captured || device)}went away`,
  },
  noServer: {
    start: NOT_FOUND_CODE,
    run: ENDED_CODE,
    wasapi: ({ started }) => (started ? 'the audio service stopped' : 'the audio service is not running'),
    server: ({ started }) => (started ? 'the sound server went away' : 'there is no sound server running'),
  },
  noAnswer: {
    start: ENDED_CODE,
    run: ENDED_CODE,
    wasapi: ({ step }) => `${step} timed out`,
    server: ({ budget }) => `the sound server did not answer within ${budget} ms`,
  },
  refused: { start: SERVER_FULL_CODE, run: SERVER_FULL_CODE, say: () => REFUSED },
  appNotFound: { start: APP_NOT_FOUND_CODE, run: APP_ENDED_CODE, say: ({ application }) => `there is no running process with pid ${application}` },
  appEnded: { start: APP_ENDED_CODE, run: APP_ENDED_CODE, say: ({ application }) => `the application (pid ${application}) ended` },
  unsupported: {
    start: UNSUPPORTED_CODE,
    wasapi: () => 'capturing one application needs Windows 10 version 2004 (build 19041) or later, '
      + 'and this system does not offer it',
    server: () => 'the sound server cannot capture one application',
  },
  other: { start: ENDED_CODE, run: ENDED_CODE, say: ({ step }) => `${step} failed` },
};

// { code, text } for `failure` ({ step, hr, kind }) as `failures` (the
// device module's constants) tell it.
function describeFailure({ step, hr, kind }, context, failures) {
  const { device = null, started = false, captured = null, application = null } = context;
  const known = Object.hasOwn(KINDS, kind) && !(started && kind === 'notFound') ? kind : 'other';
  const entry = KINDS[known];
  const wasapi = failures.backend === 'wasapi';
  const say = entry.say || (wasapi ? entry.wasapi : entry.server);
  const what = say({ step, device, captured, started, application, budget: failures.serverBudgetMs });
  // The server's words say it all, but for a failure they have none for.
  const text = wasapi || known === 'other' || known === 'unsupported' ? `${what} (${step}: ${hex(hr)})` : what;
  return { code: started ? entry.run : entry.start, text };
}

// How the capture thread ended a run, as the stream's error: `device` the id
// asked for, `started` whether the run was set up, `captured` on which id.
function endError(failure, context, failures) {
  const { code, text } = describeFailure(failure, context, failures);
  const { device, application } = context;
  const props = application === undefined || application === null ? { device } : { device, application };
  return veloraError(code, code === ENDED_CODE ? `the capture ended on its own: ${text}` : text, props);
}

// Why a query of the device module gave no answer.
function failureReason(failure, failures) {
  return describeFailure(failure, {}, failures).text;
}

module.exports = {
  ENDED_CODE, NOT_FOUND_CODE, GONE_CODE, QUERY_CODE, SERVER_FULL_CODE, BUSY_CODE, APP_NOT_FOUND_CODE, APP_ENDED_CODE,
  UNSUPPORTED_CODE, KINDS,
  veloraError, endError, failureReason, hex,
};
