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
// Set by the capture thread as its last act, just before a final set of its
// event, so that whoever waits on the event learns that no more will come.
extern std::atomic<uint8_t> bCaptureEnded;

void createDevice();

// Thread start routine; the argument is ignored.
unsigned __stdcall _CaptureThreadProc(void* unused);

// Timing rules of the poll loop, exposed for tests.
REFERENCE_TIME bufferDurationOf(UINT32 bufferFrames, DWORD samplesPerSec);
DWORD pollIntervalOf(REFERENCE_TIME bufferDuration);
