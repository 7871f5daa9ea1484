// The backend's hand-out of a record stream's fragments, against a
// scripted source.
#include <gtest/gtest.h>
#include <vector>

#include "backends/pulse/handout.h"

#include "pulse_support.h"

namespace {

using namespace pulse_test;

// Fragments as a record stream's peek gives them: a packet is a fragment's
// own bytes, in place; a frame split across fragments (holes included) is
// joined into a packet of one frame; holes come out silent, in pieces of at
// most the zeros' size; nothing is lost, repeated or reordered.
struct ScriptedSource {
  struct Fragment {
    bool hole;
    size_t bytes;
  };
  std::vector<Fragment> fragments;
  std::vector<std::vector<uint8_t>> bytes;  // per fragment, distinct values
  size_t at = 0;
  size_t drops = 0;
  bool fail = false;

  bool peek(const uint8_t** data, size_t* n) {
    if (fail) return false;
    if (at == fragments.size()) {
      *data = nullptr;
      *n = 0;
      return true;
    }
    *data = fragments[at].hole ? nullptr : bytes[at].data();
    *n = fragments[at].bytes;
    return true;
  }
  void drop() {
    ++at;
    ++drops;
  }
};

TEST(PulseHandout, HandsOutFragmentsInPlaceInWholeFrames) {
  struct Expected {
    bool hole;
    uint32_t frames;
    bool inPlace;  // the fragment's own bytes, not a copy
  };
  const struct {
    const char* name;
    std::vector<ScriptedSource::Fragment> fragments;
    std::vector<Expected> packets;
    size_t leftoverBytes;  // a trailing part of a frame that must wait
  } rows[] = {
      {"one fragment is one packet, whatever its size", {{false, 4000}}, {{false, 1000, true}}, 0},
      {"fragments stay apart, not cut at any period",
       {{false, 12}, {false, 20}, {false, 1764}},
       {{false, 3, true}, {false, 5, true}, {false, 441, true}},
       0},
      {"a hole between data is silent",
       {{false, 8}, {true, 48}, {false, 4}},
       {{false, 2, true}, {true, 10, false}, {true, 2, false}, {false, 1, true}},
       0},
      {"a long hole comes in pieces of the zeros' size",
       {{true, 100}},
       {{true, 10, false}, {true, 10, false}, {true, 5, false}},
       0},
      {"a frame split across fragments is joined",
       {{false, 6}, {false, 6}},
       {{false, 1, true}, {false, 1, false}, {false, 1, true}},
       0},
      {"a frame split across three fragments",
       {{false, 1}, {false, 2}, {false, 5}},
       {{false, 1, false}, {false, 1, true}},
       0},
      {"a part of a frame waits for the rest", {{false, 6}}, {{false, 1, true}}, 2},
      {"a frame completed by a hole carries the data",
       {{false, 6}, {true, 10}},
       {{false, 1, true}, {false, 1, false}, {true, 2, false}},
       0},
      {"a frame of hole alone is silent", {{true, 2}, {true, 2}, {false, 4}}, {{true, 1, false}, {false, 1, true}}, 0},
  };
  const uint32_t frameBytes = 4;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSource source;
    source.fragments = row.fragments;
    std::vector<uint8_t> sent;
    uint8_t next = 1;
    for (const auto& f : row.fragments) {
      std::vector<uint8_t> bytes(f.hole ? 0 : f.bytes);
      for (uint8_t& b : bytes) b = next++;
      if (f.hole) sent.insert(sent.end(), f.bytes, 0);
      else sent.insert(sent.end(), bytes.begin(), bytes.end());
      source.bytes.push_back(bytes);
    }
    Handout<ScriptedSource> handout(&source, frameBytes, 40);
    std::vector<uint8_t> received;
    for (const Expected& expected : row.packets) {
      Packet p;
      ASSERT_EQ(handout.next(&p), 1);
      // Asking again gives the same packet.
      Packet again;
      ASSERT_EQ(handout.next(&again), 1);
      ASSERT_EQ(again.data, p.data);
      ASSERT_EQ(p.frames, expected.frames);
      ASSERT_EQ(p.hole, expected.hole);
      bool inPlace = false;
      for (const auto& b : source.bytes)
        inPlace = inPlace || (!b.empty() && p.data >= b.data() && p.data < b.data() + b.size());
      EXPECT_EQ(inPlace, expected.inPlace);
      received.insert(received.end(), p.data, p.data + static_cast<size_t>(p.frames) * frameBytes);
      handout.release();
    }
    Packet p;
    EXPECT_EQ(handout.next(&p), 0);
    EXPECT_EQ(handout.holding(), row.leftoverBytes != 0);
    sent.resize(sent.size() - row.leftoverBytes);
    EXPECT_EQ(received, sent);
  }
}

TEST(PulseHandout, AFailedPeekFailsAndEmptyGivesNothing) {
  ScriptedSource source;
  Handout<ScriptedSource> handout(&source, 4, 64);
  Packet p;
  EXPECT_EQ(handout.next(&p), 0);
  source.fail = true;
  EXPECT_EQ(handout.next(&p), -1);
}

}  // namespace
