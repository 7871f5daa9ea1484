// The sink's formats in the shared declarations' terms: speaker bits of
// PulseAudio's channel positions, and the record stream a WAVEFORMATEX asks for.
#pragma once

#include <pulse/pulseaudio.h>

#include "connection.h"
#include "platform/platform.h"

namespace velora_pulse {

// The speaker bit of a channel position; 0 for one without a speaker.
DWORD speakerOf(pa_channel_position_t position);

// The sink's speakers as a mask, by the one rule (speakers.h).
DWORD channelMaskOf(const pa_channel_map& map);

// What the record stream is asked for; false for AUDCLNT_E_UNSUPPORTED_FORMAT.
bool streamFormatOf(const WAVEFORMATEX* f, DWORD flags, const SinkFacts& sink, pa_sample_spec* spec,
                    pa_channel_map* map);

}  // namespace velora_pulse
