// Random scripts with fixed seeds: packet sizes on both sides of the queue's
// packet limit, silent packets, and failures at random calls.
#include <random>

#include "capture_fixture.h"

namespace {

using sim::Call;

struct Layout {
  Bytes mix;
  size_t frameBytes;
  const char* rateLine;
};

class RandomTest : public CaptureTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RandomTest, EveryByteOnceInOrderUntilTheEnd) {
  std::mt19937 rng(GetParam());
  auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const Layout layouts[] = {{fmt::pcm(1, 16000, 16), 2, ""},
                            {fmt::floatStereo(), 4, "nSamplesPerSec: 48000 \n"},
                            {fmt::extensibleFloat(6), 12, "nSamplesPerSec: 48000 \n"},
                            {fmt::extensibleFloat(8, 44100), 16, "nSamplesPerSec: 44100 \n"}};
  const Layout& layout = layouts[below(4)];

  sim::Script script;
  script.mixFormat = layout.mix;
  script.bufferFrames = 64;  // polls without pausing
  unsigned packets = 0;
  const unsigned polls = 5 + below(20);
  for (unsigned p = 0; p < polls; ++p) {
    sim::Poll poll;
    for (unsigned k = below(4); k > 0; --k) {
      const UINT32 frames = 1 + below(static_cast<unsigned>(40000 / layout.frameBytes));
      poll.push_back(packet(frames, below(4) == 0 ? AUDCLNT_BUFFERFLAGS_SILENT : 0));
      ++packets;
    }
    script.polls.push_back(poll);
  }
  const Call carryOn[] = {Call::GetBuffer, Call::SizeAfterPacket, Call::ReleaseBuffer};
  for (unsigned n = below(4); n > 0 && packets > 0; --n)
    script.failures.push_back({carryOn[below(3)], 1 + below(packets), AUDCLNT_E_DEVICE_INVALIDATED});
  // Half the runs end at a random poll, the others when the script runs out.
  if (below(2)) script.failures.push_back({Call::SizeAtTop, 1 + below(polls + 2), AUDCLNT_E_SERVICE_NOT_RUNNING});
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepare(script);

  const std::string log = run();
  const sim::Record r = sim::record();

  // Handed out: the scripted packets in order, none twice.
  std::vector<sim::Packet> scripted;
  for (const sim::Poll& poll : script.polls) scripted.insert(scripted.end(), poll.begin(), poll.end());
  ASSERT_LE(r.handouts.size(), scripted.size());
  for (size_t i = 0; i < r.handouts.size(); ++i) {
    EXPECT_EQ(r.handouts[i].frames, scripted[i].frames) << i;
    EXPECT_EQ(r.handouts[i].flags, scripted[i].flags) << i;
  }

  // Staged: frame-aligned packets within the limit, all bytes in order.
  for (const Bytes& piece : stagedPackets(wakes())) {
    EXPECT_LE(piece.size(), PacketQueue::kMaxPacketBytes);
    EXPECT_EQ(piece.size() % layout.frameBytes, 0u);
  }
  EXPECT_EQ(concat(stagedPackets(wakes())), expectedStream(r));

  // The log: one line per failure, in the order they happened, and the
  // thread ends at the first failed size query at the top of a poll.
  std::string expected = std::string("node-velora, _CaptureThreadProc \n") + layout.rateLine;
  bool ended = false;
  for (const sim::TraceEntry& e : r.trace) {
    if (!FAILED(e.hr)) continue;
    ASSERT_FALSE(ended) << "a call after the end";
    if (e.call == Call::GetBuffer)
      expected += "pAudioCaptureClient->GetBuffer failed with code: " + std::to_string(e.hr) + " \n";
    if (e.call == Call::SizeAfterPacket || e.call == Call::SizeAtTop)
      expected += "pAudioCaptureClient->GetNextPacketSize failed. \n";
    ended = e.call == Call::SizeAtTop;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(log, expected);
  expectCleanedUp(r);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

}  // namespace
