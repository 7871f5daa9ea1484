// Device acquisition and the capture thread, written once against the
// platform layer and free of any script-host dependency. A Capture is one
// capture: its endpoint, its thread, its events, its queue and its state.
// The class drives one for the whole process; each stream has its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/device_query.h"
#include "engine/packet_queue.h"
#include "platform/platform.h"

class PumpHost;

enum class CaptureState {
  Off,       // no thread, no pump
  Starting,  // the thread sets up; the start waits for its first signal
  On,        // the thread polls; the pump delivers
  Failed,    // capture is on but no thread runs: it never started, or ended on its own
  Stopping,  // capture is off; the thread and the pump finish their turn
};

// What a stream asks for; zeros take the device's own rate or channels.
struct OutputRequest {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  bool floatSamples = false;
};

// How a capture behaves. The class's: log lines, an empty packet for a poll
// that found none, the endpoint of the latest construction, the 16-bit
// request of the mix format, an event per set. A stream's: silent, only
// packets with audio, an endpoint found by its own thread, the format it
// asked for, a wake-up call per poll that staged something.
struct CaptureOptions {
  bool logs = true;
  bool emptyPolls = true;
  // The thread acquires its endpoint: the one with `deviceId`, or the
  // default one when it is empty.
  bool acquire = false;
  std::u16string deviceId;
  // Converts to `output` instead of asking for 16 bits of the mix format.
  bool convert = false;
  OutputRequest output;
  // Renders silence into the endpoint while capturing, so that an endpoint
  // which gives no packets while idle keeps its timeline.
  bool keepAlive = false;
  // Called by the capture thread where the class's capture sets its event.
  void (*wake)(void* context) = nullptr;
  void* wakeContext = nullptr;

  static CaptureOptions forClass() { return CaptureOptions(); }
};

// What a run delivers, set by its thread before its first signal.
struct RunFormat {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  bool floatSamples = false;
  uint16_t frameBytes = 0;
  // The speaker of each delivered channel, 0 where none.
  std::vector<uint32_t> speakers;
  // The platform converts (the first request was refused).
  bool platformConverts = false;
  // The endpoint's own format, id and name.
  DeviceFormat device;
};

struct Capture {
  explicit Capture(const CaptureOptions& captureOptions) : options(captureOptions) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const CaptureOptions options;

  // Capture is on. Written on the script thread only.
  std::atomic<uint8_t> bCapturing{0};
  // Endpoint of the latest acquisition, or null.
  IMMDevice* pDevice = nullptr;
  // Data-ready event of the latest acquisition that found an endpoint.
  HANDLE hDataReady = nullptr;
  // Bytes per frame of what the run delivers; 4 until a run sets it.
  std::atomic<uint16_t> blockAlign{4};
  // Staged packets, oldest first, so that none is overwritten before it is
  // delivered.
  PacketQueue queue;

  // The control's, on the script thread; the capture and pool threads read
  // what they are handed before the thread starts.
  CaptureState state = CaptureState::Off;
  // The thread of the latest start, until joined.
  HANDLE hCaptureThread = nullptr;
  // The event the run's thread sets and its pump waits on: what hDataReady
  // held at the start, whatever later constructions make of it.
  std::atomic<HANDLE> runEvent{nullptr};
  // Set once, with the run's first signal, for the start-up wait alone.
  HANDLE hStarted = nullptr;
  // The thread's last act, before its final signal: whoever waits on the
  // run's event learns that no more will come.
  std::atomic<bool> threadEnded{true};
  // Counts starts: a pump turn that outlives a start inside it finds out.
  unsigned starts = 0;
  // The pump's host while a pump lives.
  PumpHost* pump = nullptr;
  // Events that constructions replaced, closed once nothing can still use
  // them.
  std::vector<HANDLE> retiredEvents;

  // The thread's report: the format, published by `announced` with its
  // first signal; the end, published by threadEnded.
  RunFormat format;
  std::atomic<bool> announced{false};
  HRESULT endResult = S_OK;
  const char* endStep = nullptr;
  // Polls in which the endpoint showed it works, for a watchdog.
  std::atomic<uint64_t> polls{0};
  // Frames the endpoint lost before they reached the queue (a platform
  // overrun), for streams.
  std::atomic<uint64_t> lostFrames{0};

  void log(const char* line) const;
};

// A construction: acquires the default endpoint into `capture`, with its log
// lines.
void createDevice(Capture& capture);

// Thread start routine; the argument is the Capture.
unsigned __stdcall _CaptureThreadProc(void* capture);
// What a run's thread starts from: not ended, nothing announced, no end.
void prepareRun(Capture& capture);
// Prepares the run and creates the capture thread of `capture`; null when it
// cannot be created.
HANDLE beginCaptureThread(Capture& capture);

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
