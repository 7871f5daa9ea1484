'use strict';
// How the registered function is called, one case a run:
//   node callback.js CASE
const hooks = require('node:async_hooks');
const { Velora, report, sleep, played, patternIn, runCase } = require('../harness');

runCase({
  // Each call's async resource, as the hooks see it: what happened to each,
  // in order. (Node runs destroy hooks later, in a batch: under load the next
  // call may come first.)
  'async-resources'() {
    const ours = new Map();
    const seen = (id, event) => ours.has(id) && ours.get(id).push(event);
    hooks.createHook({
      init(id, type) {
        if (type === 'nan:Callback:Call') ours.set(id, ['init']);
      },
      before(id) { seen(id, 'before'); },
      after(id) { seen(id, 'after'); },
      destroy(id) { seen(id, 'destroy'); },
    }).enable();
    const o = new Velora();
    let calls = 0;
    o.registerCapture(() => {
      calls++;
      seen(hooks.executionAsyncId(), 'call');
      if (calls === 5) o.stopCapture();
    });
    o.startCapture();
    setTimeout(() => report({ events: [...ours.values()].map((e) => e.join(' ')), resources: ours.size }), 300);
  },

  // Keeps the first 20 non-empty buffers and scribbles over them.
  async 'retained-buffer'() {
    const o = new Velora();
    const arrived = [];
    const kept = [];
    o.registerCapture((e, n, buffer) => {
      arrived.push(Buffer.from(buffer));
      if (kept.length < 20 && buffer.length) {
        kept.push(buffer);
        buffer.fill(0x55);
      }
    });
    o.startCapture();
    await played({ seconds: 1 });
    await sleep(200);
    o.stopCapture();
    const { frames, error } = patternIn(Buffer.concat(arrived), 2);
    report({ kept: kept.length, untouched: kept.every((b) => b.every((x) => x === 0x55)), frames, error });
  },

  throws() {
    const o = new Velora();
    let calls = 0;
    let caught = 0;
    process.on('uncaughtException', (err) => {
      if (err.message === 'boom') caught++;
    });
    o.registerCapture(() => {
      calls++;
      throw new Error('boom');
    });
    o.startCapture();
    setTimeout(() => {
      o.stopCapture();
      report({ more: calls >= 10, all: caught === calls });
    }, 300);
  },

  // The first function registers a second one from its third call.
  'second-registration'() {
    const o = new Velora();
    let first = 0;
    let second = 0;
    let firstAfter = 0;
    let swapped = false;
    o.registerCapture(() => {
      if (swapped) firstAfter++;
      if (++first === 3) {
        o.registerCapture(() => second++);
        swapped = true;
      }
    });
    o.startCapture();
    setTimeout(() => {
      o.stopCapture();
      report({ first, firstAfter, second: second > 0 });
    }, 300);
  },

  'exit-in-callback'() {
    const o = new Velora();
    o.registerCapture(() => process.exit(7));
    o.startCapture();
  },

  'exit-from-timer'() {
    const o = new Velora();
    o.registerCapture(() => {});
    o.startCapture();
    setTimeout(() => process.exit(3), 200);
  },
});
