// Link-time wrappers (--wrap) that report the engine's pauses and signals to
// the simulated backend before passing them on to posix.cc.
#include "simulated.h"

extern "C" {
void __real__Z5Sleepj(DWORD milliseconds);
BOOL __real__Z8SetEventPv(HANDLE event);

void __wrap__Z5Sleepj(DWORD milliseconds) {
  sim::note(sim::Call::Sleep, milliseconds);
  __real__Z5Sleepj(milliseconds);
}

BOOL __wrap__Z8SetEventPv(HANDLE event) {
  sim::note(sim::Call::SetEvent, reinterpret_cast<uintptr_t>(event));
  return __real__Z8SetEventPv(event);
}
}
