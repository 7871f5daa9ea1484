// Lets a backend keep its audio moving while the engine's capture thread
// sleeps between polls, as Windows' audio engine fills the buffer meanwhile.
#pragma once

#include "platform/platform.h"

namespace platform {

// Runs in place of the sleep: must return after `ms` milliseconds.
typedef void (*SleepRunner)(void* context, DWORD ms);
// For the calling thread only; null restores plain sleeping.
void setSleepRunner(SleepRunner runner, void* context);

}  // namespace platform
