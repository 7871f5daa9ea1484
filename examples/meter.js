#!/usr/bin/env node
// A live level meter per channel of what the default playback device renders.
//   node examples/meter.js [--seconds N] [--rate HZ]
// Runs until Ctrl-C, or for N seconds. On a terminal the bars redraw in place;
// elsewhere one line a second is printed.
'use strict';

// Peak of each channel in a chunk of interleaved 16-bit samples.
function peaks(chunk, channels, into = new Array(channels).fill(0)) {
  for (let i = 0; i + 1 < chunk.length; i += 2) {
    const c = (i >> 1) % channels;
    const v = Math.abs(chunk.readInt16LE(i));
    if (v > into[c]) into[c] = v;
  }
  return into;
}

function decibels(peak) {
  return peak > 0 ? 20 * Math.log10(peak / 32768) : -Infinity;
}

// "[#########           ]  -12 dB" over a 60 dB range.
function bar(peak, width = 20) {
  const db = decibels(peak);
  const filled = Math.max(0, Math.min(width, Math.round(((db + 60) / 60) * width)));
  const label = Number.isFinite(db) ? db.toFixed(0).padStart(4) : '-inf';
  return `[${'#'.repeat(filled)}${' '.repeat(width - filled)}] ${label} dB`;
}

module.exports = { peaks, decibels, bar };

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

function main() {
  const { createCaptureStream } = require('..');
  const seconds = Number(option('seconds', '0'));
  const rate = Number(option('rate', '0'));
  const tty = process.stdout.isTTY;
  const stream = createCaptureStream(rate ? { sampleRate: rate } : {});
  let held = [];
  let drawn = 0;

  const draw = () => {
    if (!held.length) return;
    const lines = held.map((p, c) => `ch${String(c + 1).padEnd(2)} ${bar(p, 40)}`);
    // Back up over the previous drawing and draw over it.
    if (tty && drawn) process.stdout.write(`\x1b[${drawn}A`);
    process.stdout.write(tty ? lines.map((l) => `\r${l}\x1b[K`).join('\n') + '\n' : lines.join('  ') + '\n');
    drawn = lines.length;
    held = held.map(() => 0);
  };
  // On a timer, not per chunk: an idle device may deliver nothing at all.
  const redraw = setInterval(draw, tty ? 100 : 1000);
  const limit = seconds > 0 ? setTimeout(() => stream.stop(), seconds * 1000) : null;
  // Ctrl-C (or a kill) stops the capture; 'end' draws the last levels.
  for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stream.stop());

  stream.on('format', (f) => {
    held = new Array(f.channels).fill(0);
    process.stdout.write(`${f.channels} channels, ${f.sampleRate} Hz${f.rateSource === 'fallback' ? ' (assumed)' : ''}\n`);
  });
  stream.on('data', (chunk) => peaks(chunk, held.length, held));
  stream.on('end', () => {
    // The module's stop lines may have come in below the bars: draw anew.
    drawn = 0;
    draw();
    process.stdout.write('Stopped.\n');
  });
  stream.on('error', (err) => {
    process.stderr.write(`${err.message}\n`);
    process.exitCode = 1;
  });
  stream.on('close', () => {
    clearInterval(redraw);
    clearTimeout(limit);
  });
}

if (require.main === module) main();
