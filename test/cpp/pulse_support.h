// What the suites against real private servers share: the servers
// themselves (through scripts/sound-server.sh), the test pattern (written
// and checked by test/fixtures/pattern.js), its players and a recorder
// beside the capture, the engine's capture run as the module runs it, and
// the backend's capture client opened directly.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "class/capture_control.h"
#include "engine/capture_run.h"

namespace pulse_test {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start);

// Runs argv to completion; its exit status, or -1. With `out`, what it
// wrote to stdout.
int runProgram(const std::vector<std::string>& args, std::string* out = nullptr);

// A private server in a directory of its own; this process's PULSE_SERVER
// points at it while it lives.
class SoundServer {
 public:
  bool start(unsigned rate, unsigned channels, unsigned alternateRate = 0, const char* format = "s16");
  int script(std::vector<std::string> args);
  pid_t pid() const;
  void stop();
  const std::string& dir() const { return dir_; }
  // The rate the server gives `sink` (the default sink when empty) now, or 0.
  unsigned sinkRate(const std::string& sink = "") const;
  ~SoundServer();

 private:
  std::string dir_;
  bool running_ = false;
};

struct PatternCheck {
  size_t leadingSilence = 0;
  size_t patternFrames = 0;
  std::string error;
};

// Leading silence, then the pattern from its first frame without a break,
// then silence to the end, as pattern.js reads `bytes` (16-bit samples);
// with `fromFirst` false the pattern may begin at any of its frames.
PatternCheck checkPattern(const SoundServer& server, const std::vector<uint8_t>& bytes, unsigned channels,
                          bool fromFirst = true);

// Writes `seconds` of the pattern (or of silence) for a player; the file, or
// "" if it could not.
std::string writePlayed(const SoundServer& server, unsigned rate, unsigned channels, double seconds,
                        bool silent = false);

// pacat playing a file of writePlayed's, as every test's player must: from
// the file, not fed by the test process, with 100 ms of latency, so that
// neither a busy test process nor a busy machine can run it dry (a player
// run dry makes the sink play silence within the pattern). The file is
// removed before pacat starts; pacat reads the descriptor it inherits.
class Player {
 public:
  // Into `sink`, the default one when empty. Without a map pacat takes
  // PulseAudio's default for the count, as the sink did.
  bool start(const std::string& file, unsigned rate, unsigned channels, const char* channelMap,
             const std::string& sink = "");
  // Its exit status, or -1.
  int wait();
  pid_t pid() const { return pid_; }
  ~Player();

 private:
  pid_t pid_ = -1;
};

// Plays the file and waits for the player; its exit status.
int playFile(const std::string& file, unsigned rate, unsigned channels, const char* channelMap);

// parec recording a sink's monitor beside a capture, so that a break in
// what the capture got can be told from one in what the sink played.
class Recorder {
 public:
  // Of `sink`, the default one when empty.
  bool start(const SoundServer& server, unsigned rate, unsigned channels, const char* channelMap,
             const std::string& sink = "");
  // Ends the recording; what it got.
  std::vector<uint8_t> stop();
  ~Recorder();

 private:
  pid_t pid_ = -1;
  std::string file_;
};

// Says where a capture lost the pattern, for a failure message: what the
// capture reported lost (`reportedLost` frames, in `jumps` jumps of its
// positions; -1 where it reports none, as the class's capture), and whether
// the sink played the pattern whole, as parec beside it heard it.
std::string whereThePatternBroke(const PatternCheck& captured, int64_t reportedLost, int64_t jumps,
                                 const PatternCheck& beside);

// The capture these tests run, as the class's.
// How far an estimate from the clock may be off, as a share of a second.
// ThreadSanitizer slows every thread several times over, and a loss the
// server does not report can only be estimated from when packets arrive.
#if defined(__SANITIZE_THREAD__)
constexpr double kClockTolerance = 0.15;
#else
constexpr double kClockTolerance = 0.04;
#endif

extern ClassCapture gCapture;

struct Captured {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> packetSizes;   // non-empty packets only
  std::vector<PacketMeta> packetMeta;  // of the same packets
  size_t emptyPackets = 0;
  bool threadEnded = false;
  std::string log;
};

// Runs `capture`'s thread as the module does and drains its queue
// concurrently; `during` runs once the first packet has been staged.
Captured runCapture(CaptureRun& capture, const std::function<void()>& during);
inline Captured runCapture(const std::function<void()>& during) { return runCapture(gCapture.run, during); }

// Frames the positions of `c` skip (lost frames, as the capture counted
// them), and in how many jumps.
int64_t framesSkipped(const Captured& c, unsigned frameBytes, int64_t* jumps);

// A stream's capture options, at the device's own format.
StreamRequest streamOptions();
// For a stream's run that runCapture drains: it needs no wake-up.
Delivery& quietDelivery();

std::string createDeviceLog();
void releaseDevice();

extern const std::string kCreateLine;

// Opens the default endpoint's capture client directly, started.
struct DirectCapture {
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  IAudioCaptureClient* capture = nullptr;

  // The default endpoint, or the one of that id; the mix format as `shape`
  // leaves it (by default the engine's 16-bit request).
  HRESULT open(const std::function<void(WAVEFORMATEX*)>& shape = {}, DWORD flags = AUDCLNT_STREAMFLAGS_LOOPBACK,
               const char* id = nullptr);

  struct Got {
    UINT32 frames;
    DWORD flags;
    UINT64 position;
    Clock::time_point at;
  };
  // Polls as the engine does, for `ms` or until a call fails: that call's
  // result, or S_OK. Where given, every packet's facts go to `got`, its
  // bytes to `bytes`, and the slowest call's time to `slowestCallMs`.
  HRESULT collect(int64_t ms, std::vector<Got>* got, std::vector<uint8_t>* bytes, int64_t* slowestCallMs = nullptr);

  // Drains until a call fails; that call's result, or S_OK at the deadline.
  HRESULT drainUntilFailure(int64_t withinMs, int64_t* slowestCallMs) {
    return collect(withinMs, nullptr, nullptr, slowestCallMs);
  }

  WORD frameBytes = 0;
  DWORD rate = 0;  // of the stream opened

  // Everything goes, whatever the server's state; the time it took.
  int64_t close();
  ~DirectCapture() { close(); }
};

// Pattern frames found whole in 16-bit `bytes`, however broken.
size_t patternFramesIn(const std::vector<uint8_t>& bytes, unsigned channels);
// Frame n of the pattern carries (n mod this) + 1 on channel 0.
constexpr int64_t kPatternPeriod = 30000;

}  // namespace pulse_test
