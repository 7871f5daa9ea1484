// A stream's longer polls (its latencyHint) on the real PulseAudio backend,
// at the largest formats a sink can have: what arrives must still be the
// played pattern, sample for sample, with parec recording the same sink
// beside it, and the thread must poll at the interval asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "pulse_support.h"

namespace {

using namespace pulse_test;

// Counts the thread's polls, for their pace.
struct CountingDelivery final : Delivery {
  void staged() override {}
  void polled(bool, bool) override { polls.fetch_add(1); }
  void ended(bool) override {}
  std::atomic<int> polls{0};
};

struct Edge {
  unsigned channels;
  unsigned rate;
  const char* format;  // the sink's sample format
  DWORD pollMs;
  // The interval it polls at: shorter where a poll would hold more than
  // 512 KiB of its 16-bit audio.
  DWORD polledMs;
};

// Each sink format of the table's edges at the longest poll, whose
// fragments are the largest the server is asked for; the fastest and the
// slowest of them at a poll between.
const Edge kEdges[] = {
    {8, 192000, "s16", 100, 100},    {8, 192000, "float32", 100, 100}, {8, 384000, "s16", 100, 85},
    {8, 384000, "float32", 100, 85}, {32, 192000, "s16", 100, 42},     {32, 192000, "float32", 100, 42},
    {32, 384000, "s16", 100, 21},    {32, 384000, "float32", 100, 21}, {8, 192000, "s16", 20, 20},
    {32, 384000, "float32", 20, 20},
};

void PrintTo(const Edge& e, std::ostream* os) {
  *os << e.channels << " ch, " << e.rate << " Hz, " << e.format << " sink, " << e.pollMs << " ms polls asked";
}

std::string edgeName(const testing::TestParamInfo<Edge>& info) {
  const Edge& e = info.param;
  return std::to_string(e.channels) + "ch" + std::to_string(e.rate) + "Hz" + e.format + "Poll" +
         std::to_string(e.pollMs) + "ms";
}

class PulsePoll : public testing::TestWithParam<Edge> {};

TEST_P(PulsePoll, PatternArrivesWholeAtTheIntervalAsked) {
  const Edge edge = GetParam();
  SoundServer server;
  ASSERT_TRUE(server.start(edge.rate, edge.channels, 0, edge.format)) << "could not start a private server";
  const double seconds = 1.0;
  const std::string played = writePlayed(server, edge.rate, edge.channels, seconds);
  ASSERT_NE(played, "") << "could not write the pattern";
  Recorder beside;
  ASSERT_TRUE(beside.start(server, edge.rate, edge.channels, nullptr)) << "could not start parec";
  StreamRequest request = streamOptions();
  request.pollMs = edge.pollMs;
  CountingDelivery delivery;
  CaptureRun capture{request, delivery};
  int playerStatus = -2;
  int polls = 0;
  int64_t pollingMs = 0;
  const Captured c = runCapture(capture, [&] {
    Player player;
    if (!player.start(played, edge.rate, edge.channels, nullptr)) return;
    const Clock::time_point begun = Clock::now();
    const int before = delivery.polls.load();
    playerStatus = player.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 2 * edge.pollMs));
    polls = delivery.polls.load() - before;
    pollingMs = msSince(begun);
  });
  const std::vector<uint8_t> heard = beside.stop();
  ASSERT_EQ(playerStatus, 0) << "pacat failed, or the capture never polled";
  EXPECT_TRUE(c.threadEnded);
  EXPECT_EQ(capture.format.sampleRate, edge.rate);
  EXPECT_EQ(capture.format.channels, edge.channels);
  const unsigned frameBytes = edge.channels * 2;
  for (size_t i = 0; i < c.packetSizes.size(); ++i) ASSERT_EQ(c.packetSizes[i] % frameBytes, 0u) << "packet " << i;
  int64_t jumps = 0;
  const int64_t lost = framesSkipped(c, frameBytes, &jumps);
  const PatternCheck check = checkPattern(server, c.bytes, edge.channels);
  ASSERT_EQ(check.error, "") << whereThePatternBroke(check, lost, jumps,
                                                     checkPattern(server, heard, edge.channels, false));
  EXPECT_EQ(check.patternFrames, static_cast<size_t>(edge.rate * seconds));
  EXPECT_EQ(lost, 0) << "positions jumped by " << lost << " frames in " << jumps << " jumps";
  // A poll may come late on a busy machine, never early.
  const int64_t expected = pollingMs / edge.polledMs;
  EXPECT_LE(polls, expected + 1) << "in " << pollingMs << " ms";
  EXPECT_GE(polls, expected / 2) << "in " << pollingMs << " ms";
  // A client must never bring the server down.
  EXPECT_EQ(server.script({"status"}), 0);
}

INSTANTIATE_TEST_SUITE_P(Edges, PulsePoll, testing::ValuesIn(kEdges), edgeName);

}  // namespace
