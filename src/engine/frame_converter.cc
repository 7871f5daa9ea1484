/*
 * Converts interleaved frames between channel layouts and sample formats with a matrix of gains
 * that is worked out once. The constructor has mixMatrix build it: route places each input on the
 * outputs, following foldOf where a speaker is lacking, and scaleRows then limits the gains.
 * convert turns each frame into floats, multiplies it by the matrix and writes the result in the
 * output format. When both sides are alike there is no matrix and the bytes are copied. The input
 * frame is held in a member, so calls on one converter must not overlap.
 */
#include "engine/frame_converter.h"

#include <algorithm>
#include <cstring>

namespace {

// WAVE_FORMAT_EXTENSIBLE's speaker bits.
enum : uint32_t {
  FL = 0x1,
  FR = 0x2,
  FC = 0x4,
  LFE = 0x8,
  BL = 0x10,
  BR = 0x20,
  FLC = 0x40,
  FRC = 0x80,
  BC = 0x100,
  SL = 0x200,
  SR = 0x400,
  TC = 0x800,
  TFL = 0x1000,
  TFC = 0x2000,
  TFR = 0x4000,
  TBL = 0x8000,
  TBC = 0x10000,
  TBR = 0x20000,
};
// One over the square root of 2: a signal sent to two speakers at this gain keeps its total power,
// as 0.7071 squared is a half.
constexpr float kMinus3dB = 0.70710678f;

// One step of a fold; the target may be lacking too, and route() then folds it again.
struct Fold {
  uint32_t speaker;
  float gain;
};

bool has(const std::vector<uint32_t>& speakers, uint32_t bit) {
  return std::find(speakers.begin(), speakers.end(), bit) != speakers.end();
}

// Where a speaker the output lacks goes.
std::vector<Fold> foldOf(uint32_t speaker, const std::vector<uint32_t>& to) {
  // Targets are checked against the output only where there is a choice. TBL into stereo goes to
  // BL at 1, then to FL at 0.7071. FL and FR have no case, so an output without them gets nothing
  // from those inputs.
  switch (speaker) {
    case FC: return {{FL, kMinus3dB}, {FR, kMinus3dB}};
    case FLC: return {{FL, 1}};
    case FRC: return {{FR, 1}};
    case BL: return has(to, SL) ? std::vector<Fold>{{SL, 1}} : std::vector<Fold>{{FL, kMinus3dB}};
    case BR: return has(to, SR) ? std::vector<Fold>{{SR, 1}} : std::vector<Fold>{{FR, kMinus3dB}};
    case SL: return has(to, BL) ? std::vector<Fold>{{BL, 1}} : std::vector<Fold>{{FL, kMinus3dB}};
    case SR: return has(to, BR) ? std::vector<Fold>{{BR, 1}} : std::vector<Fold>{{FR, kMinus3dB}};
    case BC:
      if (has(to, BL) && has(to, BR)) return {{BL, kMinus3dB}, {BR, kMinus3dB}};
      if (has(to, SL) && has(to, SR)) return {{SL, kMinus3dB}, {SR, kMinus3dB}};
      // The same 0.5 that two folds in a row would give: 0.7071 into a back speaker, times 0.7071
      // into the front.
      return {{FL, 0.5f}, {FR, 0.5f}};
    case TC: return {{FC, 1}};
    case TFL: return {{FL, 1}};
    case TFC: return {{FC, 1}};
    case TFR: return {{FR, 1}};
    case TBL: return {{BL, 1}};
    case TBC: return {{BC, 1}};
    case TBR: return {{BR, 1}};
    default: return {};  // the LFE, and anything unnamed
  }
}

// Adds `gain` of input `in` to the output of `speaker`, folding it down
// while the output lacks it. Folds only go frontwards, so this ends.
void route(std::vector<float>& matrix, size_t inputs, size_t in, uint32_t speaker, float gain,
           const std::vector<uint32_t>& to, int depth = 0) {
  const auto at = std::find(to.begin(), to.end(), speaker);
  if (at != to.end()) {
    // Rows are outputs and columns are inputs: with 6 inputs, input 2 on output 1 is cell 8.
    matrix[static_cast<size_t>(at - to.begin()) * inputs + in] += gain;
    return;
  }
  // The longest chain, such as TBC to BC to FL, takes two folds; the limit guards against a later
  // change to the table that makes a loop.
  if (depth > 4) return;
  for (const Fold& f : foldOf(speaker, to)) route(matrix, inputs, in, f.speaker, gain * f.gain, to, depth + 1);
}

// True when each entry is a single bit that occurs once. 0x3 fails, since 0x3 & 0x2 is not 0. A
// repeated speaker fails too, because route() finds only the first output of a given bit.
bool named(const std::vector<uint32_t>& speakers) {
  uint32_t seen = 0;
  for (uint32_t s : speakers) {
    if (s == 0 || (s & (s - 1)) != 0 || (seen & s)) return false;
    seen |= s;
  }
  return true;
}

// Rounds half away from zero. By hand: msvcrt.dll has no nearbyintf.
int16_t toInt16(float v) {
  const float scaled = v * 32768.0f;
  // NaN is the one value unequal to itself. It would pass both limits below, and casting it to an
  // integer is undefined.
  if (scaled != scaled) return 0;
  // Full scale 1.0 becomes 32768, one more than an int16_t holds, so the limits come before the
  // cast.
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  // The cast cuts towards zero, so the half is added away from it: 2.5 gives 3 and -2.5 gives -3.
  return static_cast<int16_t>(scaled + (scaled >= 0 ? 0.5f : -0.5f));
}

// Scales each output that takes several inputs to gains summing to 1.
void scaleRows(std::vector<float>& matrix, size_t inputs, size_t outputs) {
  for (size_t o = 0; o < outputs; ++o) {
    float sum = 0;
    int taken = 0;
    for (size_t i = 0; i < inputs; ++i) {
      sum += matrix[o * inputs + i];
      taken += matrix[o * inputs + i] != 0.0f;
    }
    // A lone input keeps its fold gain. For 5.1 into stereo, the left row holds 1, 0.7071 and
    // 0.7071, which sum to 2.4142 and become 0.4142, 0.2929 and 0.2929.
    if (taken > 1 && sum > 0.0f)
      for (size_t i = 0; i < inputs; ++i) matrix[o * inputs + i] /= sum;
  }
}

}  // namespace

std::vector<float> mixMatrix(const std::vector<uint32_t>& from, const std::vector<uint32_t>& to) {
  const size_t inputs = from.size();
  const size_t outputs = to.size();
  std::vector<float> matrix(outputs * inputs, 0.0f);
  if (!named(from) || !named(to)) {
    if (outputs == 1) {
      for (size_t i = 0; i < inputs; ++i) matrix[i] = 1.0f / static_cast<float>(inputs);
    } else {
      // Surplus inputs are dropped and surplus outputs stay silent.
      for (size_t i = 0; i < inputs && i < outputs; ++i) matrix[i * inputs + i] = 1.0f;
    }
    return matrix;
  }
  if (outputs == 1 && to[0] == FC && from != to) {
    // Through the stereo fold, the centre too, so that a mono mix of a
    // device equals the mono mix of its stereo mix.
    const std::vector<float> stereo = mixMatrix(from, {FL, FR});
    // Stereo rows of 1, 0 and 0, 1 give 0.5 each. The rescaling matters when a stereo row has a
    // single folded input: FL and FC alone give 0.2929 and 0.5607, short of 1.
    for (size_t i = 0; i < inputs; ++i) matrix[i] = 0.5f * (stereo[i] + stereo[inputs + i]);
    scaleRows(matrix, inputs, 1);
    return matrix;
  }
  for (size_t i = 0; i < inputs; ++i) {
    if (from[i] == FC && inputs == 1 && !has(to, FC)) {
      // Mono spread over the front pair keeps its level.
      route(matrix, inputs, i, FL, 1, to);
      route(matrix, inputs, i, FR, 1, to);
    } else {
      route(matrix, inputs, i, from[i], 1, to);
    }
  }
  // Only after every input is routed, since a row's sum needs all of its gains.
  scaleRows(matrix, inputs, outputs);
  return matrix;
}

// Members are initialised in the order the class declares them: copies_ must stay ahead of
// matrix_, and the channel counts ahead of the frame sizes and in_.
FrameConverter::FrameConverter(const std::vector<uint32_t>& fromSpeakers, bool fromFloat,
                               const std::vector<uint32_t>& toSpeakers, bool toFloat)
    : inChannels_(static_cast<uint32_t>(fromSpeakers.size())),
      outChannels_(static_cast<uint32_t>(toSpeakers.size())),
      fromFloat_(fromFloat),
      toFloat_(toFloat),
      copies_(fromFloat == toFloat && fromSpeakers == toSpeakers),
      inFrameBytes_(inChannels_ * (fromFloat ? 4 : 2)),
      outFrameBytes_(outChannels_ * (toFloat ? 4 : 2)),
      matrix_(copies_ ? std::vector<float>() : mixMatrix(fromSpeakers, toSpeakers)),
      in_(inChannels_) {}

void FrameConverter::convert(const uint8_t* in, uint32_t frames, uint8_t* out) {
  // Zero bytes are silence in both sample formats. Tested before the copy, which would otherwise
  // read from null.
  if (!in) {
    std::memset(out, 0, static_cast<size_t>(frames) * outFrameBytes_);
    return;
  }
  if (copies_) {
    std::memcpy(out, in, static_cast<size_t>(frames) * inFrameBytes_);
    return;
  }
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < inChannels_; ++c) {
      if (fromFloat_) {
        // Copied bytewise, as the buffer need not be aligned for a float.
        std::memcpy(&in_[c], in + (static_cast<size_t>(f) * inChannels_ + c) * 4, 4);
      } else {
        int16_t v;
        std::memcpy(&v, in + (static_cast<size_t>(f) * inChannels_ + c) * 2, 2);
        // The same 32768 that toInt16 multiplies by, so a 16-bit sample at gain 1 comes back
        // unchanged.
        in_[c] = static_cast<float>(v) / 32768.0f;
      }
    }
    for (uint32_t o = 0; o < outChannels_; ++o) {
      float v = 0;
      const float* row = &matrix_[static_cast<size_t>(o) * inChannels_];
      for (uint32_t c = 0; c < inChannels_; ++c) v += row[c] * in_[c];
      const size_t at = static_cast<size_t>(f) * outChannels_ + o;
      // Float output is stored as mixed, without limits; only the integer branch clamps.
      if (toFloat_) {
        std::memcpy(out + at * 4, &v, 4);
      } else {
        const int16_t s = toInt16(v);
        std::memcpy(out + at * 2, &s, 2);
      }
    }
  }
}
