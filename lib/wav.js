'use strict';
// WAV files of a stream's format: the header, and the channel order a WAV
// file wants.
const { SPEAKERS } = require('./layout');

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT, as WAVE_FORMAT_EXTENSIBLE stores them.
const SUBFORMAT = { s16: Buffer.from('0100000000001000800000aa00389b71', 'hex'),
  f32: Buffer.from('0300000000001000800000aa00389b71', 'hex') };
// The largest sizes a header can give, for a file whose length is not known
// when it is written (a pipe); readers take them as "up to the end".
const UNKNOWN = 0xffffffff;

// A plain header for up to two channels (PCM 44 bytes, float 46, with the
// fact chunk a float file needs it is 58); beyond, or for a layout a plain
// one cannot say, a WAVE_FORMAT_EXTENSIBLE one with the channel mask.
function wavHeader(dataBytes, { sampleRate, channels, channelMask, sampleFormat = 's16' }) {
  const float = sampleFormat === 'f32';
  const bytesPerSample = float ? 4 : 2;
  const extensible = channels > 2;
  const fmtBytes = extensible ? 40 : float ? 18 : 16;
  const fact = float ? 12 : 0;
  const h = Buffer.alloc(20 + fmtBytes + fact + 8);
  const known = dataBytes !== null && dataBytes + h.length - 8 <= UNKNOWN;
  h.write('RIFF', 0);
  h.writeUInt32LE(known ? h.length - 8 + dataBytes : UNKNOWN, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(fmtBytes, 16);
  h.writeUInt16LE(extensible ? 0xfffe : float ? 3 : 1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(sampleRate, 24);
  h.writeUInt32LE(sampleRate * channels * bytesPerSample, 28);
  h.writeUInt16LE(channels * bytesPerSample, 32);
  h.writeUInt16LE(bytesPerSample * 8, 34);
  if (extensible) {
    h.writeUInt16LE(22, 36);
    h.writeUInt16LE(bytesPerSample * 8, 38);
    h.writeUInt32LE(channelMask, 40);
    SUBFORMAT[sampleFormat].copy(h, 44);
  }
  let at = 20 + fmtBytes;
  if (float) {
    h.write('fact', at);
    h.writeUInt32LE(4, at + 4);
    h.writeUInt32LE(known ? dataBytes / (channels * bytesPerSample) : UNKNOWN, at + 8);
    at += fact;
  }
  h.write('data', at);
  h.writeUInt32LE(known ? dataBytes : UNKNOWN, at + 4);
  return h;
}

// The stream's channel for each of the file's: a WAV file lists its channels
// in the order of the mask's bits, the platform may not (Linux 5.1 comes as
// FL FR BL BR FC LFE). Null when no reordering is needed or known.
function wavOrder({ layout, channelMask }) {
  if (!channelMask) return null;
  const order = layout.map((name, i) => i).sort((a, b) => SPEAKERS[layout[a]] - SPEAKERS[layout[b]]);
  return order.every((from, to) => from === to) ? null : order;
}

function reorder(chunk, order, bytesPerSample) {
  const channels = order.length;
  const frame = channels * bytesPerSample;
  const out = Buffer.alloc(chunk.length);
  for (let at = 0; at < chunk.length; at += frame)
    for (let c = 0; c < channels; c++)
      chunk.copy(out, at + c * bytesPerSample, at + order[c] * bytesPerSample, at + (order[c] + 1) * bytesPerSample);
  return out;
}

module.exports = { wavHeader, wavOrder, reorder };
