// A capture's runs, one at a time, written once against the platform layer
// and free of any script host: the run's thread, its queue, its format and
// its end. The class drives one for the whole process, each stream one of
// its own; both read the queue and learn of the thread through a Delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/device_query.h"
#include "engine/packet_queue.h"
#include "engine/run_thread.h"
#include "platform/platform.h"

// What a stream asks for; zeros take the device's own rate or channels.
struct OutputRequest {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  bool floatSamples = false;
};

// A stream's runs: the endpoint their own thread finds, and what they
// deliver.
struct StreamRequest {
  // The endpoint whose GetId this is; the default one when empty.
  std::u16string deviceId;
  OutputRequest output;
  // Renders silence into the endpoint while capturing, so that an endpoint
  // which gives no packets while idle keeps its timeline.
  bool keepAlive = false;
  // How often the thread polls, from kLongestPollMs to kSlowestPollMs:
  // longer polls hand over fewer, larger packets, later.
  DWORD pollMs = 0;
  // Non-zero: that process tree's audio in place of the endpoint's, or with
  // `excludeProcess` everything's but its, at the rate and channels asked
  // for (kApplicationRate and stereo when not).
  DWORD processId = 0;
  bool excludeProcess = false;
};

// An application's capture has no endpoint whose format it could take.
constexpr uint32_t kApplicationRate = 48000;
constexpr uint16_t kApplicationChannels = 2;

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

// How a run's thread tells its reader, on that thread: staged() for each
// packet it queues, polled() after each poll, the first time with the
// format published; ended() last, once threadEnded is set. `setUp`: the
// thread got as far as setting up an endpoint.
class Delivery {
 public:
  virtual void staged() = 0;
  virtual void polled(bool stagedAny, bool first) = 0;
  virtual void ended(bool setUp) = 0;

 protected:
  ~Delivery() = default;
};

// One capture's runs. The class's (the first constructor) capture the
// endpoint they are started with, ask for 16 bits of its mix format, write
// the class's log lines and keep no positions. A stream's (the second)
// find their endpoint on their own thread, convert to what the stream asked
// for, keep positions and times, and are silent.
class CaptureRun {
 public:
  explicit CaptureRun(Delivery& delivery) : delivery(delivery), isStream(false) {}
  CaptureRun(StreamRequest request, Delivery& delivery)
      : delivery(delivery), isStream(true), request(std::move(request)) {}
  CaptureRun(const CaptureRun&) = delete;
  CaptureRun& operator=(const CaptureRun&) = delete;

  // Starts a run's thread, which runs while `capturing` is 1; false when it
  // cannot be created. A class's run captures `endpoint`, borrowed until
  // the thread is joined; with none it ends at once.
  bool start(IMMDevice* endpoint = nullptr);
  // Waits for the thread of the latest start; it ends by itself within one
  // poll once `capturing` is 0 or its set-up has failed.
  void join() { thread_.join(); }
  bool joinable() const { return thread_.joinable(); }

  void log(const char* line) const;
  bool logs() const { return !isStream; }

  Delivery& delivery;
  const bool isStream;
  const StreamRequest request;
  // The class's endpoint of the latest start.
  IMMDevice* endpoint = nullptr;

  // Capture is on; the thread polls while it is 1.
  std::atomic<uint8_t> capturing{0};
  // Bytes per frame of what the run delivers; 4 until a run sets it.
  std::atomic<uint16_t> blockAlign{4};
  // Staged packets, oldest first, so that none is overwritten before it is
  // delivered.
  PacketQueue queue;

  // The thread's report: the format, published by `announced` with the
  // first poll; the end,
  // published by threadEnded, the thread's last act before ended().
  RunFormat format;
  std::atomic<bool> announced{false};
  std::atomic<bool> threadEnded{true};
  HRESULT endResult = S_OK;
  const char* endStep = nullptr;
  // Polls in which the endpoint showed it works, for a watchdog.
  std::atomic<uint64_t> polls{0};

 private:
  RunThread thread_;
};

// The stream's buffer and the poll. A buffer of the engine's own minimum,
// polled every half of it, leaves half a buffer for a late poll, and under
// load one poll comes late enough that the endpoint overwrites a packet
// (seen under Wine, whose minimum is 30 ms). A 100 ms buffer polled at least
// every 10 ms leaves 90 ms, at the same latency.
// A stream that asks for longer polls asks for a buffer of ten of them.
constexpr REFERENCE_TIME kRequestedBufferDuration = 1000000;
constexpr DWORD kLongestPollMs = 10;
constexpr DWORD kSlowestPollMs = 100;

// Timing rules of the poll loop, exposed for tests: the buffer a run asks
// for at a poll interval (0: the default one), and the interval it polls at.
REFERENCE_TIME bufferDurationOf(UINT32 bufferFrames, DWORD samplesPerSec);
DWORD pollMsOf(DWORD asked);
REFERENCE_TIME requestedBufferOf(DWORD pollMs);
DWORD pollIntervalOf(REFERENCE_TIME bufferDuration, DWORD longestMs = kLongestPollMs);

// The 16-bit request built from a mix format, in place, exposed for tests and
// the benchmark so that they ask for what the engine asks for: 16-bit integer
// samples at the same rate and channel count. Float and extensible formats
// are rewritten (an extensible one keeps its valid bits unless it is float);
// any other is left as it is, and the result is false.
bool requestSixteenBit(WAVEFORMATEX* format);
