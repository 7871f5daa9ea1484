// What a record stream has delivered and the capture client has not yet
// handed out: audio bytes and silent runs (holes) in arrival order, cut into
// packets of whole frames. Single-threaded; the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

class CaptureFifo {
 public:
  CaptureFifo(uint32_t frameBytes, uint32_t periodFrames) : frameBytes_(frameBytes), periodFrames_(periodFrames) {}

  void appendData(const uint8_t* data, size_t bytes) {
    if (bytes == 0) return;
    compact();
    bytes_.insert(bytes_.end(), data, data + bytes);
    grow(false, bytes);
  }

  // A hole. Silent packets must be whole frames, so the parts of a hole that
  // complete or begin a partial frame are stored as zero bytes instead.
  void appendSilence(size_t bytes) {
    const size_t phase = static_cast<size_t>(total_ % frameBytes_);
    if (phase) {
      const size_t fill = bytes < frameBytes_ - phase ? bytes : frameBytes_ - phase;
      appendZeros(fill);
      bytes -= fill;
    }
    const size_t whole = bytes - bytes % frameBytes_;
    if (whole) grow(true, whole);
    appendZeros(bytes - whole);
  }

  // The next packet: at most one period, whole frames only; 0 frames when
  // none is complete yet.
  uint32_t nextFrames(bool* silent) const {
    if (segments_.empty()) return 0;
    const Segment& head = segments_.front();
    const size_t frames = head.bytes / frameBytes_;
    *silent = head.silent;
    return static_cast<uint32_t>(frames < periodFrames_ ? frames : periodFrames_);
  }

  // Bytes of the next packet; valid until consume() or an append.
  const uint8_t* nextData() const { return bytes_.data() + head_; }

  void consume(uint32_t frames) {
    size_t bytes = static_cast<size_t>(frames) * frameBytes_;
    Segment& front = segments_.front();
    if (!front.silent) head_ += bytes;
    front.bytes -= bytes;
    if (front.bytes == 0) segments_.pop_front();
  }

  bool empty() const { return segments_.empty(); }

 private:
  struct Segment {
    bool silent;
    size_t bytes;
  };

  void appendZeros(size_t bytes) {
    if (bytes == 0) return;
    compact();
    bytes_.resize(bytes_.size() + bytes, 0);
    grow(false, bytes);
  }

  void grow(bool silent, size_t bytes) {
    if (!segments_.empty() && segments_.back().silent == silent)
      segments_.back().bytes += bytes;
    else
      segments_.push_back(Segment{silent, bytes});
    total_ += bytes;
  }

  // Reclaims handed-out bytes, keeping the copying rare.
  void compact() {
    if (head_ == bytes_.size()) {
      bytes_.clear();
      head_ = 0;
    } else if (head_ >= kCompactBytes && head_ * 2 >= bytes_.size()) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  static constexpr size_t kCompactBytes = 64 * 1024;
  const uint32_t frameBytes_;
  const uint32_t periodFrames_;
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
  std::deque<Segment> segments_;
  uint64_t total_ = 0;
};
