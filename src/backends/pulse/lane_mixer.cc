/*
 * Queues each lane's interleaved floats and sums them into blocks on one timeline counted in
 * frames, with emitted_ as the boundary between what is handed out and what can still be mixed.
 * push() decides where a lane's frames start, and next() works out how far the clock permits and
 * has take() do the mixing. Skips are only noted in push(); next() carries them out once emitted_
 * reaches their start. lag_ ties the clock to the timeline, so changing it moves both due() and
 * timeOf().
 */
#include "lane_mixer.h"

#include <algorithm>
#include <cmath>

namespace velora_pulse {

uint64_t LaneMixer::due(double now) const {
  // At 48000 Hz, one second after the start with a lag of 480, 47520 frames are due. A negative
  // result becomes 0 before the unsigned cast.
  const double frames = (now - start_) * rate_ - lag_;
  return frames > 0 ? static_cast<uint64_t>(frames) : 0;
}

uint64_t LaneMixer::cushionFrames() const {
  const auto least = static_cast<uint64_t>(kCushionSeconds * rate_);
  // At 48000 Hz the floor is 1920 frames; a largest push of 1200 raises it to 2400. It never
  // shrinks again, since largestPush_ only grows.
  return std::max<uint64_t>(least, 2 * largestPush_);
}

uint64_t LaneMixer::open(uint32_t input) {
  // Keys are not reused, so a late push() or close() with a forgotten key finds no lane and does
  // nothing.
  const uint64_t key = nextKey_++;
  lanes_[key].input = input;
  return key;
}

bool LaneMixer::anyOpen() const {
  for (const auto& entry : lanes_)
    if (entry.second.open) return true;
  return false;
}

void LaneMixer::close(uint64_t key, bool playsOn, double now) {
  const auto found = lanes_.find(key);
  if (found == lanes_.end()) return;
  Lane& lane = found->second;
  lane.open = false;
  // Another open lane keeps the timeline going, so only the last one to close starts a wait.
  if (playsOn && !anyOpen()) {
    move_.active = true;
    move_.input = lane.input;
    // Its audio stopped coming with its last fragment.
    move_.since = lane.lastPush > 0 ? lane.lastPush : now;
    move_.endAt = lane.placed ? lane.nextAt + framesOf(lane) : emitted_;
  }
  forgetEmpty();
}

void LaneMixer::push(uint64_t key, const float* frames, size_t count, double now) {
  const auto found = lanes_.find(key);
  if (found == lanes_.end() || count == 0) return;
  Lane& lane = found->second;
  largestPush_ = std::max(largestPush_, count);
  lane.lastPush = now;
  lane.held.insert(lane.held.end(), frames, frames + count * channels_);
  const uint64_t cushion = cushionFrames();
  if (!lane.placed) {
    lane.placed = true;
    if (move_.active && move_.input == lane.input) {
      // What the move lost: the time between the old stream's last fragment
      // and the new one's first, less what that holds and half a fragment,
      // by which the two arrivals' phases differ on average. Measured
      // against the pattern played, this is within a fragment.
      const double gap =
          std::min((now - move_.since) * rate_ - static_cast<double>(count) - static_cast<double>(largestPush_) / 2,
                   kMoveWaitSeconds * rate_);
      // With 480-frame fragments at 48000 Hz and 0.05 s between arrivals, 2400 - 480 - 240 leaves
      // a hole of 1680 frames.
      const uint64_t hole = gap > 0 ? static_cast<uint64_t>(gap) : 0;
      const uint64_t from = std::max(move_.endAt, emitted_);
      lane.nextAt = from + hole;
      if (hole) {
        skipFrom_ = from;
        skipFrames_ = hole;
      }
      // The timeline waited at the lane's end: it resumes a cushion behind
      // the new lane.
      lag_ = (now - start_) * rate_ - static_cast<double>(lane.nextAt + count - cushion);
      move_.active = false;
    } else {
      // emitted_ can be ahead of due(), after a drain for instance; the larger one keeps the lane
      // out of blocks already handed out.
      lane.nextAt = std::max(emitted_, due(now)) + cushion;
    }
    return;
  }
  const double lead = static_cast<double>(lane.nextAt + framesOf(lane)) - static_cast<double>(due(now));
  if (skipFrames_ == 0 && lead > static_cast<double>(cushion) + kAheadLimitSeconds * rate_) {
    // The clock moves on with the skip, so the timeline does not stall.
    skipFrom_ = emitted_;
    // At 48000 Hz with a cushion of 1920, a lead of 26000 exceeds the limit of 25920: 24080 frames
    // are skipped, leaving one cushion.
    skipFrames_ = static_cast<uint64_t>(lead) - cushion;
    lag_ -= static_cast<double>(skipFrames_);
  }
}

bool LaneMixer::take(uint32_t frames, float* out) {
  const uint64_t end = emitted_ + frames;
  bool any = false;
  for (auto& entry : lanes_) {
    Lane& lane = entry.second;
    if (!lane.placed || lane.nextAt >= end) continue;
    const uint64_t start = std::max(lane.nextAt, emitted_);
    // Frames whose place has already been emitted are dropped, not mixed late.
    const size_t early = static_cast<size_t>(std::min<uint64_t>(start - lane.nextAt, framesOf(lane)));
    lane.head += early * channels_;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(framesOf(lane), end - start));
    if (out) {
      const float* from = lane.held.data() + lane.head;
      float* to = out + static_cast<size_t>(start - emitted_) * channels_;
      // Adds to what is there, so the caller must clear `out` first.
      for (size_t i = 0; i < k * channels_; ++i) to[i] += from[i];
    }
    lane.head += k * channels_;
    lane.nextAt = start + k;
    any = any || k != 0;
    // Ran out: its next fragment is placed anew.
    if (lane.nextAt < end) lane.placed = false;
    if (lane.head == lane.held.size()) {
      lane.held.clear();
      lane.head = 0;
    } else if (lane.head > 65536 && lane.head * 2 > lane.held.size()) {
      // Erasing moves the remaining floats, so it waits until the mixed part is large and
      // outweighs them.
      lane.held.erase(lane.held.begin(), lane.held.begin() + static_cast<std::ptrdiff_t>(lane.head));
      lane.head = 0;
    }
  }
  return any;
}

void LaneMixer::forgetEmpty() {
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    if (!it->second.open && framesOf(it->second) == 0) it = lanes_.erase(it);
    else ++it;
  }
}

bool LaneMixer::next(double now, float* out, uint32_t most, Block* block, bool drain) {
  if (move_.active && now - move_.since > kMoveWaitSeconds + kCushionSeconds) move_.active = false;
  if (skipFrames_ && emitted_ >= skipFrom_) {
    take(static_cast<uint32_t>(skipFrames_), nullptr);
    emitted_ += skipFrames_;
    lost_ += skipFrames_;
    skipFrames_ = 0;
    discontinuity_ = true;
  }
  uint64_t limit = due(now);
  if (move_.active) limit = std::min(limit, move_.endAt);
  // Ends the block where a pending skip starts, so that no block straddles it and the
  // discontinuity falls on a block's first frame.
  if (skipFrames_) limit = std::min(limit, skipFrom_);
  // Applied after both caps, so held frames lift the limit past them.
  if (drain)
    for (const auto& entry : lanes_)
      if (entry.second.placed) limit = std::max(limit, entry.second.nextAt + framesOf(entry.second));
  if (emitted_ >= limit) return false;
  const auto frames = static_cast<uint32_t>(std::min<uint64_t>(most, limit - emitted_));
  std::fill(out, out + static_cast<size_t>(frames) * channels_, 0.0f);
  const bool any = take(frames, out);
  block->position = emitted_;
  block->frames = frames;
  block->silent = !any;
  block->discontinuity = discontinuity_;
  discontinuity_ = false;
  emitted_ += frames;
  forgetEmpty();
  return true;
}

// Uses the present lag and cushion, so a later move or larger fragment changes the answer for the
// same position.
double LaneMixer::timeOf(uint64_t position) const {
  return start_ + (static_cast<double>(position) + lag_ - static_cast<double>(cushionFrames())) / rate_;
}

}  // namespace velora_pulse
