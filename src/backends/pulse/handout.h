// Hands out what a record stream delivered, fragment by fragment, in place:
// a packet is the peeked fragment itself (its whole frames), and releasing
// it drops the fragment. Only a frame split across two fragments is copied,
// so that every packet holds whole frames and no byte is lost or repeated.
//
// libpulse's client queue aligns what it receives to whole frames
// (pa_memblockq_push_align in the stream's memblock callback), but a hole is
// a seek by the length the server announced, and nothing aligns that; the
// split frame is the defence. Single-threaded; the owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct Packet {
  const uint8_t* data = nullptr;  // zeros for a hole
  uint32_t frames = 0;
  bool hole = false;  // nothing arrived for these frames: silent
};

// Source: bool peek(const uint8_t** data, size_t* bytes) gives the current
// fragment (null data and non-zero bytes for a hole, 0 bytes when empty) and
// false when the stream has failed; void drop() discards the fragment.
template <class Source>
class Handout {
 public:
  Handout(Source* source, uint32_t frameBytes, size_t holeBytes)
      : source_(source),
        frameBytes_(frameBytes),
        split_(frameBytes),
        zeros_(holeBytes < frameBytes ? frameBytes : holeBytes - holeBytes % frameBytes, 0) {}

  // The next packet, the same until release(): 1, 0 when the source has
  // nothing, -1 when it failed.
  int next(Packet* out) {
    for (;;) {
      if (splitBytes_ == frameBytes_) {
        *out = Packet{split_.data(), 1, splitHole_};
        pending_ = kSplit;
        return 1;
      }
      if (!peeked_) {
        if (!source_->peek(&data_, &bytes_)) return -1;
        if (bytes_ == 0) return 0;
        peeked_ = true;
        used_ = 0;
      }
      const size_t left = bytes_ - used_;
      if (splitBytes_ == 0 && left >= frameBytes_) {
        size_t frames = left / frameBytes_;
        if (!data_ && frames * frameBytes_ > zeros_.size()) frames = zeros_.size() / frameBytes_;
        *out = Packet{data_ ? data_ + used_ : zeros_.data(), static_cast<uint32_t>(frames), data_ == nullptr};
        pending_ = frames * frameBytes_;
        return 1;
      }
      // Part of a frame: gathered, with what follows, into one frame.
      if (splitBytes_ == 0) splitHole_ = true;
      const size_t take = left < frameBytes_ - splitBytes_ ? left : frameBytes_ - splitBytes_;
      if (data_) {
        std::memcpy(split_.data() + splitBytes_, data_ + used_, take);
        splitHole_ = false;
      } else {
        std::memset(split_.data() + splitBytes_, 0, take);
      }
      splitBytes_ += take;
      advance(take);
    }
  }

  // Consumes the packet that next() gave.
  void release() {
    if (pending_ == kSplit) {
      splitBytes_ = 0;
    } else if (pending_) {
      advance(pending_);
    }
    pending_ = 0;
  }

  bool holding() const { return peeked_ || splitBytes_ != 0; }

 private:
  static constexpr size_t kSplit = static_cast<size_t>(-1);

  void advance(size_t bytes) {
    used_ += bytes;
    if (used_ == bytes_) {
      source_->drop();
      peeked_ = false;
    }
  }

  Source* source_;
  const uint32_t frameBytes_;
  const uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
  size_t used_ = 0;
  bool peeked_ = false;
  size_t pending_ = 0;
  std::vector<uint8_t> split_;
  size_t splitBytes_ = 0;
  bool splitHole_ = false;
  const std::vector<uint8_t> zeros_;
};
