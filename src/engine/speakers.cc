#include "engine/speakers.h"

namespace {
enum : uint32_t { FL = 0x1, FR = 0x2, FC = 0x4, LFE = 0x8, BL = 0x10, BR = 0x20, BC = 0x100, SL = 0x200, SR = 0x400 };
}  // namespace

uint32_t channelMaskOf(const std::vector<uint32_t>& speakers) {
  uint32_t mask = 0;
  for (uint32_t s : speakers) {
    if (s == 0 || (s & (s - 1)) != 0 || (mask & s)) return 0;
    mask |= s;
  }
  return mask;
}

std::vector<uint32_t> defaultSpeakers(uint16_t channels) {
  switch (channels) {
    case 1: return {FC};
    case 2: return {FL, FR};
    case 3: return {FL, FR, FC};
    case 4: return {FL, FR, BL, BR};
    case 5: return {FL, FR, FC, BL, BR};
    case 6: return {FL, FR, FC, LFE, BL, BR};
    case 7: return {FL, FR, FC, LFE, BC, SL, SR};
    case 8: return {FL, FR, FC, LFE, BL, BR, SL, SR};
    default: return std::vector<uint32_t>(channels, 0);
  }
}

std::vector<uint32_t> speakersOfMask(uint32_t mask, uint16_t channels) {
  if (mask == 0 && channels <= 2) return defaultSpeakers(channels);
  std::vector<uint32_t> speakers(channels, 0);
  uint16_t channel = 0;
  for (uint32_t bit = 1; bit != 0 && channel < channels; bit <<= 1)
    if (mask & bit) speakers[channel++] = bit;
  return speakers;
}
