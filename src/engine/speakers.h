// Channel layouts as WAVE_FORMAT_EXTENSIBLE's speaker bits, one per channel
// (0 for a channel without a speaker): the one place the rules live.
#pragma once

#include <cstdint>
#include <vector>

// The speakers as a channel mask; 0 when a channel has none or shares one,
// since a partial mask would name the wrong channels.
uint32_t channelMaskOf(const std::vector<uint32_t>& speakers);

// Speakers of a channel count as a WAV file lays them out: mono FC, stereo,
// 3.0, quad, 5.0, 5.1, 6.1, 7.1; unnamed (0) beyond.
std::vector<uint32_t> defaultSpeakers(uint16_t channels);

// Speakers of `channels` channels from a mask, as Windows assigns them: the
// mask's bits from the lowest up, then none. Without a mask, mono and stereo
// take their default layouts.
std::vector<uint32_t> speakersOfMask(uint32_t mask, uint16_t channels);
