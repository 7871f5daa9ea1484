// The application capture's timeline, on a clock of the test's own: lanes of
// numbered frames pushed as fragments come, and the blocks polled out.
#include "backends/pulse/lane_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using velora_pulse::LaneMixer;

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFragment = 480;  // 10 ms

// What came out: each frame's value (mono), and the blocks' flags.
struct Output {
  std::vector<float> frames;
  std::vector<uint64_t> positions;
  uint64_t skipped = 0;
  int discontinuities = 0;
};

// Polls every 10 ms from `from` to `to` seconds.
void poll(LaneMixer& mixer, Output* out, double from, double to, bool drain = false) {
  std::vector<float> block(kRate / 10);
  for (double t = from; t <= to + 1e-9; t += 0.01) {
    LaneMixer::Block b;
    while (mixer.next(t, block.data(), static_cast<uint32_t>(block.size()), &b, drain)) {
      if (!out->positions.empty()) {
        const uint64_t expected = out->positions.back() + 1;
        if (b.position > expected) out->skipped += b.position - expected;
      }
      if (b.discontinuity) ++out->discontinuities;
      for (uint32_t i = 0; i < b.frames; ++i) {
        out->frames.push_back(b.silent ? 0.0f : block[i]);
        out->positions.push_back(b.position + i);
      }
    }
  }
}

// Frames numbered from `first` on (never 0, which is silence).
std::vector<float> numbered(uint64_t first, size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(first + i + 1);
  return v;
}

// The non-silent values, and whether they run on by one without a break.
std::vector<float> heard(const Output& out) {
  std::vector<float> v;
  for (float f : out.frames)
    if (f != 0) v.push_back(f);
  return v;
}
bool consecutive(const std::vector<float>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] != v[i - 1] + 1) return false;
  return true;
}
// Silent frames between the first heard one and the last.
size_t silenceInside(const Output& out) {
  size_t first = out.frames.size(), last = 0, silent = 0;
  for (size_t i = 0; i < out.frames.size(); ++i) {
    if (out.frames[i] == 0) continue;
    first = std::min(first, i);
    last = i;
  }
  for (size_t i = first; i < last; ++i) silent += out.frames[i] == 0;
  return silent;
}

}  // namespace

// Fragments that come up to a cushion late are mixed in time: every frame,
// in order, no hole; and the timeline keeps the clock's pace.
TEST(LaneMixer, FragmentsWithJitterComeWholeAtTheClocksPace) {
  LaneMixer mixer(kRate, 1);
  mixer.start(0);
  const uint64_t lane = mixer.open(7);
  Output out;
  uint64_t pushed = 0;
  // 2 s of fragments, each late by up to 25 ms, in a pattern that repeats.
  const double lateness[] = {0, 0.025, 0.005, 0.018, 0, 0.012};
  for (int k = 0; k < 200; ++k) {
    const double at = 0.1 + k * 0.01 + lateness[k % 6];
    poll(mixer, &out, at, at);
    const std::vector<float> f = numbered(pushed, kFragment);
    mixer.push(lane, f.data(), kFragment, at);
    pushed += kFragment;
  }
  poll(mixer, &out, 2.2, 2.4);
  const std::vector<float> v = heard(out);
  EXPECT_EQ(v.size(), pushed);
  EXPECT_TRUE(consecutive(v));
  EXPECT_EQ(silenceInside(out), 0u);
  EXPECT_EQ(out.discontinuities, 0);
  EXPECT_EQ(mixer.lostFrames(), 0u);
  // The timeline is the clock's: 2.4 s of it, less the one poll still due.
  EXPECT_NEAR(static_cast<double>(out.frames.size()), 2.4 * kRate, kFragment);
}

TEST(LaneMixer, TwoLanesOfOneClockAreSummedFrameForFrame) {
  LaneMixer mixer(kRate, 1);
  mixer.start(0);
  const uint64_t a = mixer.open(1);
  const uint64_t b = mixer.open(2);
  Output out;
  for (int k = 0; k < 50; ++k) {
    const double at = 0.05 + k * 0.01;
    const std::vector<float> ones(kFragment, 1.0f);
    const std::vector<float> twos(kFragment, 2.0f);
    mixer.push(a, ones.data(), kFragment, at);
    mixer.push(b, twos.data(), kFragment, at);
    poll(mixer, &out, at, at);
  }
  poll(mixer, &out, 0.6, 0.8);
  size_t three = 0, other = 0;
  for (float f : out.frames) {
    if (f == 3.0f) ++three;
    else if (f != 0) ++other;
  }
  EXPECT_EQ(three, 50 * kFragment);
  EXPECT_EQ(other, 0u);
}

// A lane whose frames run out (its player paused) is placed anew: nothing
// of it is lost or told as lost, it comes later.
TEST(LaneMixer, APausedLaneComesLaterWithNothingLost) {
  LaneMixer mixer(kRate, 1);
  mixer.start(0);
  const uint64_t lane = mixer.open(1);
  Output out;
  uint64_t pushed = 0;
  auto play = [&](double from, int fragments) {
    for (int k = 0; k < fragments; ++k) {
      const double at = from + k * 0.01;
      poll(mixer, &out, at, at);
      const std::vector<float> f = numbered(pushed, kFragment);
      mixer.push(lane, f.data(), kFragment, at);
      pushed += kFragment;
    }
  };
  play(0.1, 30);
  play(0.9, 30);  // after half a second of nothing
  poll(mixer, &out, 1.2, 1.5);
  const std::vector<float> v = heard(out);
  EXPECT_EQ(v.size(), pushed);
  EXPECT_TRUE(consecutive(v));
  EXPECT_EQ(out.discontinuities, 0);
  EXPECT_EQ(out.skipped, 0u);
}

// The only stream plays on elsewhere: the timeline waits at its end, and
// skips what the move lost, told as one discontinuity of that many frames.
TEST(LaneMixer, AMoveOfTheOnlyStreamIsBridgedAndItsHoleTold) {
  LaneMixer mixer(kRate, 1);
  mixer.start(0);
  const uint64_t first = mixer.open(5);
  Output out;
  uint64_t pushed = 0;
  for (int k = 0; k < 40; ++k) {
    const double at = 0.1 + k * 0.01;
    poll(mixer, &out, at, at);
    const std::vector<float> f = numbered(pushed, kFragment);
    mixer.push(first, f.data(), kFragment, at);
    pushed += kFragment;
  }
  // Last fragment at 0.49 s; the new stream's first at 0.53 s holds frames
  // from 30 ms after where the old one ended.
  mixer.close(first, true, 0.50);
  poll(mixer, &out, 0.50, 0.52);
  const uint64_t second = mixer.open(5);
  const uint64_t lostInMove = kRate * 30 / 1000;
  pushed += lostInMove;
  for (int k = 0; k < 40; ++k) {
    const double at = 0.53 + k * 0.01;
    const std::vector<float> f = numbered(pushed, kFragment);
    mixer.push(second, f.data(), kFragment, at);
    pushed += kFragment;
    poll(mixer, &out, at, at);
  }
  poll(mixer, &out, 0.95, 1.2);
  const std::vector<float> v = heard(out);
  EXPECT_EQ(v.size(), 80 * kFragment);
  EXPECT_EQ(out.discontinuities, 1);
  EXPECT_EQ(out.skipped, mixer.lostFrames());
  // Told to within a fragment.
  EXPECT_NEAR(static_cast<double>(mixer.lostFrames()), static_cast<double>(lostInMove), kFragment);
  // And in its place: right after the old stream's last frame.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] != v[i - 1] + 1) {
      EXPECT_EQ(v[i - 1], 40.0f * kFragment);
    }
  }
}

// With other streams still playing, a moved one is not waited for.
TEST(LaneMixer, AMoveBesideAnotherStreamIsNotBridged) {
  LaneMixer mixer(kRate, 1);
  mixer.start(0);
  const uint64_t moving = mixer.open(1);
  const uint64_t staying = mixer.open(2);
  Output out;
  const std::vector<float> f(kFragment, 1.0f);
  for (int k = 0; k < 20; ++k) {
    mixer.push(moving, f.data(), kFragment, 0.1 + k * 0.01);
    mixer.push(staying, f.data(), kFragment, 0.1 + k * 0.01);
    poll(mixer, &out, 0.1 + k * 0.01, 0.1 + k * 0.01);
  }
  mixer.close(moving, true, 0.3);
  for (int k = 0; k < 20; ++k) {
    mixer.push(staying, f.data(), kFragment, 0.3 + k * 0.01);
    poll(mixer, &out, 0.3 + k * 0.01, 0.3 + k * 0.01);
  }
  EXPECT_EQ(out.discontinuities, 0);
  EXPECT_NEAR(static_cast<double>(out.frames.size()), 0.49 * kRate, kFragment);
}

// A sink whose clock runs 1% fast: the lane is held at most kAheadLimit
// ahead, and every frame it cannot keep is skipped, counted and told.
TEST(LaneMixer, ALaneOfAFasterClockIsSkippedBackAndCounted) {
  LaneMixer mixer(kRate, 1);
  mixer.start(0);
  const uint64_t lane = mixer.open(1);
  Output out;
  uint64_t pushed = 0;
  for (int k = 0; k < 6000; ++k) {  // 60 s of the sink's time
    const double at = 0.1 + k * 0.01 / 1.01;
    poll(mixer, &out, at, at);
    const std::vector<float> f = numbered(pushed, kFragment);
    mixer.push(lane, f.data(), kFragment, at);
    pushed += kFragment;
  }
  poll(mixer, &out, 59.5, 60.0, true);
  const std::vector<float> v = heard(out);
  EXPECT_GT(mixer.lostFrames(), 0u);
  EXPECT_EQ(out.skipped, mixer.lostFrames());
  EXPECT_GE(out.discontinuities, 1);
  // Every frame is heard or counted lost.
  EXPECT_EQ(v.size() + mixer.lostFrames(), pushed);
  // The audio kept pace: the timeline is the clock's, not the sink's.
  EXPECT_NEAR(static_cast<double>(out.positions.back()), 60.0 * kRate, (LaneMixer::kAheadLimitSeconds + 0.1) * kRate);
}

// A stream that ended, not moved: once that is known, the timeline goes on.
TEST(LaneMixer, AnEndedStreamIsNotWaitedForOnceKnown) {
  LaneMixer mixer(kRate, 1);
  mixer.start(0);
  const uint64_t lane = mixer.open(3);
  Output out;
  const std::vector<float> f(kFragment, 1.0f);
  for (int k = 0; k < 10; ++k) {
    mixer.push(lane, f.data(), kFragment, 0.1 + k * 0.01);
    poll(mixer, &out, 0.1 + k * 0.01, 0.1 + k * 0.01);
  }
  mixer.close(lane, true, 0.2);
  uint32_t input = 0;
  ASSERT_TRUE(mixer.waitsFor(&input));
  EXPECT_EQ(input, 3u);
  poll(mixer, &out, 0.2, 0.3);
  const size_t held = out.frames.size();
  mixer.playsNoMore(3);
  poll(mixer, &out, 0.31, 0.31);
  EXPECT_FALSE(mixer.waitsFor(&input));
  // Caught up with the clock at once, with nothing skipped.
  EXPECT_GT(out.frames.size(), held);
  EXPECT_NEAR(static_cast<double>(out.frames.size()), 0.31 * kRate, kFragment);
  EXPECT_EQ(out.discontinuities, 0);
}

// Draining hands out what the lanes hold, due or not, then nothing more.
TEST(LaneMixer, ADrainHandsOutEverythingHeld) {
  LaneMixer mixer(kRate, 1);
  mixer.start(0);
  const uint64_t lane = mixer.open(1);
  Output out;
  const std::vector<float> f = numbered(0, 4 * kFragment);
  mixer.push(lane, f.data(), f.size(), 0.1);
  poll(mixer, &out, 0.1, 0.1, true);
  const std::vector<float> v = heard(out);
  EXPECT_EQ(v.size(), f.size());
  EXPECT_TRUE(consecutive(v));
  LaneMixer::Block b;
  std::vector<float> block(kRate / 10);
  EXPECT_FALSE(mixer.next(0.1, block.data(), static_cast<uint32_t>(block.size()), &b, true));
}
