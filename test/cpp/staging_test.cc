// What the capture thread stages for each poll, and when it signals.
#include <atomic>
#include <thread>

#include "capture_fixture.h"

namespace {

using sim::Call;

struct StagingCase {
  const char* name;
  Bytes mix;
  std::vector<sim::Poll> polls;
  // Sizes of the packets staged before each set of the event, up to the end.
  std::vector<std::vector<size_t>> wakes;
};
void PrintTo(const StagingCase& c, std::ostream* os) { *os << c.name; }

class StagingTest : public CaptureTest, public ::testing::WithParamInterface<StagingCase> {};

TEST_P(StagingTest, StagesEachPacketOnceWholeAndInOrder) {
  const StagingCase& c = GetParam();
  sim::Script script;
  script.mixFormat = c.mix;
  script.polls = c.polls;
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepare(script);
  run();

  std::vector<std::vector<size_t>> sizes;
  for (const Wake& w : wakes()) {
    std::vector<size_t> s;
    for (const Bytes& p : w.packets) s.push_back(p.size());
    sizes.push_back(s);
  }
  // The last set marks the end and carries nothing.
  ASSERT_FALSE(sizes.empty());
  EXPECT_TRUE(sizes.back().empty());
  EXPECT_TRUE(wakes().back().ended);
  sizes.pop_back();
  EXPECT_EQ(sizes, c.wakes);
  for (size_t i = 0; i + 1 < wakes().size(); ++i) EXPECT_FALSE(wakes()[i].ended);

  const sim::Record r = sim::record();
  EXPECT_EQ(concat(stagedPackets(wakes())), expectedStream(r));
  EXPECT_EQ(cap().queue.dropped(), 0u);
  expectCleanedUp(r);
}

const Bytes kStereo = fmt::floatStereo();
const Bytes kSix = fmt::extensibleFloat(6);
constexpr DWORD kSilent = AUDCLNT_BUFFERFLAGS_SILENT;
constexpr DWORD kGap = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;

// A poll's packets go into one packet, cut only where it would pass the
// limit.
const StagingCase kStagingCases[] = {
    {"OnePacketPerPoll", kStereo, {{packet(480)}, {packet(480)}}, {{1920}, {}, {1920}, {}}},
    {"EmptyPollStagesOneEmptyPacket", kStereo, {{}, {packet(10)}, {}}, {{0}, {40}, {}, {0}}},
    {"SeveralPacketsOfAPollAsOne", kStereo, {{packet(10), packet(20, kGap), packet(30)}}, {{240}, {}}},
    {"SilentPacketsAreZeros",
     kStereo,
     {{packet(10, kSilent), packet(10)}, {packet(7, kSilent | kGap)}},
     {{80}, {}, {28}, {}}},
    {"ExactlyTheLimitStaysWhole", kStereo, {{packet(8192)}}, {{32768}, {}}},
    {"OneFrameOverTheLimit", kStereo, {{packet(8193)}}, {{32768}, {4}, {}}},
    {"SixChannelsCutOnFrames", kSix, {{packet(6000)}}, {{32760}, {32760}, {6480}, {}}},
    {"SixChannelsLargestWholePiece", kSix, {{packet(2730), packet(2731)}}, {{32760}, {32760}, {12}, {}}},
    {"LongSilentPacket", kSix, {{packet(5460, kSilent)}}, {{32760}, {32760}, {}}}};

INSTANTIATE_TEST_SUITE_P(Polls, StagingTest, ::testing::ValuesIn(kStagingCases),
                         [](const ::testing::TestParamInfo<StagingCase>& info) {
                           return std::string(info.param.name);
                         });

// Nobody reads: the queue fills, the rest is dropped without blocking, and
// the count is logged at the end.
TEST_F(CaptureTest, FullQueueDropsAndCounts) {
  constexpr size_t kPackets = 80;  // 80 × 32 KiB: more than the queue holds
  sim::Script script;
  script.mixFormat = kStereo;
  script.polls = {sim::Poll(kPackets, packet(8192))};
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepare(script, false);

  const std::string log = run();

  const std::vector<Bytes> queued = drainQueue();
  const sim::Record r = sim::record();
  ASSERT_EQ(r.handouts.size(), kPackets);
  ASSERT_GT(queued.size(), 0u);
  ASSERT_LT(queued.size(), kPackets);
  const uint64_t dropped = kPackets - queued.size();
  EXPECT_EQ(cap().queue.dropped(), dropped);
  // What fits is the oldest, unbroken.
  const Bytes all = expectedStream(r);
  EXPECT_EQ(concat(queued), Bytes(all.begin(), all.begin() + queued.size() * 32768));
  EXPECT_EQ(
      log,
      "node-velora, _CaptureThreadProc \nnSamplesPerSec: 48000 \npAudioCaptureClient->GetNextPacketSize failed. \n"
      "node-velora, " +
          std::to_string(dropped) + " packets dropped: the script fell behind. \n");
  expectCleanedUp(r);
}

// A reader on its own thread, as the module's pump is: it gets everything.
TEST_F(CaptureTest, ConcurrentReaderGetsEveryByte) {
  sim::Script script;
  script.mixFormat = fmt::extensibleFloat(8);
  // 5 ms polls: paced like real ones, so that a reader slowed down by a
  // loaded machine still keeps ahead of the queue's bound.
  script.bufferFrames = 480;
  for (UINT32 i = 0; i < 60; ++i)
    script.polls.push_back({packet(100 + 97 * i), packet(i % 7 ? 3 : 2100, i % 5 ? 0 : kSilent)});
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepare(script, false);

  Bytes received;
  HANDLE event = classCap().hDataReady;
  std::atomic<bool> joined{false};  // only so that a broken end cannot hang the test
  std::atomic<bool> sawEnd{false};
  cap().threadEnded.store(false);  // as the run's start will
  std::thread reader([&] {
    for (;;) {
      WaitForSingleObject(event, 100);
      const bool ended = cap().threadEnded.load();
      sawEnd.store(ended);
      const bool giveUp = joined.load();
      const uint8_t* data = nullptr;
      uint32_t bytes = 0;
      while (cap().queue.peek(&data, &bytes)) {
        received.insert(received.end(), data, data + bytes);
        cap().queue.pop();
      }
      if (ended || giveUp) return;
    }
  });
  run();
  joined.store(true);
  reader.join();
  EXPECT_TRUE(sawEnd.load());
  const sim::Record r = sim::record();
  EXPECT_EQ(received, expectedStream(r));
  EXPECT_EQ(cap().queue.dropped(), 0u);
  expectCleanedUp(r);
}

}  // namespace
