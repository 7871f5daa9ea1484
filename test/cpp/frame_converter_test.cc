// The streams' channel mix and sample conversion.
#include "frame_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

enum : uint32_t { FL = 0x1, FR = 0x2, FC = 0x4, LFE = 0x8, BL = 0x10, BR = 0x20, SL = 0x200, SR = 0x400 };
constexpr float k3dB = 0.70710678f;

struct MixCase {
  const char* name;
  std::vector<uint32_t> from;
  std::vector<uint32_t> to;
  std::vector<float> matrix;  // output by output, a gain per input
};
void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

class MixTest : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixTest, GainsOfEachOutput) {
  const MixCase& c = GetParam();
  const std::vector<float> m = mixMatrix(c.from, c.to);
  ASSERT_EQ(m.size(), c.matrix.size());
  for (size_t i = 0; i < m.size(); ++i) EXPECT_NEAR(m[i], c.matrix[i], 1e-6) << "gain " << i;
}

// 5.1 to stereo: each front side takes itself, the centre and its back at
// 1 : 0.7071 : 0.7071, scaled to sum to 1.
const float kSide = 1 / (1 + 2 * k3dB);

const MixCase kMixes[] = {
    {"StereoToMonoAverages", {FL, FR}, {FC}, {0.5f, 0.5f}},
    {"MonoToStereoCopies", {FC}, {FL, FR}, {1, 1}},
    {"StereoToFiveOneLeavesTheRestSilent", {FL, FR}, {FL, FR, FC, LFE, BL, BR}, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"FiveOneToStereo",
     {FL, FR, FC, LFE, BL, BR},
     {FL, FR},
     {kSide, 0, k3dB* kSide, 0, k3dB* kSide, 0, 0, kSide, k3dB* kSide, 0, 0, k3dB* kSide}},
    // Linux's 5.1 order, and the sides of 7.1 joining the backs of 5.1.
    {"LinuxFiveOneToStereo",
     {FL, FR, BL, BR, FC, LFE},
     {FL, FR},
     {kSide, 0, k3dB* kSide, 0, k3dB* kSide, 0, 0, kSide, 0, k3dB* kSide, k3dB* kSide, 0}},
    {"SevenOneToFiveOne",
     {FL, FR, FC, LFE, BL, BR, SL, SR},
     {FL, FR, FC, LFE, BL, BR},
     {1,      0, 0, 0, 0,    0, 0,    0, /**/ 0, 1, 0, 0, 0, 0,    0, 0,
      /**/ 0, 0, 1, 0, 0,    0, 0,    0, /**/ 0, 0, 0, 1, 0, 0,    0, 0,
      /**/ 0, 0, 0, 0, 0.5f, 0, 0.5f, 0, /**/ 0, 0, 0, 0, 0, 0.5f, 0, 0.5f}},
    {"FiveOneToMono",
     {FL, FR, FC, LFE, BL, BR},
     {FC},
     {0.5f / 2.7071068f, 0.5f / 2.7071068f, 1 / 2.7071068f, 0, 0.5f * k3dB / 2.7071068f, 0.5f * k3dB / 2.7071068f}},
    {"UnnamedGoByIndex", {0, 0, 0}, {0, 0}, {1, 0, 0, 0, 1, 0}},
    {"UnnamedToMonoAverage", {0, 0, 0, 0}, {FC}, {0.25f, 0.25f, 0.25f, 0.25f}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, MixTest, ::testing::ValuesIn(kMixes),
                         [](const ::testing::TestParamInfo<MixCase>& info) { return std::string(info.param.name); });

template <class T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

template <class T>
std::vector<T> valuesOf(const std::vector<uint8_t>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(FrameConverter, FloatTo16BitRoundsAndClamps) {
  FrameConverter c({FC}, true, {FC}, false);
  EXPECT_FALSE(c.copies());
  const std::vector<float> in = {0.0f,  0.5f,         -0.5f,         1.0f,     -1.0f,        1.5f,
                                 -3.0f, 1.0f / 65536, -1.0f / 65536, -0.9999f, std::nanf("")};
  std::vector<uint8_t> out(in.size() * 2);
  c.convert(bytesOf(in).data(), static_cast<uint32_t>(in.size()), out.data());
  EXPECT_EQ(valuesOf<int16_t>(out),
            (std::vector<int16_t>{0, 16384, -16384, 32767, -32768, 32767, -32768, 1, -1, -32765, 0}));
}

TEST(FrameConverter, SixteenBitToFloatIsExact) {
  FrameConverter c({FL, FR}, false, {FL, FR}, true);
  const std::vector<int16_t> in = {-32768, 32767, 1, -1};
  std::vector<uint8_t> out(in.size() * 4);
  c.convert(bytesOf(in).data(), 2, out.data());
  const std::vector<float> got = valuesOf<float>(out);
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(got[i], in[i] / 32768.0f);
}

TEST(FrameConverter, SameLayoutAndSamplesCopyAndSilenceIsZeros) {
  FrameConverter same({FL, FR}, false, {FL, FR}, false);
  EXPECT_TRUE(same.copies());
  const std::vector<int16_t> in = {1, 2, 3, 4};
  std::vector<uint8_t> out(8, 0xAB);
  same.convert(bytesOf(in).data(), 2, out.data());
  EXPECT_EQ(valuesOf<int16_t>(out), in);
  FrameConverter mix({FL, FR, FC, LFE, BL, BR}, true, {FL, FR}, true);
  std::vector<uint8_t> silent(3 * 8, 0xAB);
  mix.convert(nullptr, 3, silent.data());
  EXPECT_EQ(silent, std::vector<uint8_t>(24, 0));
}

TEST(FrameConverter, DefaultLayoutsAreAWavFilesOrder) {
  EXPECT_EQ(defaultSpeakers(1), (std::vector<uint32_t>{FC}));
  EXPECT_EQ(defaultSpeakers(6), (std::vector<uint32_t>{FL, FR, FC, LFE, BL, BR}));
  EXPECT_EQ(defaultSpeakers(8), (std::vector<uint32_t>{FL, FR, FC, LFE, BL, BR, SL, SR}));
  EXPECT_EQ(defaultSpeakers(12), std::vector<uint32_t>(12, 0));
}

}  // namespace
