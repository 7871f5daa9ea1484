// What an audio backend provides below the shared COM runtime: its default
// playback endpoint. Everything else the engine reaches through that
// endpoint's interfaces.
#pragma once

#include "platform.h"

namespace platform {

// A new reference to the default playback endpoint, or a failure with null.
// Must return within a bounded time, also when the sound server hangs.
HRESULT defaultRenderEndpoint(IMMDevice** endpoint);

}  // namespace platform
