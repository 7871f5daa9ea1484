'use strict';
// What a scenario of the stream needs besides the harness: the package and
// the check of captured chunks against the pattern
// that was played, by their positions.
const harness = require('./harness');
const { packagePath } = require('../support');

const { pattern } = harness;
const velora = require(packagePath);

// Checks object-mode chunks ({ pcm, frames, position, time }) of one run
// against one played pattern: whole frames, positions that only move on,
// and every frame the value its position says: silence, then pattern frame
// `first` (any, when undefined) and on without a break, then silence. A
// hole in the positions is allowed where the reader was told of one
// (`drops`: DropInfo objects).
// Returns the pattern frames seen, the holes, the largest disagreement
// between a hole's frames and the capture times around it (in ms), and the
// first fault.
function checkTimeline(chunks, { channels, rate, first, drops = [], tolerance = 0 }) {
  const frameBytes = channels * 2;
  const result = { patternFrames: 0, holes: [], holeTimeErrorMs: 0, holeSizeErrors: [], error: null };
  const told = new Map(drops.map((d) => [d.position, d.frames]));
  let next = chunks.length ? chunks[0].position : 0;
  let origin = null;
  let last = null;
  let ended = false;
  for (const chunk of chunks) {
    if (chunk.pcm.length !== chunk.frames * frameBytes) return { ...result, error: `a chunk of ${chunk.pcm.length} bytes` };
    if (chunk.position < next) return { ...result, error: `position ${chunk.position} repeats up to ${next}` };
    if (chunk.position > next) {
      const frames = chunk.position - next;
      if (told.get(next) !== frames) return { ...result, error: `a hole of ${frames} frames at ${next} was not told` };
      result.holes.push([next, frames]);
      if (last && chunk.time && last.time) {
        const ms = Number(chunk.time - last.time) / 1e6 - ((chunk.position - last.position) * 1000) / rate;
        result.holeTimeErrorMs = Math.max(result.holeTimeErrorMs, Math.abs(ms));
      }
      // A hole whose size is an estimate: the pattern after it says by how
      // many frames the estimate was off.
      const v = chunk.pcm.readInt16LE(0);
      if (tolerance && origin !== null && !ended && v !== 0) {
        const want = ((first + chunk.position - origin) % pattern.PERIOD) + 1;
        let off = (((v - want) % pattern.PERIOD) + pattern.PERIOD) % pattern.PERIOD;
        if (off > pattern.PERIOD / 2) off -= pattern.PERIOD;
        if (Math.abs(off) > tolerance) return { ...result, error: `a hole at ${next} off by ${off} frames` };
        result.holeSizeErrors.push(off);
        origin -= off;
      }
    }
    for (let i = 0; i < chunk.frames; i++) {
      const at = chunk.position + i;
      const v = chunk.pcm.readInt16LE(i * frameBytes);
      if (origin === null && v !== 0) {
        if (first === undefined) first = v - 1;
        if (v !== (first % pattern.PERIOD) + 1) return { ...result, error: `the pattern starts with ${v} at ${at}` };
        origin = at;
      }
      const k = origin === null ? -1 : at - origin;
      const silent = origin === null || ended;
      if (!silent && v === 0 && k > 0) ended = true;
      const want = silent || ended ? 0 : ((first + k) % pattern.PERIOD) + 1;
      for (let c = 0; c < channels; c++) {
        const sample = chunk.pcm.readInt16LE(i * frameBytes + c * 2);
        const expected = want === 0 ? 0 : c === 0 ? want : -want + c;
        if (sample !== expected)
          return { ...result, error: `frame at position ${at}, channel ${c}: ${sample}, not ${expected}` };
      }
      if (want) result.patternFrames++;
    }
    next = chunk.position + chunk.frames;
    last = chunk;
  }
  return result;
}

// What object-mode chunks of one run hold, for a sink whose player may fall
// silent or skip while the server reconfigures: holes in the positions,
// frames that break the pattern's channel relation, frames that do not
// continue the pattern frame heard last, pattern and silent frames, and the
// loudest sample.
function describeRun(chunks, channels) {
  const frameBytes = channels * 2;
  const result = { holes: 0, badFrames: 0, breaks: 0, patternFrames: 0, silentFrames: 0, loudest: 0 };
  let next = chunks.length ? chunks[0].position : 0;
  let expected = null;
  for (const chunk of chunks) {
    if (chunk.position !== next || chunk.pcm.length !== chunk.frames * frameBytes) result.holes++;
    next = chunk.position + chunk.frames;
    for (let i = 0; i < chunk.frames; i++) {
      const sample = (c) => chunk.pcm.readInt16LE(i * frameBytes + c * 2);
      const v = sample(0);
      for (let c = 0; c < channels; c++) result.loudest = Math.max(result.loudest, Math.abs(sample(c)));
      let bad = false;
      for (let c = 1; c < channels; c++) bad = bad || sample(c) !== (v === 0 ? 0 : -v + c);
      if (bad) result.badFrames++;
      if (v === 0) {
        result.silentFrames++;
        continue;
      }
      if (expected !== null && v !== expected) result.breaks++;
      result.patternFrames++;
      expected = (v % pattern.PERIOD) + 1;
    }
  }
  return result;
}

// Object-mode chunks of a Buffer stream, when positions are not asked for.
const joined = (chunks) => Buffer.concat(chunks.map((c) => (Buffer.isBuffer(c) ? c : c.pcm)));

module.exports = { ...harness, velora, checkTimeline, describeRun, joined };
