// What the default playback device's mix format is, asked the way the capture
// thread asks: the enumerator's default render endpoint, an audio client of
// it, GetMixFormat. Free of any script-host dependency, like the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "utf16.h"

struct DeviceFormat {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  // The device's own samples, before the capture's conversion to 16 bits.
  uint16_t bitsPerSample = 0;
  bool floatSamples = false;
  // WAVE_FORMAT_EXTENSIBLE's mask; 0 when the device gives none.
  uint32_t channelMask = 0;
  // The speaker bit of each channel in the order of the samples, 0 where a
  // channel has none.
  std::vector<uint32_t> speakers;
  // UTF-8; empty where the platform gives none.
  std::string id;
  std::string name;
};

// S_OK with `format` filled, or the failure of the step named in
// `failedStep` (an interface method's name). Initialises COM on the calling
// thread for the time of the call.
HRESULT queryDefaultFormat(DeviceFormat* format, const char** failedStep);

// Speakers of `channels` channels from a mask, as Windows assigns them: the
// mask's bits from the lowest up, then none. Without a mask, mono is the
// front centre and stereo front left and right.
std::vector<uint32_t> speakersOfMask(uint32_t mask, uint16_t channels);
