'use strict';
// News of the default device from the device module, each with the id of
// the default then: the first report once connected, nothing while nothing
// changes (the watch's rechecks stay on its side), a change, the server
// going away and coming back, and nothing after close(). Leaves a second
// watch open: it must not keep the process.
//   SOUND_SCRIPT=scripts/sound-server.sh node watch-default.js PACKAGE_DIR
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const report = require('../report');
const { watchDefault } = require(path.join(process.argv[2], 'lib', 'device'));

// A sanitizer runtime is for this process, not the programs it starts.
delete process.env.LD_PRELOAD;

const script = (...args) => execFileSync('bash', [process.env.SOUND_SCRIPT, ...args], { stdio: 'ignore' });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(test, ms) {
  const end = Date.now() + ms;
  while (!test() && Date.now() < end) await sleep(5);
  return test();
}

(async () => {
  let calls = 0;
  const ids = [];
  const watch = watchDefault((id) => {
    calls++;
    ids.push(id);
  });
  const first = await until(() => calls > 0, 2000) && ids.at(-1);
  const before = calls;
  await sleep(2500);
  const quiet = calls - before;
  script('add-sink', 'other');
  script('set-default', 'other');
  const changed = await until(() => ids.at(-1) === 'other', 2000) && ids.at(-1);
  script('stop');
  await sleep(200);
  const whileGone = calls;
  script('start');
  const back = await until(() => calls > whileGone, 3000) && ids.at(-1);
  watch.close();
  watch.close();
  const closed = calls;
  script('add-sink', 'third');
  script('set-default', 'third');
  await sleep(500);
  watchDefault(() => {});
  report({ first, quiet, changed, back, afterClose: calls - closed });
})();
