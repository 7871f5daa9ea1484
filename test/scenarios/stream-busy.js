'use strict';
// A second stream is attempted while one runs; then, once the first has
// closed, another one runs. Reports the attempt, whether the first kept
// moving, and whether the later one delivered.
//   node stream-busy.js
const { velora, pattern, report, sleep } = require('./stream-harness');

async function main() {
  const first = velora.createCaptureStream();
  let chunks = 0;
  first.on('data', () => chunks++);
  const player = pattern.playPattern({ seconds: 2 });
  const attempt = () => {
    try {
      velora.createCaptureStream();
      return 'created';
    } catch (e) {
      return [e.code, e.message];
    }
  };
  await sleep(300);
  const busy = attempt();
  const before = chunks;
  await sleep(300);
  report({ busy, moving: chunks > before });
  first.stop();
  await new Promise((resolve) => first.on('close', resolve));
  const second = velora.createCaptureStream();
  let more = 0;
  second.on('data', () => more++);
  await sleep(300);
  second.destroy();
  player.kill();
  report({ second: more > 0 });
}

main();
