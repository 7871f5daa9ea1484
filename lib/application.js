'use strict';
// Which process an application stream captures: a pid as it is given, or
// the process playing now whose name or binary is the one given; and, for a
// stream that waits for its application to play again, the next such one.
const { PlaybackWatcher } = require('./playback-watch');
const { veloraError, APP_NOT_FOUND_CODE, QUERY_CODE } = require('./errors');

const LOOKUP_TIMEOUT_MS = 1000;

const baseName = (file) => (file ? file.split(/[\\/]/).pop() : null);

// An entry of the listing is the one named by its name, or by its binary's
// file name with or without ".exe", in any case.
function isNamed(app, name) {
  const wanted = name.toLowerCase();
  const binary = baseName(app.binary);
  return [app.name, binary, binary && binary.replace(/\.exe$/i, '')].some((n) => n && n.toLowerCase() === wanted);
}

// { pid, name }: `pid` null where no process of that name plays now, which
// only a stream that waits may start with.
function resolveApplication(devices, application, wait) {
  if (typeof application === 'number') return { pid: application, name: null };
  const answer = devices.queryApplicationsSync(LOOKUP_TIMEOUT_MS);
  if (!answer.applications) throw veloraError(QUERY_CODE, `what plays could not be asked: ${answer.reason}`);
  const found = answer.applications.find((a) => isNamed(a, application));
  if (!found && !wait) throw veloraError(APP_NOT_FOUND_CODE, `no application named '${application}' plays now`);
  return { pid: found ? found.pid : null, name: application };
}

// Calls `onFound(pid)` once, when a process of that name plays (at once if
// one does); close() ends the wait.
class ApplicationWaiter {
  constructor(devices, clock, name, onFound) {
    this._watcher = new PlaybackWatcher({}, { devices, clock });
    const look = (apps) => {
      const found = apps.find((a) => isNamed(a, name));
      if (!found || !this._watcher) return;
      this.close();
      onFound(found.pid);
    };
    this._watcher.on('ready', (listing) => look(listing.applications));
    this._watcher.on('applicationStart', (app) => look([app]));
  }

  close() {
    if (this._watcher) this._watcher.close();
    this._watcher = null;
  }
}

module.exports = { isNamed, resolveApplication, ApplicationWaiter };
