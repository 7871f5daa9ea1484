// Bounded single-producer single-consumer queue of whole packets between the
// capture thread and the script thread. Records are stored contiguously in a
// byte ring, so a push never allocates and a reader always gets one packet's
// bytes, length and position together. A record may be built in place (the
// capture thread writes a poll's packets straight into it) and becomes
// visible only when committed. The ring is sized once per run, for the run's
// format, before its first packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// What travels with a record's bytes.
struct PacketMeta {
  // The first frame's place in the run's stream, lost frames included.
  uint64_t position = 0;
  // When the first frame was captured, in 100 ns units of the monotonic
  // clock; 0 when unknown.
  uint64_t time = 0;
};

class PacketQueue {
 public:
  static constexpr uint32_t kMaxPacketBytes = 32768;
  // A run's ring holds at least this much of its audio...
  static constexpr uint64_t kHeldSeconds = 2;
  // ...and never less than 2 MiB (over 10 s of 48 kHz stereo), so that small
  // formats keep their slack; at most 64 MiB (2.7 s of 32 channels at
  // 384 kHz), beyond which a stalled script costs memory, not packets.
  static constexpr uint64_t kMinCapacityBytes = 2u << 20;
  static constexpr uint64_t kMaxCapacityBytes = 64u << 20;

  using Meta = PacketMeta;

  explicit PacketQueue(uint64_t capacityBytes = kMinCapacityBytes) { resize(capacityBytes); }
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Ring size for audio of `bytesPerSecond`, within the bounds above.
  static uint64_t capacityFor(uint64_t bytesPerSecond) {
    const uint64_t wanted = roundUp(kHeldSeconds * ringBytesPerSecond(bytesPerSecond) + kWrapBytes);
    return wanted < kMinCapacityBytes ? kMinCapacityBytes : wanted > kMaxCapacityBytes ? kMaxCapacityBytes : wanted;
  }

  // Milliseconds of audio of `bytesPerSecond` that a ring of `capacityBytes`
  // surely holds, in packets of a millisecond or more.
  static uint64_t heldMs(uint64_t capacityBytes, uint64_t bytesPerSecond) {
    if (capacityBytes <= kWrapBytes) return 0;
    return (capacityBytes - kWrapBytes) * 1000 / ringBytesPerSecond(bytesPerSecond);
  }

  // Only while the queue is empty and its reader reads no packet it peeked
  // before: a reader reads the ring's size only once it sees a packet, which
  // comes after. Allocates only when the size changes; without the memory it
  // keeps the ring it has and returns false.
  bool resize(uint64_t capacityBytes) {
    capacityBytes = roundUp(capacityBytes);
    if (ring_ && capacityBytes == capacity_) return true;
    // malloc, not new: a failure must not throw on the capture thread, and
    // the Windows build links no C++ runtime of its own.
    Ring ring(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacityBytes))));
    if (!ring) return false;
    ring_ = std::move(ring);
    capacity_ = capacityBytes;
    return true;
  }

  uint64_t capacity() const { return capacity_; }

  // Producer: opens a record of up to kMaxPacketBytes and gives where its
  // bytes go, or null, with the record counted as dropped, when the ring has
  // no room for a record that large. Nothing is visible until commit().
  uint8_t* begin(const Meta& meta) { return reserve(kMaxPacketBytes, meta); }

  // Producer: publishes the open record with its first `bytes` written; a
  // record of 0 bytes is published too.
  void commit(uint32_t bytes) {
    writeHeader(open_ % capacity_, Header{bytes, openMeta_.position, openMeta_.time});
    head_.store(open_ + kHeaderBytes + roundUp(bytes), std::memory_order_release);
  }

  // Producer: a whole record at once. A null `data` stages `bytes` zero
  // bytes. Returns false, and counts the packet as dropped, when the ring has
  // no room for it.
  bool push(const uint8_t* data, uint32_t bytes, const Meta& meta = Meta()) {
    if (bytes > kMaxPacketBytes) return drop();
    uint8_t* payload = reserve(bytes, meta);
    if (!payload) return false;
    if (data) std::memcpy(payload, data, bytes);
    else std::memset(payload, 0, bytes);
    commit(bytes);
    return true;
  }

  // Consumer: the oldest packet, left in place until pop().
  bool peek(const uint8_t** data, uint32_t* bytes, Meta* meta = nullptr) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(std::memory_order_acquire);
    if (tail == head) return false;
    if (readLength(tail % capacity_) == kWrapMarker) {
      tail += capacity_ - tail % capacity_;
      tail_.store(tail, std::memory_order_release);
      if (tail == head) return false;
    }
    const Header header = readHeader(tail % capacity_);
    *data = ring_.get() + tail % capacity_ + kHeaderBytes;
    *bytes = header.bytes;
    if (meta) *meta = Meta{header.position, header.time};
    return true;
  }

  // Consumer: walks the packets from the oldest on without taking them;
  // `cursor` starts at reader() and moves past each packet given.
  uint64_t reader() const { return tail_.load(std::memory_order_relaxed); }
  bool next(uint64_t* cursor, const uint8_t** data, uint32_t* bytes, Meta* meta) {
    const uint64_t head = head_.load(std::memory_order_acquire);
    uint64_t at = *cursor;
    if (at == head) return false;
    if (readLength(at % capacity_) == kWrapMarker) {
      at += capacity_ - at % capacity_;
      if (at == head) return false;
    }
    const Header header = readHeader(at % capacity_);
    *data = ring_.get() + at % capacity_ + kHeaderBytes;
    *bytes = header.bytes;
    *meta = Meta{header.position, header.time};
    *cursor = at + kHeaderBytes + roundUp(header.bytes);
    return true;
  }
  // Consumer: drops every packet before `cursor`.
  void popTo(uint64_t cursor) { tail_.store(cursor, std::memory_order_release); }

  // Consumer: drops the packet that peek() returned.
  void pop() {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint32_t length = readLength(tail % capacity_);
    tail_.store(tail + kHeaderBytes + roundUp(length), std::memory_order_release);
  }

  bool empty() const { return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire); }

  // Only while no producer runs.
  void clear() {
    tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release);
    dropped_.store(0, std::memory_order_relaxed);
  }

  // Records that found no room, since the last clear().
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Header {
    uint32_t bytes;
    uint64_t position;
    uint64_t time;
  };
  static constexpr uint64_t kHeaderBytes = 24;
  static constexpr uint32_t kWrapMarker = 0xFFFFFFFFu;
  // The end of the ring that a wrap may skip.
  static constexpr uint64_t kWrapBytes = kHeaderBytes + kMaxPacketBytes;

  // Ring bytes that a second of audio takes: the audio, and a header with
  // padding for each of up to 1000 records.
  static constexpr uint64_t ringBytesPerSecond(uint64_t bytesPerSecond) {
    return bytesPerSecond + 1000 * (kHeaderBytes + 8);
  }
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  using Ring = std::unique_ptr<uint8_t, Free>;

  static constexpr uint64_t roundUp(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
  uint8_t* reserve(uint32_t bytes, const Meta& meta) {
    const uint64_t need = kHeaderBytes + roundUp(bytes);
    uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const uint64_t untilEnd = capacity_ - head % capacity_;
    const uint64_t skip = untilEnd < need ? untilEnd : 0;
    if (head + skip + need - tail > capacity_) {
      drop();
      return nullptr;
    }
    if (skip) {
      // Only the length: the end of the ring may be shorter than a header.
      std::memcpy(ring_.get() + head % capacity_, &kWrapMarker, 4);
      head += skip;
    }
    open_ = head;
    openMeta_ = meta;
    return ring_.get() + head % capacity_ + kHeaderBytes;
  }
  bool drop() {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  void writeHeader(uint64_t at, const Header& h) {
    uint8_t* p = ring_.get() + at;
    std::memcpy(p, &h.bytes, 4);
    std::memcpy(p + 8, &h.position, 8);
    std::memcpy(p + 16, &h.time, 8);
  }
  uint32_t readLength(uint64_t at) const {
    uint32_t length;
    std::memcpy(&length, ring_.get() + at, 4);
    return length;
  }
  Header readHeader(uint64_t at) const {
    const uint8_t* p = ring_.get() + at;
    Header h;
    std::memcpy(&h.bytes, p, 4);
    std::memcpy(&h.position, p + 8, 8);
    std::memcpy(&h.time, p + 16, 8);
    return h;
  }

  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> dropped_{0};
  // The producer's open record.
  uint64_t open_ = 0;
  Meta openMeta_;
  // Written by resize() only, before the packets that a reader then sees.
  Ring ring_;
  uint64_t capacity_ = 0;
};
