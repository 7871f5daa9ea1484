// The 16-bit request built from the mix format, the Initialize call, and the
// poll timing.
#include <algorithm>
#include <cstring>
#include <string>

#include "capture_fixture.h"

namespace {

using sim::Call;

const char kStart[] = "node-velora, _CaptureThreadProc \n";
const char kEndOfScript[] = "pAudioCaptureClient->GetNextPacketSize failed. \n";

struct FormatCase {
  const char* name;
  Bytes mix;
  Bytes requested;  // the format Initialize must receive
  unsigned blockAlignAfter;
  const char* log;     // between the start line and the end of the script
  size_t packetBytes;  // staged for a packet of 10 frames
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatTest : public CaptureTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, RequestsSixteenBitsAndStagesWholeFrames) {
  const FormatCase& c = GetParam();
  sim::Script script;
  script.mixFormat = c.mix;
  script.polls = {{packet(10)}};
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepare(script);
  cap().blockAlign.store(9);  // an earlier run's value

  const std::string log = run();

  EXPECT_EQ(log, std::string(kStart) + c.log + kEndOfScript);
  const sim::Record r = sim::record();
  EXPECT_EQ(r.initFormat, c.requested);
  EXPECT_EQ(cap().blockAlign.load(), c.blockAlignAfter);
  EXPECT_EQ(r.shareMode, AUDCLNT_SHAREMODE_SHARED);
  EXPECT_EQ(r.streamFlags, static_cast<DWORD>(AUDCLNT_STREAMFLAGS_LOOPBACK));
  EXPECT_EQ(r.bufferDuration, kRequestedBufferDuration);
  EXPECT_EQ(r.periodicity, 0);
  EXPECT_TRUE(r.sessionGuidNull);
  EXPECT_TRUE(IsEqualGUID(r.activateIid, IID_IAudioClient));
  EXPECT_EQ(r.activateClsctx, static_cast<DWORD>(CLSCTX_ALL));
  EXPECT_TRUE(r.activateParamsNull);
  EXPECT_TRUE(IsEqualGUID(r.serviceIid, IID_IAudioCaptureClient));
  const std::vector<Bytes> staged = stagedPackets(wakes());
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].size(), c.packetBytes);
  EXPECT_EQ(staged[0], expectedStream(r));
  expectCleanedUp(r);
}

const GUID& kPcm = KSDATAFORMAT_SUBTYPE_PCM;
const GUID& kFloat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

const FormatCase kFormatCases[] = {
    {"FloatStereo48k", sim::waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32, 8),
     sim::waveFormat(WAVE_FORMAT_PCM, 2, 48000, 16, 4), 4, "nSamplesPerSec: 48000 \n", 40},
    {"ExtensibleFloat6ch48k", sim::extensibleFormat(6, 48000, 32, 32, 0x3F, kFloat),
     sim::extensibleFormat(6, 48000, 16, 16, 0x3F, kPcm), 12, "nSamplesPerSec: 48000 \n", 120},
    // Frames wider than 255 bytes must still be reported whole.
    {"ExtensibleFloat200ch", sim::extensibleFormat(200, 48000, 32, 32, 0, kFloat),
     sim::extensibleFormat(200, 48000, 16, 16, 0, kPcm), 400, "nSamplesPerSec: 48000 \n", 4000},
    // Valid bits describe the samples the device sends; only the
    // container changes.
    {"ExtensiblePcmStays", sim::extensibleFormat(2, 44100, 32, 24, 0x3, kPcm),
     sim::extensibleFormat(2, 44100, 16, 24, 0x3, kPcm), 4, "nSamplesPerSec: 44100 \n", 40},
    {"PlainPcmUntouched", sim::waveFormat(WAVE_FORMAT_PCM, 2, 44100, 24, 6),
     sim::waveFormat(WAVE_FORMAT_PCM, 2, 44100, 24, 6), 9, "", 60}};

INSTANTIATE_TEST_SUITE_P(MixFormats, FormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Spot check of the byte layout the adjustment writes, so that a helper bug
// above cannot hide one in the engine.
TEST_F(CaptureTest, ExtensibleRequestFieldsAtTheirOffsets) {
  sim::Script script;
  script.mixFormat = fmt::extensibleFloat(6);
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepare(script);
  run();
  const Bytes f = sim::record().initFormat;
  ASSERT_EQ(f.size(), 40u);
  auto word = [&](size_t at) { return static_cast<unsigned>(f[at] | f[at + 1] << 8); };
  auto dword = [&](size_t at) { return word(at) | word(at + 2) << 16; };
  EXPECT_EQ(word(0), 0xFFFEu);
  EXPECT_EQ(word(2), 6u);
  EXPECT_EQ(dword(4), 48000u);
  EXPECT_EQ(dword(8), 576000u);
  EXPECT_EQ(word(12), 12u);
  EXPECT_EQ(word(14), 16u);
  EXPECT_EQ(word(16), 22u);
  EXPECT_EQ(word(18), 16u);
  EXPECT_EQ(dword(24), 1u);  // SubFormat.Data1 of PCM
}

// Each run sizes the queue for its own format before its first packet, and
// says so where the ceiling leaves it less than two seconds. One test, so
// that a small run after a large one shows the ring shrinking back.
TEST_F(CaptureTest, QueueSizedForEachRunsFormat) {
  const struct {
    const char* name;
    WORD channels;
    DWORD rate;
    const char* cappedLine;
  } runs[] = {
      {"stereo keeps the floor", 2, 48000, ""},
      {"32 channels at 384 kHz fit two seconds", 32, 384000, ""},
      {"200 channels at 192 kHz meet the ceiling", 200, 192000,
       "node-velora, packet queue capped at 873 ms of audio. \n"},
      {"stereo again", 2, 44100, ""},
  };
  for (const auto& run_ : runs) {
    SCOPED_TRACE(run_.name);
    sim::Script script;
    script.mixFormat = fmt::extensibleFloat(run_.channels, run_.rate);
    script.polls = {{packet(10)}};
    script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
    prepare(script);
    const std::string log = run();
    EXPECT_EQ(log, std::string(kStart) + "nSamplesPerSec: " + std::to_string(run_.rate) + " \n" + run_.cappedLine +
                       kEndOfScript);
    const uint64_t bytesPerSecond = uint64_t{run_.rate} * run_.channels * 2;
    const uint64_t capacity = cap().queue.capacity();
    if (*run_.cappedLine) {
      EXPECT_EQ(capacity, PacketQueue::kMaxCapacityBytes);
    } else {
      EXPECT_GE(PacketQueue::heldMs(capacity, bytesPerSecond), 2000u);
      EXPECT_LE(capacity, std::max<uint64_t>(PacketQueue::kMinCapacityBytes, 2 * bytesPerSecond + 131072));
    }
    // The packet went into the ring of this run's size.
    const std::vector<Bytes> staged = stagedPackets(wakes());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].size(), 10u * run_.channels * 2);
    TearDown();
  }
}

struct TimingCase {
  UINT32 bufferFrames;
  DWORD rate;
  REFERENCE_TIME duration;
  DWORD pollMs;
};
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.bufferFrames << " frames at " << c.rate; }

class TimingTest : public CaptureTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(TimingTest, PollsAtHalfTheBufferDurationAtMostTenMilliseconds) {
  const TimingCase& c = GetParam();
  EXPECT_EQ(bufferDurationOf(c.bufferFrames, c.rate), c.duration);
  EXPECT_EQ(pollIntervalOf(c.duration), c.pollMs);

  sim::Script script;
  script.mixFormat = fmt::floatStereo(c.rate);
  script.bufferFrames = c.bufferFrames;
  script.polls = {{}, {packet(3)}};
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepare(script);
  run();
  // Two scripted polls, then the one that ends the thread.
  EXPECT_EQ(sim::record().values(Call::Sleep), std::vector<uint64_t>(3, c.pollMs));
}

INSTANTIATE_TEST_SUITE_P(Buffers, TimingTest,
                         ::testing::Values(TimingCase{480, 48000, 100000, 5}, TimingCase{441, 44100, 100000, 5},
                                           TimingCase{1056, 48000, 220000, 10}, TimingCase{4800, 48000, 1000000, 10},
                                           TimingCase{448, 44100, 101587, 5}, TimingCase{95, 48000, 19791, 0}));

}  // namespace
