'use strict';
// What the package lists as playing: listApplicationsSync() and
// listApplications(), once WANT applications play (or at once, for 0), each
// with how long it took, or the error it gave.
//   node applications.js PACKAGE_DIR WANT
const { performance } = require('node:perf_hooks');
const velora = require(process.argv[2]);
const report = require('../report');

const want = Number(process.argv[3]);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const failure = (err) => ({ code: err.code, message: err.message });

async function timed(list) {
  const start = performance.now();
  try {
    return { list: await list(), ms: performance.now() - start };
  } catch (err) {
    return { error: failure(err), ms: performance.now() - start };
  }
}

(async () => {
  // The players start as this does: wait until the server has them all.
  const end = performance.now() + 5000;
  while (want > 0 && performance.now() < end) {
    try {
      if (velora.listApplicationsSync().length >= want) break;
    } catch {
      // Asked again.
    }
    await sleep(20);
  }
  const sync = await timed(() => velora.listApplicationsSync());
  const promised = await timed(() => velora.listApplications());
  report({ sync, promised });
})();
