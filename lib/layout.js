'use strict';
// Channel layouts: the speaker of each channel, by the names of the bits of
// WAVE_FORMAT_EXTENSIBLE's channel mask. A mask lists speakers in bit order,
// which is the order of a WAV file's channels; a capture's channels come in
// the platform's order (on Linux the sink's channel map: 5.1 is FL FR BL BR
// FC LFE, where PulseAudio says rear-left and rear-right).
const SPEAKERS = Object.freeze({
  FL: 0x1, FR: 0x2, FC: 0x4, LFE: 0x8, BL: 0x10, BR: 0x20, FLC: 0x40, FRC: 0x80, BC: 0x100, SL: 0x200, SR: 0x400,
  TC: 0x800, TFL: 0x1000, TFC: 0x2000, TFR: 0x4000, TBL: 0x8000, TBC: 0x10000, TBR: 0x20000,
});
const NAMES = new Map(Object.entries(SPEAKERS).map(([name, bit]) => [bit, name]));

// Speaker bits, one per channel, as names; null for a channel without one.
function layoutOf(speakers) {
  return speakers.map((bit) => NAMES.get(bit) || null);
}

module.exports = { SPEAKERS, layoutOf };
