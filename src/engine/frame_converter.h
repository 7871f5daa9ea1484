// A stream's conversion of the frames it captured to the channels and the
// sample format it asked for. The rate is the platform's to convert; the
// channels are mixed here, the same on every platform:
// - a speaker the output has keeps its samples (gain 1);
// - one it lacks is folded into the nearest it has: the centre into front
//   left and right at 0.7071 (a mono input into both at 1), a back or side
//   speaker into the other of the pair at 1, else into its front side at
//   0.7071, the back centre into both backs, sides or fronts at 0.7071 or
//   0.5, a top speaker into the one below it; the LFE is dropped;
// - a mono output takes the stereo fold at 0.5 each;
// - an output channel that takes several inputs has its gains scaled to sum
//   to 1, so that the mix never clips.
// Without speakers on both sides (an unnamed layout) channels go by index,
// and a mono output averages them.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/speakers.h"

// Gains, output channel by output channel, of each input channel.
std::vector<float> mixMatrix(const std::vector<uint32_t>& from, const std::vector<uint32_t>& to);

class FrameConverter {
 public:
  // Samples are 16-bit integers or 32-bit floats, little-endian.
  FrameConverter(const std::vector<uint32_t>& fromSpeakers, bool fromFloat, const std::vector<uint32_t>& toSpeakers,
                 bool toFloat);

  // The bytes pass as they are.
  bool copies() const { return copies_; }
  uint32_t inFrameBytes() const { return inFrameBytes_; }
  uint32_t outFrameBytes() const { return outFrameBytes_; }

  // Writes `frames` converted frames to `out`; a null `in` is silence.
  void convert(const uint8_t* in, uint32_t frames, uint8_t* out);

 private:
  uint32_t inChannels_;
  uint32_t outChannels_;
  bool fromFloat_;
  bool toFloat_;
  bool copies_;
  uint32_t inFrameBytes_;
  uint32_t outFrameBytes_;
  std::vector<float> matrix_;
  std::vector<float> in_;
};
