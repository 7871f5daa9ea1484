// The formats of the real backend's streams, on sinks of both sample
// formats.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "pulse_support.h"

namespace {

using namespace pulse_test;

// Floats as the server converts 16-bit samples (v / 32768), back to 16
// bits; false when one is not such a value, which would mean a conversion
// on the way that the pattern did not come through exactly.
bool floatsAsSixteenBit(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* out) {
  out->clear();
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float f;
    std::memcpy(&f, bytes.data() + i, 4);
    const float scaled = f * 32768.0f;
    if (scaled != static_cast<float>(static_cast<int32_t>(scaled)) || scaled < -32768.0f || scaled > 32767.0f)
      return false;
    const int16_t v = static_cast<int16_t>(scaled);
    out->push_back(static_cast<uint8_t>(v & 0xFF));
    out->push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  return true;
}

// Frames per second by the device positions, from 300 ms in, and whether
// each packet's position follows the one before.
double positionRate(const std::vector<DirectCapture::Got>& got, bool* contiguous) {
  *contiguous = true;
  for (size_t i = 1; i < got.size(); ++i)
    if (got[i].position != got[i - 1].position + got[i - 1].frames) *contiguous = false;
  size_t first = 0;
  while (first < got.size() && got[first].at - got.front().at < std::chrono::milliseconds(300)) ++first;
  if (got.size() < first + 2) return 0;
  const DirectCapture::Got& a = got[first];
  const DirectCapture::Got& b = got.back();
  const double seconds = std::chrono::duration<double>(b.at - a.at).count();
  return static_cast<double>(b.position - a.position) / seconds;
}

// Each format a stream may ask for, on sinks of both sample formats: the
// mix format and the 16-bit twin carry the pattern exactly, converted
// streams deliver the rate they asked for.
TEST(PulseFormats, StreamsDeliverTheFormatAskedFor) {
  auto toFloat = [](WAVEFORMATEX*) {};  // the mix format as it is
  auto converted = [](WORD tag, WORD bits, WORD channels, DWORD rate, DWORD mask) {
    return [=](WAVEFORMATEX* f) {
      auto* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(f);
      f->wFormatTag = tag;
      f->nChannels = channels;
      f->nSamplesPerSec = rate;
      f->wBitsPerSample = bits;
      f->nBlockAlign = static_cast<WORD>(channels * bits / 8);
      f->nAvgBytesPerSec = rate * f->nBlockAlign;
      f->cbSize = tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
      x->Samples.wValidBitsPerSample = bits;
      x->dwChannelMask = mask;
      x->SubFormat = bits == 32 ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
      if (tag == WAVE_FORMAT_PCM && bits == 32) f->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    };
  };
  const DWORD convert =
      AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  const struct {
    const char* name;
    const char* sinkFormat;
    std::function<void(WAVEFORMATEX*)> shape;  // null: the engine's 16-bit request
    DWORD flags;
    bool floats;
    unsigned rate;  // 0: the pattern must arrive exactly; else the rate to arrive at
  } rows[] = {
      {"the float mix format of an s16 sink", "s16", toFloat, AUDCLNT_STREAMFLAGS_LOOPBACK, true, 0},
      {"the float mix format of a float sink", "float32", toFloat, AUDCLNT_STREAMFLAGS_LOOPBACK, true, 0},
      {"the 16-bit twin of a float sink", "float32", nullptr, AUDCLNT_STREAMFLAGS_LOOPBACK, false, 0},
      {"16-bit mono at 22050 Hz", "s16", converted(WAVE_FORMAT_PCM, 16, 1, 22050, 0), convert, false, 22050},
      {"float quad at 96 kHz, by its mask", "float32", converted(WAVE_FORMAT_EXTENSIBLE, 32, 4, 96000, 0x33), convert,
       true, 96000},
      {"16-bit 3 ch at 8 kHz, PulseAudio's map", "s16", converted(WAVE_FORMAT_EXTENSIBLE, 16, 3, 8000, 0), convert,
       false, 8000},
      {"float 8 ch at 192 kHz", "s16", converted(WAVE_FORMAT_PCM, 32, 8, 192000, 0), convert, true, 192000},
  };
  const unsigned sinkRate = 48000, sinkChannels = 2;
  const double seconds = 1.0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SoundServer server;
    ASSERT_TRUE(server.start(sinkRate, sinkChannels, 0, row.sinkFormat));
    DirectCapture c;
    ASSERT_EQ(c.open(row.shape, row.flags), S_OK);
    std::vector<DirectCapture::Got> got;
    std::vector<uint8_t> bytes;
    if (row.rate) {
      // The monitor keeps delivering silence while nothing plays.
      ASSERT_EQ(c.collect(1300, &got, &bytes), S_OK);
      bool contiguous = false;
      const double rate = positionRate(got, &contiguous);
      EXPECT_TRUE(contiguous);
      EXPECT_NEAR(rate, row.rate, row.rate * 0.03);
      EXPECT_EQ(bytes.size() % c.frameBytes, 0u);
      continue;
    }
    const std::string played = writePlayed(server, sinkRate, sinkChannels, seconds);
    ASSERT_NE(played, "");
    int playerStatus = -1;
    std::thread player([&] { playerStatus = playFile(played, sinkRate, sinkChannels, "front-left,front-right"); });
    const HRESULT hr = c.collect(static_cast<int64_t>(seconds * 1000) + 700, &got, &bytes);
    player.join();
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(playerStatus, 0);
    std::vector<uint8_t> sixteen;
    if (row.floats) {
      ASSERT_TRUE(floatsAsSixteenBit(bytes, &sixteen)) << "a float that is no 16-bit value";
    }
    const PatternCheck check = checkPattern(server, row.floats ? sixteen : bytes, sinkChannels);
    ASSERT_EQ(check.error, "");
    EXPECT_EQ(check.patternFrames, static_cast<size_t>(sinkRate * seconds));
  }
}

// A stream at a rate other than its sink's is resampled from the sink's
// rate. The server must not move the sink to the stream's rate instead (as
// PulseAudio moves an idle sink to its alternate rate, for a stream at that
// rate or of its family), or the capture would describe a sink that no
// longer is, and a test of a 44.1 kHz sink would capture a 48 kHz one.
TEST(PulseFormats, ASinkKeepsItsRateWhateverItsStreamsAsk) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  ASSERT_EQ(server.script({"add-sink", "other", "--rate", "44100"}), 0);
  for (const unsigned asked : {48000u, 96000u, 8000u, 22050u}) {
    SCOPED_TRACE(std::to_string(asked) + " Hz asked");
    StreamRequest request = streamOptions();
    request.deviceId = u"other";
    request.output.sampleRate = asked;
    CaptureRun capture{request, quietDelivery()};
    unsigned sinkRate = 0;
    const Captured c = runCapture(capture, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sinkRate = server.sinkRate("other");
    });
    EXPECT_TRUE(c.threadEnded);
    EXPECT_FALSE(c.bytes.empty());
    EXPECT_EQ(sinkRate, 44100u) << "the server moved the sink";
    EXPECT_EQ(capture.format.device.sampleRate, sinkRate);
    EXPECT_EQ(capture.format.sampleRate, asked);
  }
}

}  // namespace
