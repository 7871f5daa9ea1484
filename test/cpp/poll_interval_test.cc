// A stream's poll interval (its latencyHint): the buffer its run asks for
// and the pace it sleeps at, on the simulated endpoint.
#include "capture_fixture.h"

namespace {

using sim::Call;

struct PollCase {
  DWORD pollMs;          // asked for; 0: the default
  UINT32 bufferFrames;   // the endpoint's buffer at 48 kHz
  REFERENCE_TIME asked;  // the buffer the run asks Initialize for
  DWORD sleepMs;         // the pace it polls at
};
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.pollMs << " ms, a buffer of " << c.bufferFrames; }

class PollInterval : public CaptureTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollInterval, AStreamAsksForTenPollsAndSleepsOnePoll) {
  const PollCase& c = GetParam();
  EXPECT_EQ(requestedBufferOf(c.pollMs), c.asked);
  sim::Script script;
  script.mixFormat = fmt::floatStereo();
  script.bufferFrames = c.bufferFrames;
  script.polls = {{}, {packet(480)}};
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  StreamRequest request;
  request.pollMs = c.pollMs;
  prepareStream(script, request);
  run();
  EXPECT_EQ(sim::record().bufferDuration, c.asked);
  // Two scripted polls, then the one that ends the thread.
  EXPECT_EQ(sim::record().values(Call::Sleep), std::vector<uint64_t>(3, c.sleepMs));
}

INSTANTIATE_TEST_SUITE_P(Polls, PollInterval,
                         ::testing::Values(PollCase{0, 4800, 1000000, 10}, PollCase{10, 4800, 1000000, 10},
                                           PollCase{20, 9600, 2000000, 20}, PollCase{50, 24000, 5000000, 50},
                                           PollCase{100, 48000, 10000000, 100},
                                           // Beyond the slowest poll: the slowest.
                                           PollCase{250, 96000, 10000000, 100},
                                           // An endpoint that grants less polls every half of it.
                                           PollCase{50, 2400, 5000000, 25}));

}  // namespace
