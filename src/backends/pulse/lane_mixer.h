// One application's audio from its streams' monitors, mixed on a timeline
// paced by the clock. Each stream (a lane) arrives at its sink's pace in
// fragments; its first frame is placed a cushion ahead of the clock, so that
// fragments that come late by less than that are mixed in time. A lane whose
// frames run out (its player paused, or its sink ran slower) is placed
// anew with its next fragment: nothing of it is lost, it comes later. Where
// the timeline itself skips frames, the next block says so, and every
// lane's frames of that stretch are counted as lost with it:
// - the only stream plays on elsewhere (a move ends its monitor): the
//   timeline waits at the lane's end for the new one, for up to kMoveWait,
//   and skips what the move lost;
// - a lane runs ahead by more than kAheadLimit (its sink's clock is faster
//   than this machine's): the timeline skips the excess.
// Single-threaded; no libpulse, so that it can be tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace velora_pulse {

class LaneMixer {
 public:
  static constexpr double kCushionSeconds = 0.04;
  static constexpr double kMoveWaitSeconds = 0.25;
  static constexpr double kAheadLimitSeconds = 0.5;

  struct Block {
    uint64_t position = 0;  // of the first frame, lost frames counted in
    uint32_t frames = 0;
    bool silent = false;         // no lane had a frame in it
    bool discontinuity = false;  // frames were skipped before it
  };

  LaneMixer(uint32_t rate, uint16_t channels) : rate_(rate), channels_(channels) {}

  // The timeline's start, on the clock `now` (seconds) is read from.
  void start(double now) { start_ = now; }
  // A new lane for the stream of `input`; its key.
  uint64_t open(uint32_t input);
  // The lane's stream ended; what it gave is still mixed. `playsOn`: its
  // input still plays, elsewhere.
  void close(uint64_t lane, bool playsOn, double now);
  void push(uint64_t lane, const float* frames, size_t count, double now);
  // The input a closed lane's move is waited for, if any; and that it
  // turned out not to play on (it ended): the timeline waits no more.
  bool waitsFor(uint32_t* input) const {
    *input = move_.input;
    return move_.active;
  }
  void playsNoMore(uint32_t input) {
    if (move_.active && move_.input == input) move_.active = false;
  }

  // The next block due by `now`, at most `most` frames, mixed into `out`
  // (frames x channels floats); false when none is due. With `drain`, also
  // every frame the lanes hold, due or not: the capture ends.
  bool next(double now, float* out, uint32_t most, Block* block, bool drain = false);

  // When the frame at `position` was played, on the clock of `now`.
  double timeOf(uint64_t position) const;
  uint64_t lostFrames() const { return lost_; }
  bool anyOpen() const;

 private:
  struct Lane {
    uint32_t input = 0;
    bool open = true;
    bool placed = false;
    uint64_t nextAt = 0;  // the timeline's frame of the first one held
    double lastPush = 0;
    std::vector<float> held;
    size_t head = 0;  // floats of `held` already mixed
  };
  struct MoveWait {
    bool active = false;
    uint32_t input = 0;
    double since = 0;
    uint64_t endAt = 0;
  };

  size_t framesOf(const Lane& lane) const { return (lane.held.size() - lane.head) / channels_; }
  uint64_t due(double now) const;
  uint64_t cushionFrames() const;
  // Mixes (or, with no `out`, discards) every lane's frames of
  // [emitted_, emitted_ + frames); whether any lane had one.
  bool take(uint32_t frames, float* out);
  void forgetEmpty();

  const uint32_t rate_;
  const uint16_t channels_;
  double start_ = 0;
  // Frames by which the timeline runs behind the clock: grown where a move
  // is bridged, so that the new lane keeps its cushion.
  double lag_ = 0;
  uint64_t emitted_ = 0;
  uint64_t lost_ = 0;
  bool discontinuity_ = false;
  // A skip that waits for the timeline to reach its start.
  uint64_t skipFrom_ = 0;
  uint64_t skipFrames_ = 0;
  size_t largestPush_ = 0;
  uint64_t nextKey_ = 1;
  std::map<uint64_t, Lane> lanes_;
  MoveWait move_;
};

}  // namespace velora_pulse
