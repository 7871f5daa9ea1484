'use strict';
// watchPlayback() on a server of the test's own: its first listing, a player
// that starts after it and then ends, a device that comes and becomes the
// default, each with how long after the fact it was told; nothing after
// close(). Leaves a second watcher open: it must not keep the process.
//   SOUND_SCRIPT=scripts/sound-server.sh node watch-playback.js PACKAGE_DIR SILENCE_FILE
const { spawn, execFileSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const velora = require(process.argv[2]);
const report = require('../report');

// A sanitizer runtime is for this process, not the programs it starts.
delete process.env.LD_PRELOAD;

const file = process.argv[3];
const script = (...args) => execFileSync('bash', [process.env.SOUND_SCRIPT, ...args], { stdio: 'ignore' });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const NAMES = ['ready', 'change', 'applicationStart', 'applicationStop', 'deviceAdd', 'deviceRemove',
  'defaultDeviceChange'];
const player = (name) => spawn('pacat', ['--playback', '--raw', '--format=s16le', '--rate=8000', '--channels=1',
  `--client-name=${name}`, `--stream-name=${name}-stream`, file], { stdio: 'ignore' });

(async () => {
  const watcher = velora.watchPlayback();
  const told = [];
  for (const name of NAMES) watcher.on(name, (...args) => told.push({ name, at: performance.now(), args }));
  // The first event of `name` after `since` that `match` takes, with how long after `since` it came.
  async function heard(name, match, since) {
    const end = performance.now() + 5000;
    for (;;) {
      const event = told.find((e) => e.name === name && e.at >= since && match(...e.args));
      if (event) return { args: event.args, ms: Math.round(event.at - since) };
      if (performance.now() > end) return null;
      await sleep(5);
    }
  }
  const ready = await heard('ready', () => true, 0);
  const first = told.filter((e) => e.at <= told.find((r) => r.name === 'ready').at).map((e) => e.name);

  let since = performance.now();
  const late = player('late');
  const started = await heard('applicationStart', (a) => a.pid === late.pid, since);
  since = performance.now();
  late.kill('SIGTERM');
  const stopped = await heard('applicationStop', (a) => a.pid === late.pid, since);
  since = performance.now();
  script('add-sink', 'other');
  const added = await heard('deviceAdd', (d) => d.id === 'other', since);
  since = performance.now();
  script('set-default', 'other');
  const moved = await heard('defaultDeviceChange', (d, previous) => d && d.id === 'other' &&
    previous && previous.id === 'velora_sink', since);

  watcher.close();
  const closed = told.length;
  const after = player('after');
  script('set-default', 'velora_sink');
  await sleep(500);
  after.kill('SIGTERM');
  velora.watchPlayback();
  report({ ready: ready && ready.args[0], first, pid: late.pid, started, stopped, added, moved,
    afterClose: told.length - closed });
})();
