'use strict';
// The device-format lookup, against a stand-in pactl and the running server.
const { test } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { tmpdir, needsServer } = require('./support');
const format = require('../lib/format');

// An executable pactl that answers from `answers` (see scenarios/fake-pactl.js).
function fakePactl(dir, answers) {
  fs.writeFileSync(path.join(dir, 'answers.json'), JSON.stringify(answers));
  const file = path.join(dir, 'pactl');
  const command = [process.execPath, path.join(__dirname, 'scenarios', 'fake-pactl.js'), path.join(dir, 'answers.json')];
  fs.writeFileSync(file, `#!/bin/sh\nexec ${command.map((c) => JSON.stringify(c)).join(' ')} "$@"\n`);
  fs.chmodSync(file, 0o755);
  return file;
}

const sinkText = (sinks) => sinks.map(([name, sample], i) =>
  `Sink #${i}\n\tState: IDLE\n\tName: ${name}\n\tDescription: Null Output\n\tSample Specification: ${sample}\n` +
  `\tChannel Map: front-left,front-right\n\tProperties:\n\t\tdevice.description = "x"\n`).join('\n');
const sinkJson = (sinks) => JSON.stringify(sinks.map(([name, sample], i) => ({ index: i, name, sample_specification: sample })));

test('defaultFormat reads the default sink through pactl, falling back step by step', async (t) => {
  const two = [['other', 's16le 2ch 44100Hz'], ['speakers', 'float32le 6ch 96000Hz']];
  const cases = [
    { name: 'json list', answers: { 'get-default-sink': { out: 'speakers\n' }, '--format=json list sinks': { out: sinkJson(two) } },
      want: { sampleRate: 96000, channels: 6, serverFormat: 'float32le', sink: 'speakers', source: 'pactl' } },
    { name: 'text list when json fails', answers: { 'get-default-sink': { out: 'speakers\n' },
      '--format=json list sinks': { code: 1 }, 'list sinks': { out: sinkText(two) } },
      want: { sampleRate: 96000, channels: 6, serverFormat: 'float32le', sink: 'speakers', source: 'pactl' } },
    { name: 'text list when json is not json', answers: { 'get-default-sink': { out: 'other\n' },
      '--format=json list sinks': { out: '[{"name": "other", broken' }, 'list sinks': { out: sinkText(two) } },
      want: { sampleRate: 44100, channels: 2, serverFormat: 's16le', sink: 'other', source: 'pactl' } },
    { name: 'pactl info on an older server', answers: { 'get-default-sink': { code: 1 },
      info: { out: 'Server Name: pulseaudio\nDefault Sink: other\nDefault Source: other.monitor\n' },
      '--format=json list sinks': { code: 1 }, 'list sinks': { out: sinkText(two) } },
      want: { sampleRate: 44100, channels: 2, serverFormat: 's16le', sink: 'other', source: 'pactl' } },
    { name: 'unreachable server', answers: { 'get-default-sink': { code: 1 }, info: { code: 1 } },
      want: { sampleRate: 48000, channels: null, serverFormat: null, sink: null, source: 'fallback' }, reason: /could not reach/ },
    { name: 'default sink not listed', answers: { 'get-default-sink': { out: 'gone\n' },
      '--format=json list sinks': { out: sinkJson(two) } },
      want: { sampleRate: 48000, channels: null, serverFormat: null, sink: null, source: 'fallback' }, reason: /gone is not in/ },
    { name: 'no default sink', answers: { 'get-default-sink': { out: '\n' }, info: { out: 'Server Name: x\n' } },
      want: { sampleRate: 48000, channels: null, serverFormat: null, sink: null, source: 'fallback' }, reason: /no default sink/ },
  ];
  const dir = tmpdir(t);
  for (const c of cases) {
    await t.test(c.name, async () => {
      const pactl = fakePactl(fs.mkdtempSync(path.join(dir, 'p')), c.answers);
      const sync = format.defaultFormatSync({ pactl });
      const async = await format.defaultFormat({ pactl });
      assert.deepStrictEqual(async, sync);
      const { reason, ...rest } = sync;
      assert.deepStrictEqual(rest, c.want);
      if (c.reason) assert.match(reason, c.reason);
      else assert.strictEqual(reason, null);
    });
  }
});

test('defaultFormat takes the rate from an option or a fallback without asking', async (t) => {
  const cases = [
    [{ sampleRate: 22050, pactl: '/nonexistent/pactl' }, { sampleRate: 22050, source: 'option' }],
    [{ pactl: path.join(os.tmpdir(), 'velora-no-such-pactl') }, { sampleRate: 48000, source: 'fallback' }],
    [{ pactl: path.join(os.tmpdir(), 'velora-no-such-pactl'), fallbackRate: 44100 }, { sampleRate: 44100, source: 'fallback' }],
  ];
  for (const [options, want] of cases) {
    await t.test(JSON.stringify(options), async () => {
      for (const got of [format.defaultFormatSync(options), await format.defaultFormat(options)]) {
        assert.strictEqual(got.sampleRate, want.sampleRate);
        assert.strictEqual(got.source, want.source);
      }
    });
  }
});

test('sample formats parse, and malformed ones do not', () => {
  const cases = [
    ['s16le 2ch 48000Hz', { serverFormat: 's16le', channels: 2, sampleRate: 48000 }],
    ['float32le 8ch 192000Hz', { serverFormat: 'float32le', channels: 8, sampleRate: 192000 }],
    ['  s24-32le 1ch 8000Hz \n', { serverFormat: 's24-32le', channels: 1, sampleRate: 8000 }],
    ['s16le 0ch 48000Hz', null],
    ['s16le 2ch', null],
    ['s16le twoch 48000Hz', null],
    ['', null],
    [undefined, null],
  ];
  for (const [text, want] of cases) assert.deepStrictEqual(format.parseSampleFormat(text), want, String(text));
});

test('defaultFormat agrees with the running sound server', needsServer, async () => {
  const sink = execFileSync('pactl', ['get-default-sink'], { encoding: 'utf8' }).trim();
  const got = await format.defaultFormat();
  assert.strictEqual(got.source, 'pactl');
  assert.strictEqual(got.sink, sink);
  // The private server runs at 48 kHz in stereo.
  assert.strictEqual(got.sampleRate, 48000);
  assert.strictEqual(got.channels, 2);
});
