// A stream's capture on the engine: the endpoint it finds, the format it asks
// for and converts to, its positions, and the silence that keeps an idle
// endpoint going.
#include <cmath>
#include <cstring>

#include "capture_fixture.h"
#include "engine/failure.h"
#include "engine/frame_converter.h"

namespace {

using sim::Call;

constexpr DWORD kSilent = AUDCLNT_BUFFERFLAGS_SILENT;
constexpr DWORD kGap = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
constexpr DWORD kConvert = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

StreamRequest streamOptions(OutputRequest output = OutputRequest(), const char* id = "") {
  StreamRequest r;
  r.output = output;
  for (const char* c = id; *c; ++c) r.deviceId.push_back(static_cast<char16_t>(*c));
  return r;
}

sim::Endpoint otherEndpoint() {
  sim::Endpoint e;
  e.endpointId = "other";
  e.endpointName = "Other Output";
  e.mixFormat = sim::extensibleFormat(1, 44100, 32, 32, SPEAKER_FRONT_CENTER, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  e.polls = {{packet(441)}, {packet(441)}};
  e.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  return e;
}

// A float packet of the given samples.
sim::Packet floats(const std::vector<float>& samples, UINT32 frames) {
  sim::Packet p = packet(frames);
  p.bytes.resize(samples.size() * 4);
  std::memcpy(p.bytes.data(), samples.data(), p.bytes.size());
  return p;
}

std::vector<int16_t> int16s(const Bytes& b) {
  std::vector<int16_t> out(b.size() / 2);
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

TEST_F(CaptureTest, AStreamFindsTheEndpointItNames) {
  sim::Script script;
  script.mixFormat = fmt::floatStereo();
  script.polls = {{packet(480)}};
  script.others = {otherEndpoint()};
  prepareStream(script, streamOptions(OutputRequest(), "other"));
  EXPECT_EQ(run(), "") << "a stream's capture writes nothing";
  const CaptureRun& c = cap();
  EXPECT_EQ(c.endStep, std::string("GetNextPacketSize"));
  EXPECT_EQ(c.endResult, AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(c.format.device.id, "other");
  EXPECT_EQ(c.format.device.name, "Other Output");
  EXPECT_EQ(c.format.sampleRate, 44100u);
  EXPECT_EQ(c.format.channels, 1u);
  // Two polls of the other endpoint's 441 frames, 16-bit mono.
  EXPECT_EQ(concat(stagedPackets(wakes())).size(), 2u * 441 * 2);
  EXPECT_TRUE(wakes().back().ended);
}

TEST_F(CaptureTest, AStreamOnAnUnknownEndpointEndsWithTheLookupsFailure) {
  sim::Script script;
  script.mixFormat = fmt::floatStereo();
  prepareStream(script, streamOptions(OutputRequest(), "nowhere"));
  EXPECT_EQ(run(), "");
  EXPECT_EQ(cap().endStep, std::string("GetDevice"));
  EXPECT_EQ(cap().endResult, E_NOTFOUND);
  // What script is told: the step's name is the one the classification reads.
  EXPECT_TRUE(classifyFailure(cap().endResult, cap().endStep) == FailureKind::NotFound);
  EXPECT_FALSE(cap().announced.load());
  ASSERT_EQ(wakes().size(), 1u) << "the end alone wakes the stream";
  EXPECT_TRUE(wakes()[0].ended);
  EXPECT_EQ(sim::record().count(Call::Activate), 0u);
}

TEST_F(CaptureTest, AnIdWithANulInsideNamesNoEndpointNotTheOneBeforeIt) {
  sim::Script script;
  script.mixFormat = fmt::floatStereo();
  script.others = {otherEndpoint()};
  StreamRequest options = streamOptions();
  options.deviceId = std::u16string(u"other\0x", 7);
  prepareStream(script, options);
  EXPECT_EQ(run(), "");
  EXPECT_EQ(cap().endStep, std::string("GetDevice"));
  EXPECT_EQ(cap().endResult, E_NOTFOUND);
  EXPECT_TRUE(classifyFailure(cap().endResult, cap().endStep) == FailureKind::NotFound);
  EXPECT_EQ(sim::record().count(Call::Activate), 0u);
}

// What Initialize is asked for, with what flags, and what the run delivers.
struct RequestCase {
  const char* name;
  Bytes mix;
  bool onlyMixFormat;
  OutputRequest want;
  std::vector<DWORD> flags;  // of each Initialize
  WORD requestTag;           // of the request: PCM or float sub-format, or the mix's own tag
  bool requestFloat;
  DWORD requestRate;
  WORD requestChannels;
  uint16_t frameBytes;  // delivered
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTest : public CaptureTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, AsksForWhatItDeliversOrWhatItMixesFrom) {
  const RequestCase& c = GetParam();
  sim::Script script;
  script.mixFormat = c.mix;
  script.onlyMixFormat = c.onlyMixFormat;
  script.polls = {{packet(100)}};
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepareStream(script, streamOptions(c.want));
  run();
  const sim::Record r = sim::record();
  EXPECT_EQ(r.initFlags, c.flags);
  ASSERT_GE(r.initFormat.size(), sizeof(WAVEFORMATEX));
  WAVEFORMATEX asked;
  std::memcpy(&asked, r.initFormat.data(), sizeof asked);
  EXPECT_EQ(asked.wFormatTag, c.requestTag);
  EXPECT_EQ(asked.nSamplesPerSec, c.requestRate);
  EXPECT_EQ(asked.nChannels, c.requestChannels);
  EXPECT_EQ(asked.wBitsPerSample, c.requestFloat ? 32 : 16);
  EXPECT_EQ(asked.nBlockAlign, c.requestChannels * (c.requestFloat ? 4 : 2));
  if (asked.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    WAVEFORMATEXTENSIBLE x;
    std::memcpy(&x, r.initFormat.data(), sizeof x);
    EXPECT_TRUE(IsEqualGUID(x.SubFormat, c.requestFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM));
  }
  const CaptureRun& cp = cap();
  EXPECT_EQ(cp.format.frameBytes, c.frameBytes);
  EXPECT_EQ(cp.format.platformConverts, c.flags.size() == 2);
  EXPECT_EQ(cp.endStep, std::string("GetNextPacketSize")) << "the run went on to poll";
  EXPECT_EQ(concat(stagedPackets(wakes())).size(), 100u * c.frameBytes);
  expectCleanedUp(r);
}

constexpr DWORD kLoopback = AUDCLNT_STREAMFLAGS_LOOPBACK;
const Bytes kStereoFloat = fmt::floatStereo();
const Bytes kSixFloat = sim::extensibleFormat(6, 48000, 32, 32, 0x3F, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);

const RequestCase kRequests[] = {
    {"DeviceFormatAs16Bit", kStereoFloat, false, {}, {kLoopback}, WAVE_FORMAT_EXTENSIBLE, false, 48000, 2, 4},
    {"DeviceFormatAsFloatIsTheMixFormat",
     kStereoFloat,
     false,
     {0, 0, true},
     {kLoopback},
     WAVE_FORMAT_IEEE_FLOAT,
     true,
     48000,
     2,
     8},
    {"AnotherRateWhereItIsTaken",
     kStereoFloat,
     false,
     {16000, 0, false},
     {kLoopback},
     WAVE_FORMAT_EXTENSIBLE,
     false,
     16000,
     2,
     4},
    {"AnotherRateRefusedThenConverted",
     kStereoFloat,
     true,
     {16000, 0, false},
     {kLoopback, kLoopback | kConvert},
     WAVE_FORMAT_EXTENSIBLE,
     false,
     16000,
     2,
     4},
    {"FewerChannelsMixedFromFloat",
     kSixFloat,
     false,
     {0, 2, false},
     {kLoopback},
     WAVE_FORMAT_EXTENSIBLE,
     true,
     48000,
     6,
     4},
    {"MonoFloatAt16kHz",
     kSixFloat,
     true,
     {16000, 1, true},
     {kLoopback, kLoopback | kConvert},
     WAVE_FORMAT_EXTENSIBLE,
     true,
     16000,
     6,
     4},
};

INSTANTIATE_TEST_SUITE_P(Formats, RequestTest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CaptureTest, ChannelsAreMixedInTheRunsOwnSamples) {
  sim::Script script;
  script.mixFormat = kStereoFloat;
  // Two frames: (0.5, -0.25) and (1.0, 1.0).
  script.polls = {{floats({0.5f, -0.25f, 1.0f, 1.0f}, 2)}};
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepareStream(script, streamOptions({0, 1, false}));
  run();
  EXPECT_EQ(int16s(concat(stagedPackets(wakes()))), (std::vector<int16_t>{4096, 32767}));
}

// Positions count the frames the endpoint lost, and a packet never spans a
// hole.
TEST_F(CaptureTest, APlatformLossMovesThePositionsOn) {
  sim::Script script;
  script.mixFormat = kStereoFloat;
  sim::Packet late = packet(10, kGap);
  late.lostBefore = 70;
  script.polls = {{packet(20), late, packet(30)}, {packet(5)}};
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepareStream(script, streamOptions());
  run();
  std::vector<uint64_t> positions;
  std::vector<size_t> sizes;
  for (const Wake& w : wakes())
    for (size_t i = 0; i < w.packets.size(); ++i) {
      positions.push_back(w.metas[i].position);
      sizes.push_back(w.packets[i].size());
    }
  EXPECT_EQ(positions, (std::vector<uint64_t>{0, 90, 130}));
  EXPECT_EQ(sizes, (std::vector<size_t>{80, 160, 20}));
}

// An endpoint whose clock stops while idle: polls give nothing, unless the
// stream renders silence into it.
TEST_F(CaptureTest, RenderedSilenceKeepsAnIdleEndpointsTimeline) {
  for (const bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "kept alive" : "not kept alive");
    sim::Script script;
    script.mixFormat = kStereoFloat;
    script.idleFrames = 480;
    script.polls = {{packet(480)}, {}, {}, {}, {packet(480)}};
    StreamRequest options = streamOptions();
    options.keepAlive = keepAlive;
    prepareStream(script, options);
    run(Ending::StopAfterScript);
    const sim::Record r = sim::record();
    const size_t staged = concat(stagedPackets(wakes())).size();
    if (keepAlive) {
      // The three idle polls arrive as silence, and more until the stop.
      EXPECT_GE(staged, 5u * 480 * 4);
      EXPECT_EQ(r.renderStarts, 1u);
      EXPECT_GT(r.renderedFrames, 0u);
    } else {
      EXPECT_EQ(staged, 2u * 480 * 4);
      EXPECT_EQ(r.renderStarts, 0u);
    }
    EXPECT_EQ(r.renderClientRefs, 0);
    expectCleanedUp(r);
    TearDown();
  }
}

// A render stream the endpoint refuses at any step leaves the capture as it
// would be without one.
TEST_F(CaptureTest, ARefusedKeepAliveLeavesTheCaptureGoing) {
  // The capture's own calls come first: the render stream's are the second.
  for (const Call step : {Call::Activate, Call::Initialize, Call::GetBufferSize, Call::GetService, Call::Start}) {
    SCOPED_TRACE(static_cast<int>(step));
    sim::Script script;
    script.mixFormat = kStereoFloat;
    script.idleFrames = 480;
    script.polls = {{packet(480)}, {packet(480)}};
    script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
    script.failures = {{step, 2, E_FAIL}};
    StreamRequest options = streamOptions();
    options.keepAlive = true;
    prepareStream(script, options);
    run();
    const sim::Record r = sim::record();
    EXPECT_EQ(concat(stagedPackets(wakes())).size(), 2u * 480 * 4);
    EXPECT_EQ(cap().endStep, std::string("GetNextPacketSize"));
    EXPECT_EQ(cap().endResult, AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(r.renderStarts, 0u);
    EXPECT_EQ(cap().polls.load(), 2u) << "each poll that delivered counts for the watchdog";
    expectCleanedUp(r);
    TearDown();
  }
}

// The watchdog's count: polls that show the endpoint working. An endpoint
// kept alive by rendered silence gives packets every poll, so a run of
// polls without any means it is stuck; without the render stream an idle
// endpoint may give none, which is no sign.
TEST_F(CaptureTest, ThePollsCountedForTheWatchdogStopWhenAKeptAliveEndpointGivesNothing) {
  struct Case {
    const char* name;
    bool keepAlive;
    UINT32 idleFrames;  // what a poll gives while rendering, with nothing else
    bool counting;      // still counted 300 ms and more after the last packet
  } cases[] = {
      {"kept alive, stuck", true, 0, false},
      {"kept alive, giving silence", true, 480, true},
      {"not kept alive, idle", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Script script;
    script.mixFormat = kStereoFloat;
    script.idleFrames = c.idleFrames;
    script.polls = {{packet(480)}};
    StreamRequest options = streamOptions();
    options.keepAlive = c.keepAlive;
    prepareStream(script, options);
    // A 480-frame buffer is polled every 5 ms: 80 polls take 400 ms at least.
    const std::vector<uint64_t> counted = countedPolls({80, 120});
    ASSERT_EQ(counted.size(), 2u);
    if (c.counting) {
      EXPECT_GE(counted[1] - counted[0], 20u);
    } else {
      EXPECT_EQ(counted[1], counted[0]);
      EXPECT_LT(counted[0], 80u);
    }
    TearDown();
  }
}

// A server that does not answer: the stream stays, its polls do not count,
// and what it delivers once the server answers again arrives.
TEST_F(CaptureTest, PollsTheServerDoesNotAnswerDoNotCountForTheWatchdog) {
  sim::Script script;
  script.mixFormat = kStereoFloat;
  script.polls = {{packet(480)}, {packet(480)}, {packet(480)}};
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  // The second to the fifth poll find the server silent.
  for (unsigned nth = 2; nth <= 5; ++nth) script.failures.push_back({Call::SizeAtTop, nth, E_TIMEOUT});
  prepareStream(script, streamOptions());
  run();
  EXPECT_EQ(concat(stagedPackets(wakes())).size(), 3u * 480 * 4);
  EXPECT_EQ(cap().endStep, std::string("GetNextPacketSize"));
  EXPECT_EQ(cap().endResult, AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(cap().polls.load(), 3u);
}

TEST_F(CaptureTest, AStreamIsWokenOncePerPollThatStagedAudio) {
  sim::Script script;
  script.mixFormat = kStereoFloat;
  script.polls = {{packet(10), packet(10)}, {}, {}, {packet(10)}};
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepareStream(script, streamOptions());
  run();
  std::vector<size_t> sizes;
  for (const Wake& w : wakes()) sizes.push_back(concat(w.packets).size());
  // The first poll's, the fourth's, and the end.
  EXPECT_EQ(sizes, (std::vector<size_t>{80, 40, 0}));
  EXPECT_TRUE(wakes().back().ended);
}

// The class asks for 16 bits first, and where that is refused for the
// platform's converter, as a stream does.
TEST_F(CaptureTest, TheClassRetriesARefused16BitRequestWithConversion) {
  sim::Script script;
  script.mixFormat = kStereoFloat;
  script.onlyMixFormat = true;
  script.polls = {{packet(10)}};
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepare(script);
  EXPECT_EQ(run(),
            "node-velora, _CaptureThreadProc \nnSamplesPerSec: 48000 \n"
            "node-velora, format refused: Initialize again with conversion. \n"
            "pAudioCaptureClient->GetNextPacketSize failed. \n");
  const sim::Record r = sim::record();
  EXPECT_EQ(r.initFlags, (std::vector<DWORD>{kLoopback, kLoopback | kConvert}));
  EXPECT_EQ(concat(stagedPackets(wakes())).size(), 40u);
  expectCleanedUp(r);
}

}  // namespace
