'use strict';
// A stream's device id is matched exactly against the ids listDevices()
// gives: no other spelling of a sink reaches it.
const { test } = require('node:test');
const assert = require('node:assert');
const { runScenario, needsServer } = require('../support');

test('ids that no listed device has find no device, even where the server would take them for one', needsServer,
  async () => {
    const ids = [
      'velora_sink\0other', // the listed id, then more after a NUL
      '0', // the server's index of its first sink
      '@DEFAULT_SINK@', // the server's alias of its default sink
      'no_such_sink',
    ];
    const { reports: [r], code, stderr } = await runScenario('stream/device-ids.js', [JSON.stringify(['velora_sink', ...ids])]);
    assert.strictEqual(code, 0, stderr);
    assert.deepStrictEqual(r, [{ format: 'velora_sink' }, ...ids.map(() => ({ error: 'ERR_VELORA_DEVICE_NOT_FOUND' }))]);
  });
