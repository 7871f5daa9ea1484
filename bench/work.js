'use strict';
// The per-packet work of the CPU and throughput runs: read every 16-bit sample
// once (sum of absolute values), so that no side can skip its data.
function sumAbs(buf) {
  let sum = 0;
  if ((buf.byteOffset & 1) === 0) {
    const s = new Int16Array(buf.buffer, buf.byteOffset, buf.length >> 1);
    for (let i = 0; i < s.length; i++) sum += Math.abs(s[i]);
  } else {
    for (let i = 0; i + 1 < buf.length; i += 2) sum += Math.abs(buf.readInt16LE(i));
  }
  return sum;
}

// A byte stream cut anywhere (a pipe) handed on in whole units (samples or
// frames).
function aligner(unit, onChunk) {
  let carry = null;
  return (chunk) => {
    if (carry) {
      chunk = Buffer.concat([carry, chunk]);
      carry = null;
    }
    const rest = chunk.length % unit;
    if (rest) {
      carry = Buffer.from(chunk.subarray(chunk.length - rest));
      chunk = chunk.subarray(0, chunk.length - rest);
    }
    if (chunk.length) onChunk(chunk);
  };
}

module.exports = { sumAbs, aligner };
