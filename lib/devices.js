'use strict';
// Every active playback device, and every process that plays on them, as the
// device module finds them, with a bounded wait.
const device = require('./device');
const { DEFAULT_TIMEOUT_MS } = require('./format');
const { checkOptions, positive, MAX_TIMEOUT_MS } = require('./options');
const { veloraError, QUERY_CODE } = require('./errors');

const RULES = { timeoutMs: positive(MAX_TIMEOUT_MS) };

function devicesOf(answer) {
  if (answer.devices) return answer.devices;
  throw veloraError(QUERY_CODE, `the playback devices could not be asked: ${answer.reason}`);
}

function listDevicesSync(options) {
  options = checkOptions(options, RULES, 'listDevicesSync()');
  return devicesOf(device.queryDevicesSync(options.timeoutMs || DEFAULT_TIMEOUT_MS));
}

async function listDevices(options) {
  options = checkOptions(options, RULES, 'listDevices()');
  return devicesOf(await device.queryDevices(options.timeoutMs || DEFAULT_TIMEOUT_MS));
}

function applicationsOf(answer) {
  if (answer.applications) return answer.applications;
  throw veloraError(QUERY_CODE, `what plays could not be asked: ${answer.reason}`);
}

function listApplicationsSync(options) {
  options = checkOptions(options, RULES, 'listApplicationsSync()');
  return applicationsOf(device.queryApplicationsSync(options.timeoutMs || DEFAULT_TIMEOUT_MS));
}

async function listApplications(options) {
  options = checkOptions(options, RULES, 'listApplications()');
  return applicationsOf(await device.queryApplications(options.timeoutMs || DEFAULT_TIMEOUT_MS));
}

module.exports = { listDevices, listDevicesSync, listApplications, listApplicationsSync };
