// Device acquisition and the capture thread. Written once against the
// platform layer; free of any script-host dependency so that it can be tested
// on its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "packet_queue.h"
#include "platform/platform.h"

// Capture is on. Written on the script thread only.
extern std::atomic<uint8_t> bCapturing;
// Default playback endpoint of the latest construction, or null.
extern IMMDevice* pDevice;
// Data-ready event of the latest construction that found an endpoint.
extern HANDLE hDataReady;
// Bytes per frame of the forced 16-bit format; 4 until a run sets it.
extern std::atomic<uint16_t> blockAlign;
// Staged packets, oldest first. Replaces a single staging buffer so that no
// packet is overwritten before it is delivered.
extern PacketQueue captureQueue;
// What the capture control hands the next capture thread: the run's number,
// the data-ready event of the run (what hDataReady held at its start) and an
// event set once, with the run's first data-ready set, for the start-up wait
// alone. Written before the thread is created; the thread reads it at once.
struct RunSignals {
  unsigned run = 0;
  HANDLE hDataReady = nullptr;
  HANDLE hStarted = nullptr;
};
extern RunSignals nextRun;
// The latest run whose capture thread has ended, set by the thread as its
// last act, before a final set of its data-ready event: whoever waits on
// that event learns that no more will come, and a later run never reads
// an earlier run's end as its own.
extern std::atomic<unsigned> endedRun;

void createDevice();

// Thread start routine; the argument is ignored.
unsigned __stdcall _CaptureThreadProc(void* unused);
// Numbers runs in the order they start, one sequence for the process, so
// that a later run's number is always the larger.
unsigned newRunNumber();
// Hands `signals` over and creates the capture thread; null when it cannot
// be created.
HANDLE beginCaptureThread(const RunSignals& signals);

// The stream's buffer and the poll. A buffer of the engine's own minimum,
// polled every half of it, leaves half a buffer for a late poll, and under
// load one poll comes late enough that the endpoint overwrites a packet
// (seen under Wine, whose minimum is 30 ms). A 100 ms buffer polled at least
// every 10 ms leaves 90 ms, at the same latency.
constexpr REFERENCE_TIME kRequestedBufferDuration = 1000000;
constexpr DWORD kLongestPollMs = 10;

// Timing rules of the poll loop, exposed for tests.
REFERENCE_TIME bufferDurationOf(UINT32 bufferFrames, DWORD samplesPerSec);
DWORD pollIntervalOf(REFERENCE_TIME bufferDuration);

// The 16-bit request built from a mix format, in place, exposed for tests and
// the benchmark so that they ask for what the engine asks for: 16-bit integer
// samples at the same rate and channel count. Float and extensible formats
// are rewritten (an extensible one keeps its valid bits unless it is float);
// any other is left as it is, and the result is false.
bool requestSixteenBit(WAVEFORMATEX* format);
