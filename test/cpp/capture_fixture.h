// Runs the capture thread against the simulated backend and collects what it
// staged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "class/capture_control.h"
#include "engine/capture_run.h"
#include "simulated.h"

using Bytes = std::vector<uint8_t>;

// The packets staged since the previous set of the run's event.
struct Wake {
  std::vector<Bytes> packets;
  bool ended;  // the run's end was marked as the event was set
  std::vector<PacketMeta> metas;
};

enum class Ending {
  OnItsOwn,         // the script ends the thread
  StopAfterScript,  // clear `capturing` once the scripted polls are served
};

// The run the engine tests drive: the class's unless a test says otherwise.
CaptureRun& cap();
// The class's capture, with the endpoint and event of its construction.
ClassCapture& classCap();

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Resets the backend to `script` and acquires the endpoint, as a
  // construction does. With `observe`, every set of the event drains the
  // queue into wakes(); otherwise packets stay queued.
  void prepare(const sim::Script& script, bool observe = true);
  // A stream's capture instead: it finds its endpoint itself, and each of
  // its wake-up calls drains the queue into wakes().
  void prepareStream(const sim::Script& script, StreamRequest request = StreamRequest());
  // Runs one capture thread to its end and gives what it printed; a stream's
  // capture is stopped after the scripted polls.
  std::string run(Ending ending = Ending::OnItsOwn, uint8_t capturing = 1);
  // Runs a stream's capture until it has served the scripted polls and then
  // each of `extraPolls` (rising) more, and gives the polls it counted for
  // the watchdog at each; then stops it.
  std::vector<uint64_t> countedPolls(const std::vector<unsigned>& extraPolls);

  const std::vector<Wake>& wakes() const;
  std::vector<Bytes> drainQueue();
};

namespace fmt {
Bytes floatStereo(DWORD rate = 48000);
Bytes extensibleFloat(WORD channels, DWORD rate = 48000);
Bytes pcm(WORD channels, DWORD rate, WORD bits);
}  // namespace fmt

sim::Packet packet(UINT32 frames, DWORD flags = 0);

// What the engine should have staged for the packets handed out: their bytes,
// with silent ones as zeros.
Bytes expectedStream(const sim::Record& record);
Bytes concat(const std::vector<Bytes>& packets);
// Every packet of every wake, in order.
std::vector<Bytes> stagedPackets(const std::vector<Wake>& wakes);

// Checks that every ending after set-up undid what was set up.
void expectCleanedUp(const sim::Record& record);
