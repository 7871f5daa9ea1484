// The audio sessions of a sink: its sink inputs.
#pragma once

#include <string>

#include "platform/platform.h"

namespace velora_pulse {

// A new session manager of the sink named `sink`, as IMMDevice::Activate
// gives it.
HRESULT createSessionManager(const std::string& sink, void** manager);

}  // namespace velora_pulse
