'use strict';
// SIGINT and SIGTERM for the streams that ask to be stopped by them: one
// listener each for all of them, so that many streams do not add many.

const stops = new Set();

function onSignal() {
  for (const stop of [...stops]) stop();
}

function add(stop) {
  if (stops.size === 0) {
    process.on('SIGINT', onSignal);
    process.on('SIGTERM', onSignal);
  }
  stops.add(stop);
}

function remove(stop) {
  if (!stops.delete(stop) || stops.size > 0) return;
  process.removeListener('SIGINT', onSignal);
  process.removeListener('SIGTERM', onSignal);
}

module.exports = { add, remove };
