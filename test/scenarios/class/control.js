'use strict';
// Starts, stops and constructions through the class, one case a run; each
// reports what the calls returned or what the run delivered.
//   node control.js CASE
const { Velora, report, sleep, busy, runCase } = require('../harness');

runCase({
  'second-start'() {
    const o = new Velora();
    o.registerCapture(() => {});
    report([o.startCapture(), o.startCapture()]);
    setTimeout(() => o.stopCapture(), 200);
  },

  'stop-while-off'() {
    const o = new Velora();
    report([o.stopCapture(), o.stopCapture()]);
  },

  async 'other-object'() {
    const a = new Velora();
    const b = new Velora();
    let calls = 0;
    let late = 0;
    let stopped = false;
    a.registerCapture(() => {
      calls++;
      if (stopped) late++;
    });
    a.startCapture();
    await sleep(300);
    b.stopCapture();
    stopped = true;
    await sleep(300);
    report({ calls: calls > 0, late });
  },

  'stop-in-callback'() {
    const o = new Velora();
    let calls = 0;
    o.registerCapture(() => {
      calls++;
      if (calls === 3) o.stopCapture();
    });
    o.startCapture();
    setTimeout(() => report(calls), 500);
  },

  'timer-during-start'() {
    const o = new Velora();
    o.registerCapture(() => {});
    const order = [];
    setTimeout(() => order.push('timer'), 0);
    busy(20);
    o.startCapture();
    order.push('started');
    setTimeout(() => {
      o.stopCapture();
      report(order);
    }, 100);
  },

  async 'quick-cycles'() {
    const o = new Velora();
    let calls = 0;
    o.registerCapture(() => calls++);
    for (let i = 0; i < 5; i++) {
      o.startCapture();
      o.stopCapture();
    }
    o.startCapture();
    await sleep(100);
    const before = calls;
    await sleep(200);
    o.stopCapture();
    report({ moving: calls > before });
  },

  async unregistered() {
    const o = new Velora();
    o.startCapture();
    await sleep(200);
    let calls = 0;
    o.registerCapture(() => calls++);
    await sleep(200);
    o.stopCapture();
    report(calls > 0);
  },

  // Run without a server: every start fails.
  'failed-starts'() {
    const o = new Velora();
    report([o.startCapture(), o.startCapture(), o.stopCapture(), o.startCapture(), o.stopCapture()]);
  },

  async 'construction-during-run'() {
    const o = new Velora();
    let calls = 0;
    o.registerCapture(() => calls++);
    o.startCapture();
    await sleep(200);
    new Velora();
    new Velora();
    const before = calls;
    await sleep(300);
    const moving = calls - before;
    o.stopCapture();
    await sleep(100);
    const restart = calls;
    o.startCapture();
    await sleep(300);
    o.stopCapture();
    report({ moving: moving > 10, restarted: calls > restart });
  },

  // Script lines around each call that logs, in the order they were made.
  async 'log-order'() {
    console.log('script: before construction');
    const o = new Velora();
    console.log('script: constructed');
    o.registerCapture(() => {});
    o.startCapture();
    console.log('script: started');
    await sleep(100);
    o.stopCapture();
    console.log('script: stopped');
  },

  // Runs until a signal from the test stops it.
  signal() {
    const o = new Velora();
    let calls = 0;
    o.registerCapture(() => calls++);
    o.startCapture();
    report('started');
    process.on('exit', () => report({ calls: calls > 0 }));
  },
});
