'use strict';
// What the default playback device runs at, asked of the device itself (the
// device module: WASAPI's mix format on Windows, the default sink through
// PulseAudio on Linux) with a bounded wait, or given by the caller.
const device = require('./device');
const { checkOptions, positive, integer, MAX_TIMEOUT_MS } = require('./options');

const FALLBACK_RATE = 48000;
const DEFAULT_TIMEOUT_MS = 1000;

// The rates a stream may ask for.
const RATE = integer(1000, 384000);
const RULES = { sampleRate: RATE, fallbackRate: RATE, timeoutMs: positive(MAX_TIMEOUT_MS) };

// What stands in for a device that could not be asked, and why.
function assumedFormat(options, reason) {
  return { sampleRate: options.fallbackRate || FALLBACK_RATE, channels: null, channelMask: 0, layout: null, id: null,
    name: null, source: 'fallback', reason };
}

function formatFromAnswer(options, answer) {
  return answer.format ? { ...answer.format, source: 'device', reason: null } : assumedFormat(options, answer.reason);
}

// The rate the caller gave, when it gave one: then nothing is asked.
function formatFromOption(options) {
  return options.sampleRate ? { ...assumedFormat(options, null), sampleRate: options.sampleRate, source: 'option' }
    : null;
}

function defaultFormatSync(options) {
  options = checkOptions(options, RULES, 'defaultFormatSync()');
  return formatFromOption(options) ||
    formatFromAnswer(options, device.queryFormatSync(options.timeoutMs || DEFAULT_TIMEOUT_MS));
}

async function defaultFormat(options) {
  options = checkOptions(options, RULES, 'defaultFormat()');
  return formatFromOption(options) ||
    formatFromAnswer(options, await device.queryFormat(options.timeoutMs || DEFAULT_TIMEOUT_MS));
}

module.exports = { defaultFormat, defaultFormatSync, DEFAULT_TIMEOUT_MS };
