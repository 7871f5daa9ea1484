// The engine's capture thread on the real PulseAudio backend, against
// private servers started through scripts/sound-server.sh, one per case: it
// must deliver exactly what was played, at the sink's own format.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/failure.h"
#include "pulse_support.h"

namespace {

using namespace pulse_test;

// Which capture records the pattern: the class's, or a stream's at the
// device's own format (whose positions count what it reports lost).
enum class Kind { Class, Stream };

// Captures while 1.5 s of the pattern plays, and checks what arrived: the
// whole pattern, in order, in packets of whole frames, at the given format,
// which is the rate the server gives the sink meanwhile. parec records the
// same sink beside the capture, so that a break in the pattern is told as
// the capture's loss or as silence the sink played.
void expectPatternCaptured(SoundServer& server, unsigned rate, unsigned channels, const char* channelMap,
                           Kind kind = Kind::Class) {
  const double seconds = 1.5;
  // Written before the capture, so that the player starts at once.
  const std::string played = writePlayed(server, rate, channels, seconds);
  ASSERT_NE(played, "") << "could not write the pattern";
  Recorder beside;
  ASSERT_TRUE(beside.start(server, rate, channels, channelMap)) << "could not start parec";
  CaptureRun stream{streamOptions(), quietDelivery()};
  CaptureRun& capture = kind == Kind::Class ? gCapture.run : stream;
  int playerStatus = -2;
  unsigned sinkRate = 0;
  const Captured c = runCapture(capture, [&] {
    Player player;
    if (!player.start(played, rate, channels, channelMap)) return;
    sinkRate = server.sinkRate();
    playerStatus = player.wait();
    // The monitor runs a little behind the sink.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  const std::vector<uint8_t> heard = beside.stop();
  ASSERT_EQ(playerStatus, 0) << "pacat failed, or the capture never polled";
  EXPECT_TRUE(c.threadEnded);
  const unsigned frameBytes = channels * 2;
  EXPECT_EQ(capture.blockAlign.load(), frameBytes);
  EXPECT_EQ(sinkRate, rate) << "the server moved the sink off its rate";
  if (kind == Kind::Class) {
    EXPECT_EQ(c.log, "node-velora, _CaptureThreadProc \nnSamplesPerSec: " + std::to_string(sinkRate) + " \n");
  } else {
    EXPECT_EQ(c.log, "");
    EXPECT_EQ(capture.format.sampleRate, sinkRate);
    EXPECT_EQ(capture.format.device.sampleRate, sinkRate);
    EXPECT_EQ(capture.format.channels, channels);
  }

  for (size_t i = 0; i < c.packetSizes.size(); ++i) ASSERT_EQ(c.packetSizes[i] % frameBytes, 0u) << "packet " << i;
  int64_t jumps = 0;
  const int64_t lost = kind == Kind::Class ? -1 : framesSkipped(c, frameBytes, &jumps);
  const PatternCheck check = checkPattern(server, c.bytes, channels);
  ASSERT_EQ(check.error, "") << whereThePatternBroke(check, lost, jumps, checkPattern(server, heard, channels, false));
  EXPECT_EQ(check.patternFrames, static_cast<size_t>(rate * seconds));
  if (kind == Kind::Stream) {
    EXPECT_EQ(lost, 0) << "positions jumped by " << lost << " frames in " << jumps << " jumps";
  }
}

struct ServerShape {
  unsigned rate;
  unsigned channels;
  const char* channelMap;  // the sink's, as pacat names it
  DWORD channelMask;
};

const ServerShape kShapes[] = {
    {48000, 2, "front-left,front-right", SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT},
    {48000, 6, "surround-51", 0x3F},
    {44100, 2, "front-left,front-right", SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT},
};

void PrintTo(const ServerShape& s, std::ostream* os) { *os << s.rate << " Hz, " << s.channels << " channels"; }

std::string shapeName(const testing::TestParamInfo<ServerShape>& info) {
  return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
}

class PulseCapture : public testing::TestWithParam<ServerShape> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(GetParam().rate, GetParam().channels)) << "could not start a private server";
  }
  void TearDown() override { releaseDevice(); }
  SoundServer server_;
};

TEST_P(PulseCapture, PlayedPatternArrivesExactlyOnce) {
  const ServerShape shape = GetParam();
  ASSERT_EQ(createDeviceLog(), kCreateLine);
  ASSERT_NE(gCapture.pDevice, nullptr);
  expectPatternCaptured(server_, shape.rate, shape.channels, shape.channelMap);
}

TEST_P(PulseCapture, PlayedPatternArrivesExactlyOnceInAStream) {
  const ServerShape shape = GetParam();
  expectPatternCaptured(server_, shape.rate, shape.channels, shape.channelMap, Kind::Stream);
}

TEST_P(PulseCapture, NothingPlayingCapturesZeros) {
  const ServerShape shape = GetParam();
  ASSERT_EQ(createDeviceLog(), kCreateLine);
  ASSERT_NE(gCapture.pDevice, nullptr);
  Clock::time_point begun;
  int64_t elapsed = 0;
  const Captured c = runCapture([&] {
    begun = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    elapsed = msSince(begun);
  });
  EXPECT_TRUE(c.threadEnded);
  const size_t frames = c.bytes.size() / (shape.channels * 2);
  // The monitor keeps delivering silence at the sink's pace.
  EXPECT_GE(frames, static_cast<size_t>(elapsed - 100) * shape.rate / 1000);
  EXPECT_LE(frames, static_cast<size_t>(elapsed + 300) * shape.rate / 1000);
  size_t nonZero = 0;
  for (uint8_t b : c.bytes) nonZero += b != 0;
  EXPECT_EQ(nonZero, 0u);
}

// The mix format describes the sink. Loopback streams take it, or its
// 16-bit PCM twin, once; with AUTOCONVERTPCM any 16-bit or float format
// within PulseAudio's limits; nothing else.
TEST_P(PulseCapture, MixFormatAndInitialize) {
  const ServerShape shape = GetParam();
  ASSERT_EQ(createDeviceLog(), kCreateLine);
  ASSERT_NE(gCapture.pDevice, nullptr);

  IAudioClient* probe = nullptr;
  ASSERT_EQ(gCapture.pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&probe)), S_OK);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(probe->GetMixFormat(&mix), S_OK);
  ASSERT_NE(mix, nullptr);
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(mix->cbSize, 22);
  EXPECT_EQ(mix->nChannels, shape.channels);
  EXPECT_EQ(mix->nSamplesPerSec, shape.rate);
  EXPECT_EQ(mix->wBitsPerSample, 32);
  EXPECT_EQ(mix->nBlockAlign, shape.channels * 4);
  EXPECT_EQ(mix->nAvgBytesPerSec, shape.rate * shape.channels * 4);
  EXPECT_EQ(x->Samples.wValidBitsPerSample, 32);
  EXPECT_EQ(x->dwChannelMask, shape.channelMask);
  EXPECT_TRUE(IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  UINT32 frames = 0;
  EXPECT_EQ(probe->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(probe->Start(), AUDCLNT_E_NOT_INITIALIZED);

  auto pcm = [&](WORD tag, WORD bits, WORD channels, DWORD rate) {
    WAVEFORMATEXTENSIBLE f;
    std::memcpy(&f, mix, sizeof f);
    f.Format.wFormatTag = tag;
    f.Format.wBitsPerSample = bits;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
    f.Samples.wValidBitsPerSample = bits;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
  };
  const WORD ch = static_cast<WORD>(shape.channels);
  const DWORD rate = shape.rate;
  WAVEFORMATEXTENSIBLE floatMix;
  std::memcpy(&floatMix, mix, sizeof floatMix);
  struct Row {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    AUDCLNT_SHAREMODE mode;
    DWORD flags;
    HRESULT expected;
  };
  auto withMask = [](WAVEFORMATEXTENSIBLE f, DWORD mask) {
    f.dwChannelMask = mask;
    return f;
  };
  auto floatFormat = [&](WORD tag, WORD channels, DWORD rate) {
    WAVEFORMATEXTENSIBLE f = pcm(tag, 32, channels, rate);
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    if (tag == WAVE_FORMAT_PCM) f.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    return f;
  };
  auto broken = [](WAVEFORMATEXTENSIBLE f, int what) {
    if (what == 0) f.Format.nBlockAlign++;
    if (what == 1) f.Format.nAvgBytesPerSec++;
    if (what == 2) f.Samples.wValidBitsPerSample = 12;
    if (what == 3) f.Format.cbSize = 0;
    return f;
  };
  const DWORD shared = AUDCLNT_STREAMFLAGS_LOOPBACK;
  const DWORD convert =
      AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  const auto S = AUDCLNT_SHAREMODE_SHARED;
  const HRESULT no = AUDCLNT_E_UNSUPPORTED_FORMAT;
  const WORD other = static_cast<WORD>(ch + 1);
  const Row rows[] = {
      {"float mix format", floatMix, S, shared, S_OK},
      {"plain float at the mix shape", floatFormat(WAVE_FORMAT_PCM, ch, rate), S, shared, S_OK},
      {"pcm", pcm(WAVE_FORMAT_PCM, 16, ch, rate), S, shared, S_OK},
      {"extensible pcm", pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, rate), S, shared, S_OK},
      {"extensible pcm without a mask", withMask(pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, rate), 0), S, shared, S_OK},
      {"pcm other rate", pcm(WAVE_FORMAT_PCM, 16, ch, rate == 48000 ? 44100 : 48000), S, shared, no},
      {"pcm other channels", pcm(WAVE_FORMAT_PCM, 16, other, rate), S, shared, no},
      {"pcm other mask", withMask(pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, rate), 0x80000000u), S, shared, no},
      {"pcm 24 bits", pcm(WAVE_FORMAT_PCM, 24, ch, rate), S, shared, no},
      {"pcm exclusive", pcm(WAVE_FORMAT_PCM, 16, ch, rate), AUDCLNT_SHAREMODE_EXCLUSIVE, shared, no},
      {"pcm without loopback", pcm(WAVE_FORMAT_PCM, 16, ch, rate), S, 0, AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"converted: pcm 22050 Hz mono", pcm(WAVE_FORMAT_PCM, 16, 1, 22050), S, convert, S_OK},
      {"converted: float 384 kHz 32 ch", floatFormat(WAVE_FORMAT_EXTENSIBLE, 32, 384000), S, convert, S_OK},
      {"converted: plain float 1 Hz", floatFormat(WAVE_FORMAT_PCM, ch, 1), S, convert, S_OK},
      {"converted: extensible pcm, quad mask", withMask(pcm(WAVE_FORMAT_EXTENSIBLE, 16, 4, 48000), 0x33), S, convert,
       S_OK},
      {"converted: a mask that does not fit the count", withMask(pcm(WAVE_FORMAT_EXTENSIBLE, 16, 3, 8000), 0x3), S,
       convert, S_OK},
      {"converted: 384001 Hz", pcm(WAVE_FORMAT_PCM, 16, ch, 384001), S, convert, no},
      {"converted: 33 channels", pcm(WAVE_FORMAT_PCM, 16, 33, 48000), S, convert, no},
      {"converted: 24 bits", pcm(WAVE_FORMAT_PCM, 24, ch, 48000), S, convert, no},
      {"converted: 8 bits", pcm(WAVE_FORMAT_PCM, 8, ch, 48000), S, convert, no},
      {"converted: 64-bit float",
       [&] {
         WAVEFORMATEXTENSIBLE f = floatFormat(WAVE_FORMAT_EXTENSIBLE, ch, 48000);
         f.Format.wBitsPerSample = f.Samples.wValidBitsPerSample = 64;
         f.Format.nBlockAlign = static_cast<WORD>(ch * 8);
         f.Format.nAvgBytesPerSec = 48000u * f.Format.nBlockAlign;
         return f;
       }(),
       S, convert, no},
      {"converted: wrong block align", broken(pcm(WAVE_FORMAT_PCM, 16, ch, 22050), 0), S, convert, no},
      {"converted: wrong byte rate", broken(pcm(WAVE_FORMAT_PCM, 16, ch, 22050), 1), S, convert, no},
      {"converted: 12 valid bits", broken(pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, 22050), 2), S, convert, no},
      {"converted: short extensible", broken(pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, 22050), 3), S, convert, no},
      {"only the sample-rate flag", pcm(WAVE_FORMAT_PCM, 16, 1, 22050), S,
       AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY, no},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IAudioClient* client = nullptr;
    ASSERT_EQ(gCapture.pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
              S_OK);
    EXPECT_EQ(client->Initialize(row.mode, row.flags, 0, 0, &row.format.Format, nullptr), row.expected);
    if (row.expected == S_OK) {
      EXPECT_EQ(client->Initialize(row.mode, row.flags, 0, 0, &row.format.Format, nullptr),
                AUDCLNT_E_ALREADY_INITIALIZED);
      // 20 ms of the stream's own rate, so that the engine polls every 10 ms.
      const DWORD streamRate = row.format.Format.nSamplesPerSec;
      EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
      EXPECT_EQ(frames, (streamRate + 49) / 50);
      EXPECT_EQ(pollIntervalOf(bufferDurationOf(frames, streamRate)), 10u);
      IAudioCaptureClient* capture = nullptr;
      EXPECT_EQ(client->GetService(IID_IAudioClient, reinterpret_cast<void**>(&capture)), E_NOINTERFACE);
      ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture)), S_OK);
      EXPECT_EQ(client->Stop(), S_FALSE);
      EXPECT_EQ(client->Start(), S_OK);
      EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
      EXPECT_EQ(client->Stop(), S_OK);
      capture->Release();
    }
    client->Release();
  }
  CoTaskMemFree(mix);
  probe->Release();
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseCapture, testing::ValuesIn(kShapes), shapeName);

// The endpoint's format is the one the sink has when the capture thread
// activates it, not the one it had at construction.
TEST(PulseFormatChange, CaptureRunsAtTheSinksFormatAtStart) {
  const char* stereo = "front-left,front-right";
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> before;  // sound-server.sh steps before the construction
    std::vector<std::vector<std::string>> after;   // and between construction and start
    bool switchByPlaying;                          // a 48 kHz player moves the sink from 44.1 to 48 kHz
  } rows[] = {
      {"a sink without a rate of its own follows its player",
       {{"add-sink", "follow", "--rate", "follow"}, {"set-default", "follow"}},
       {},
       true},
      {"the sink made again at another rate under its name",
       {},
       {{"remove-sink", "velora_sink"}, {"add-sink", "velora_sink", "--rate", "48000"}, {"set-default", "velora_sink"}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SoundServer server;
    ASSERT_TRUE(server.start(44100, 2, 48000));
    for (const auto& step : row.before) ASSERT_EQ(server.script(step), 0);
    ASSERT_EQ(createDeviceLog(), kCreateLine);
    ASSERT_NE(gCapture.pDevice, nullptr);
    IAudioClient* probe = nullptr;
    ASSERT_EQ(gCapture.pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&probe)),
              S_OK);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(probe->GetMixFormat(&mix), S_OK);
    EXPECT_EQ(mix->nSamplesPerSec, 44100u) << "the sink should start out at 44.1 kHz";
    CoTaskMemFree(mix);
    probe->Release();

    for (const auto& step : row.after) ASSERT_EQ(server.script(step), 0);
    if (row.switchByPlaying) {
      const std::string silence = writePlayed(server, 48000, 2, 0.2, true);
      ASSERT_NE(silence, "");
      ASSERT_EQ(playFile(silence, 48000, 2, stereo), 0);
    }
    expectPatternCaptured(server, 48000, 2, stereo);
    releaseDevice();
  }
}

}  // namespace

// One application's run through the engine, as a stream's: the pattern of
// the player it names, from where it was when the run began to its end, and
// nothing of a second player of the same pattern on the same sink, which
// would garble it; the run ends by itself once the player has ended.
TEST(PulseApplication, OnePlayersPatternAndNothingOfAnother) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  // One file at a time: a player removes its file as it starts.
  const std::string named = writePlayed(server, 48000, 2, 1.5);
  ASSERT_NE(named, "");
  Player player;
  ASSERT_TRUE(player.start(named, 48000, 2, nullptr));
  const std::string other = writePlayed(server, 48000, 2, 3.0);
  ASSERT_NE(other, "");
  StreamRequest request = streamOptions();
  request.processId = static_cast<DWORD>(player.pid());
  CaptureRun capture{request, quietDelivery()};
  const Clock::time_point began = Clock::now();
  const Captured c = runCapture(capture, [&] {
    Player second;
    ASSERT_TRUE(second.start(other, 48000, 2, nullptr));
    EXPECT_EQ(player.wait(), 0);
    // The run sees the end within its checks and grace, and ends itself.
    while (!capture.threadEnded.load() && msSince(began) < 6000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_TRUE(c.threadEnded);
  EXPECT_STREQ(capture.endStep, kProcessEndedStep);
  EXPECT_EQ(capture.format.sampleRate, 48000u);
  EXPECT_EQ(capture.format.channels, 2u);
  const PatternCheck got = checkPattern(server, c.bytes, 2, false);
  EXPECT_EQ(got.error, "");
  EXPECT_GT(got.patternFrames, 48000u);
  int64_t jumps = 0;
  EXPECT_EQ(framesSkipped(c, 4, &jumps), 0);
}
