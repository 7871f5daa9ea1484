// What the platform objects of builds without Windows share: the GUIDs of the
// interfaces only they implement, and strings in task memory. Their
// reference counting is com_object.h's, as everywhere.
#pragma once

#include <string>

#include "engine/com_object.h"
#include "platform/platform.h"

namespace platform {

extern const GUID kIidMMDevice;
extern const GUID kIidPropertyStore;
extern const GUID kIidMMDeviceCollection;

// A UTF-8 string as UTF-16 in task memory (CoTaskMemFree), or null.
LPWSTR taskString(const std::string& utf8);

// Calls the handler of an ActivateAudioInterfaceAsync operation whose
// completion the observer held back (PlatformCall::ActivateCompleted), if
// it has not been called yet; from any thread.
void completeActivation(IActivateAudioInterfaceAsyncOperation* operation);

}  // namespace platform
