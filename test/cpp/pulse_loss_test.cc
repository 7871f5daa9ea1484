// Audio the server drops while a capture is kept from polling: the loss is
// flagged and counted into the positions, by the backend and the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pulse_support.h"

namespace {

using namespace pulse_test;

// The frames of the pattern in `bytes` that are not the frame played at
// the position reported for them, and the last of those positions (-1 for
// none). A loss counted wrong in size or place shifts all that follows it.
struct Misplaced {
  int64_t frames = 0;
  int64_t last = -1;
};

Misplaced misplacedFrames(const std::vector<DirectCapture::Got>& got, const std::vector<uint8_t>& bytes,
                          unsigned channels) {
  const size_t frameBytes = channels * 2;
  Misplaced m;
  int64_t offset = -1;  // pattern index less position, plus a period
  size_t at = 0;
  for (const DirectCapture::Got& g : got) {
    for (UINT32 f = 0; f < g.frames; ++f, at += frameBytes) {
      int16_t v;
      std::memcpy(&v, &bytes[at], 2);
      if (v <= 0) continue;  // silence, or a hole's
      const int64_t position = static_cast<int64_t>(g.position + f);
      if (offset < 0) offset = (v - 1) - position % kPatternPeriod + kPatternPeriod;
      if ((position + offset) % kPatternPeriod + 1 == v) continue;
      ++m.frames;
      m.last = position;
    }
  }
  return m;
}

// A capture thread away for longer than the queues hold. Asleep, the server
// drops the newest audio and says nothing; the clock's count is an
// estimate. Served meanwhile but not read (the socket served between
// polls), libpulse's own queue refuses it, and its count is exact. Either
// way the first packet after the loss must be flagged and the device
// position count the frames lost, as the pattern's missing frames show.
struct Away {
  const char* name;
  bool served;
};

class PulseOverrun : public testing::TestWithParam<Away> {};

TEST_P(PulseOverrun, IsFlaggedAndCountedIntoThePosition) {
  // 12.3 MB/s: PulseAudio's 4 MiB record queue holds 341 ms of it.
  const unsigned rate = 384000, channels = 16;
  const double seconds = 3.0;
  SoundServer server;
  ASSERT_TRUE(server.start(rate, channels));
  DirectCapture c;
  ASSERT_EQ(c.open(), S_OK);
  const std::string played = writePlayed(server, rate, channels, seconds);
  ASSERT_NE(played, "");
  int playerStatus = -1;
  std::thread player([&] { playerStatus = playFile(played, rate, channels, nullptr); });
  std::vector<DirectCapture::Got> got;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(c.collect(900, &got, &bytes), S_OK);
  // No poll; the platform's sleep serves the stream, a plain one does not.
  if (GetParam().served) Sleep(1200);
  else std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(c.collect(static_cast<int64_t>(seconds * 1000) - 900 - 1200 + 800, &got, &bytes), S_OK);
  player.join();
  ASSERT_EQ(playerStatus, 0);

  size_t flagged = 0;
  UINT64 jumped = 0;
  for (size_t i = 1; i < got.size(); ++i) {
    const UINT64 expected = got[i - 1].position + got[i - 1].frames;
    ASSERT_GE(got[i].position, expected) << "packet " << i;
    if (got[i].flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) {
      ++flagged;
      jumped += got[i].position - expected;
    } else {
      ASSERT_EQ(got[i].position, expected) << "packet " << i << " moved on without the flag";
    }
  }
  EXPECT_GE(flagged, 1u);
  // The pattern's frames that arrived, whole.
  const size_t found = patternFramesIn(bytes, channels);
  const double missing = rate * seconds - static_cast<double>(found);
  EXPECT_GT(missing, rate * 0.3) << "the stall lost too little to test anything";
  if (GetParam().served) {
    EXPECT_EQ(static_cast<double>(jumped), missing) << "in " << flagged << " jump(s)";
    // The queue full, libpulse still takes the short ends of the server's
    // blocks, which come out just before the loss: what follows it must be
    // in its place.
    UINT64 lastJump = 0;
    for (size_t i = 1; i < got.size(); ++i)
      if (got[i].flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) lastJump = got[i].position;
    const Misplaced m = misplacedFrames(got, bytes, channels);
    EXPECT_LT(m.last, static_cast<int64_t>(lastJump)) << m.frames << " frames misplaced";
    EXPECT_LE(static_cast<double>(m.frames), missing / 100);
  } else {
    // The clock's count, within 40 ms of the frames really lost (more under
    // ThreadSanitizer).
    EXPECT_NEAR(static_cast<double>(jumped), missing, rate * kClockTolerance);
  }
}

const Away kAways[] = {{"Asleep", false}, {"ServedButUnread", true}};
INSTANTIATE_TEST_SUITE_P(Aways, PulseOverrun, testing::ValuesIn(kAways),
                         [](const testing::TestParamInfo<Away>& info) { return std::string(info.param.name); });

// The engine's capture thread itself kept from polling (stuck in its
// wake-up call, as when the process is starved) for longer than the server
// holds: the stream's positions must jump by what was lost, so that the
// loss reaches the script as a drop.
struct Stall final : Delivery {
  Stall(int64_t afterMs, int64_t forMs) : afterMs(afterMs), forMs(forMs) {}
  void staged() override {}
  void polled(bool, bool) override {
    if (done.load() || msSince(begun) < afterMs) return;
    done.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(forMs));
  }
  void ended(bool) override {}

  Clock::time_point begun = Clock::now();
  const int64_t afterMs;
  const int64_t forMs;
  std::atomic<bool> done{false};
};

TEST(PulseLoss, AStarvedCaptureThreadCountsTheLossIntoItsPositions) {
  const unsigned rate = 384000, channels = 16;
  const double seconds = 3.0;
  SoundServer server;
  ASSERT_TRUE(server.start(rate, channels));
  const std::string played = writePlayed(server, rate, channels, seconds);
  ASSERT_NE(played, "");
  Stall stall(900, 1200);
  CaptureRun capture{streamOptions(), stall};
  int playerStatus = -1;
  const Captured c = runCapture(capture, [&] {
    Player player;
    stall.begun = Clock::now();
    if (!player.start(played, rate, channels, nullptr)) return;
    playerStatus = player.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  ASSERT_EQ(playerStatus, 0);
  EXPECT_TRUE(c.threadEnded);
  EXPECT_TRUE(stall.done.load()) << "the capture thread was never held";
  EXPECT_EQ(capture.format.sampleRate, rate);
  const unsigned frameBytes = channels * 2;
  int64_t jumps = 0;
  const int64_t skipped = framesSkipped(c, frameBytes, &jumps);
  const double missing = rate * seconds - static_cast<double>(patternFramesIn(c.bytes, channels));
  EXPECT_GT(missing, rate * 0.3) << "the stall lost too little to test anything";
  EXPECT_GE(jumps, 1) << "the positions never jumped";
  // The clock's count, within 40 ms of the frames really lost (more under
  // ThreadSanitizer).
  EXPECT_NEAR(static_cast<double>(skipped), missing, rate * kClockTolerance) << "in " << jumps << " jump(s)";
}

}  // namespace
