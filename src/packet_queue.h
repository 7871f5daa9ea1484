// Bounded single-producer single-consumer queue of whole packets between the
// capture thread and the script thread. Records are stored contiguously in a
// fixed byte ring, so a push never allocates and a reader always gets one
// packet's bytes and length together.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

class PacketQueue {
 public:
  static constexpr uint32_t kMaxPacketBytes = 32768;
  // 2 MiB: over 2.7 s of 8-channel 48 kHz 16-bit audio in 10 ms packets.
  static constexpr uint64_t kCapacityBytes = 2u << 20;

  // Producer. A null `data` stages `bytes` zero bytes. Returns false, and
  // counts the packet as dropped, when the ring has no room for it.
  bool push(const uint8_t* data, uint32_t bytes) {
    if (bytes > kMaxPacketBytes) return drop();
    const uint64_t need = kHeaderBytes + roundUp(bytes);
    uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const uint64_t offset = head % kCapacityBytes;
    const uint64_t untilEnd = kCapacityBytes - offset;
    const uint64_t skip = untilEnd < need ? untilEnd : 0;
    if (head + skip + need - tail > kCapacityBytes) return drop();
    if (skip) {
      writeHeader(offset, kWrapMarker);
      head += skip;
    }
    const uint64_t at = head % kCapacityBytes;
    writeHeader(at, bytes);
    if (data)
      std::memcpy(ring_ + at + kHeaderBytes, data, bytes);
    else
      std::memset(ring_ + at + kHeaderBytes, 0, bytes);
    head_.store(head + need, std::memory_order_release);
    return true;
  }

  // Consumer: the oldest packet, left in place until pop().
  bool peek(const uint8_t** data, uint32_t* bytes) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(std::memory_order_acquire);
    if (tail == head) return false;
    uint64_t offset = tail % kCapacityBytes;
    uint32_t length = readHeader(offset);
    if (length == kWrapMarker) {
      tail += kCapacityBytes - offset;
      tail_.store(tail, std::memory_order_release);
      if (tail == head) return false;
      offset = 0;
      length = readHeader(0);
    }
    *data = ring_ + offset + kHeaderBytes;
    *bytes = length;
    return true;
  }

  // Consumer: drops the packet that peek() returned.
  void pop() {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint32_t length = readHeader(tail % kCapacityBytes);
    tail_.store(tail + kHeaderBytes + roundUp(length), std::memory_order_release);
  }

  bool empty() const {
    return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire);
  }

  // Only while no producer runs.
  void clear() {
    tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release);
    dropped_.store(0, std::memory_order_relaxed);
  }

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint64_t kHeaderBytes = 8;
  static constexpr uint32_t kWrapMarker = 0xFFFFFFFFu;

  static uint64_t roundUp(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
  bool drop() {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  void writeHeader(uint64_t at, uint32_t value) { std::memcpy(ring_ + at, &value, sizeof value); }
  uint32_t readHeader(uint64_t at) const {
    uint32_t value;
    std::memcpy(&value, ring_ + at, sizeof value);
    return value;
  }

  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> dropped_{0};
  alignas(8) uint8_t ring_[kCapacityBytes];
};
