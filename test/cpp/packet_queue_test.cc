#include "engine/packet_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes numbered(uint32_t seq, uint32_t size) {
  Bytes b(size);
  for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seq * 31 + i * 7 + (i >> 8));
  return b;
}

bool take(PacketQueue& q, Bytes* out) {
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  if (!q.peek(&data, &bytes)) return false;
  out->assign(data, data + bytes);
  q.pop();
  return true;
}

struct WrapCase {
  uint32_t size;
  uint32_t batch;  // records in flight at once
};

class QueueWrapTest : public ::testing::TestWithParam<WrapCase> {};

// Pushes well over the ring's size through it, a batch at a time.
TEST_P(QueueWrapTest, RecordsSurviveWrapping) {
  const WrapCase c = GetParam();
  auto q = std::make_unique<PacketQueue>();
  // Past the end of the ring and on round it again.
  const uint64_t rounds = 5 * q->capacity() / 4 / ((c.size + 8) * c.batch) + 2;
  uint32_t pushed = 0;
  uint32_t popped = 0;
  uint64_t wrong = 0;
  std::vector<Bytes> batch(c.batch);
  for (uint64_t r = 0; r < rounds; ++r) {
    for (uint32_t i = 0; i < c.batch; ++i, ++pushed) {
      batch[i] = numbered(pushed, c.size);
      ASSERT_TRUE(q->push(batch[i].data(), c.size)) << pushed;
    }
    for (uint32_t i = 0; i < c.batch; ++i, ++popped) {
      const uint8_t* data = nullptr;
      uint32_t bytes = 0;
      ASSERT_TRUE(q->peek(&data, &bytes)) << popped;
      wrong += bytes != c.size || std::memcmp(data, batch[i].data(), c.size) != 0;
      q->pop();
    }
    ASSERT_TRUE(q->empty());
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(q->dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, QueueWrapTest,
                         ::testing::Values(WrapCase{1, 500}, WrapCase{13, 100}, WrapCase{4000, 50}, WrapCase{30001, 3},
                                           WrapCase{32768, 60}));

TEST(PacketQueue, BoundedAndDropsWhenFull) {
  auto q = std::make_unique<PacketQueue>();
  const Bytes b = numbered(0, PacketQueue::kMaxPacketBytes);
  uint64_t accepted = 0;
  while (q->push(b.data(), static_cast<uint32_t>(b.size()))) ++accepted;
  // Never more than the ring holds, and not far short of it.
  EXPECT_LE(accepted * b.size(), q->capacity());
  EXPECT_GT((accepted + 1) * (b.size() + 8), q->capacity());
  EXPECT_EQ(q->dropped(), 1u);
  EXPECT_FALSE(q->push(b.data(), static_cast<uint32_t>(b.size())));
  EXPECT_EQ(q->dropped(), 2u);

  // Room again once the reader takes one; the contents were not disturbed.
  Bytes got;
  ASSERT_TRUE(take(*q, &got));
  EXPECT_EQ(got, b);
  EXPECT_TRUE(q->push(b.data(), static_cast<uint32_t>(b.size())));
  uint64_t left = 0;
  while (take(*q, &got)) {
    EXPECT_EQ(got, b);
    ++left;
  }
  EXPECT_EQ(left, accepted);
}

// Sized for a format, the ring takes at least what heldMs() promises of
// that format's audio, staged as the engine stages it (polls cut into
// pieces of whole frames up to the packet limit), and at least two seconds
// unless the ceiling binds.
TEST(PacketQueue, HoldsTwoSecondsOfTheFormatsAudio) {
  const struct {
    unsigned rate;
    unsigned channels;
    unsigned packetMs;  // one poll's audio
    bool capped;
  } rows[] = {
      {8000, 1, 10, false},    {48000, 2, 10, false},  {48000, 2, 1, false},   {192000, 8, 10, false},
      {384000, 32, 10, false}, {384000, 32, 1, false}, {384000, 64, 10, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.channels) + " ch, " +
                 std::to_string(row.packetMs) + " ms packets");
    const uint32_t frameBytes = row.channels * 2;
    const uint64_t bytesPerSecond = uint64_t{row.rate} * frameBytes;
    PacketQueue q(PacketQueue::capacityFor(bytesPerSecond));
    EXPECT_GE(q.capacity(), PacketQueue::kMinCapacityBytes);
    EXPECT_LE(q.capacity(), PacketQueue::kMaxCapacityBytes);
    const uint64_t promisedMs = PacketQueue::heldMs(q.capacity(), bytesPerSecond);
    EXPECT_EQ(promisedMs < PacketQueue::kHeldSeconds * 1000, row.capped);
    EXPECT_EQ(q.capacity() == PacketQueue::kMaxCapacityBytes, row.capped);

    const uint64_t pollBytes = uint64_t{row.rate} * row.packetMs / 1000 * frameBytes;
    const uint32_t piece = PacketQueue::kMaxPacketBytes - PacketQueue::kMaxPacketBytes % frameBytes;
    uint64_t held = 0;
    for (bool room = true; room;) {
      for (uint64_t done = 0; room && done < pollBytes;) {
        const uint32_t n = static_cast<uint32_t>(pollBytes - done < piece ? pollBytes - done : piece);
        room = q.push(nullptr, n);
        if (room) held += n;
        done += n;
      }
    }
    EXPECT_GE(held * 1000 / bytesPerSecond, promisedMs);
    EXPECT_LE(held, q.capacity());
  }
}

TEST(PacketQueue, ResizedOnlyWhenEmptyKeepsWorking) {
  PacketQueue q;
  const Bytes a = numbered(5, 3000);
  Bytes got;
  // Positions from the earlier size carry over into the new one.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(q.push(a.data(), 3000));
    ASSERT_TRUE(take(q, &got));
  }
  const uint64_t bigger = PacketQueue::kMinCapacityBytes * 3 + 8;
  ASSERT_TRUE(q.resize(bigger));
  EXPECT_EQ(q.capacity(), bigger);
  uint64_t accepted = 0;
  while (q.push(a.data(), 3000)) ++accepted;
  // Nearly full: only the records' headers and one wrap are lost to it.
  EXPECT_GT(accepted * 3000, bigger * 98 / 100);
  for (uint64_t i = 0; i < accepted; ++i) {
    ASSERT_TRUE(take(q, &got));
    ASSERT_EQ(got, a);
  }
  EXPECT_FALSE(take(q, &got));
}

TEST(PacketQueue, RefusesOversizedPacket) {
  auto q = std::make_unique<PacketQueue>();
  const Bytes big(PacketQueue::kMaxPacketBytes + 1, 1);
  EXPECT_FALSE(q->push(big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_TRUE(q->empty());
  EXPECT_EQ(q->dropped(), 1u);
}

TEST(PacketQueue, EmptyAndSilentRecordsKeepTheirPlace) {
  auto q = std::make_unique<PacketQueue>();
  // Dirty the whole ring first, so that a silent record cannot pass by
  // landing on bytes that happen to be zero.
  const Bytes dirt(PacketQueue::kMaxPacketBytes, 0x5A);
  while (q->push(dirt.data(), static_cast<uint32_t>(dirt.size()))) {
  }
  Bytes got;
  while (take(*q, &got)) {
  }
  // One more wraps to the start, so what follows lands on dirty bytes.
  ASSERT_TRUE(q->push(dirt.data(), static_cast<uint32_t>(dirt.size())));
  ASSERT_TRUE(take(*q, &got));
  const Bytes a = numbered(1, 5);

  ASSERT_TRUE(q->push(nullptr, 0));
  ASSERT_TRUE(q->push(a.data(), 5));
  ASSERT_TRUE(q->push(nullptr, 0));
  ASSERT_TRUE(q->push(nullptr, 16));
  const std::vector<Bytes> expected = {{}, a, {}, Bytes(16, 0)};
  for (const Bytes& e : expected) {
    ASSERT_TRUE(take(*q, &got));
    EXPECT_EQ(got, e);
  }
  EXPECT_FALSE(take(*q, &got));
}

TEST(PacketQueue, PeekLeavesThePacket) {
  auto q = std::make_unique<PacketQueue>();
  const Bytes a = numbered(2, 9);
  ASSERT_TRUE(q->push(a.data(), 9));
  const uint8_t* first = nullptr;
  const uint8_t* second = nullptr;
  uint32_t n1 = 0, n2 = 0;
  ASSERT_TRUE(q->peek(&first, &n1));
  ASSERT_TRUE(q->peek(&second, &n2));
  EXPECT_EQ(first, second);
  EXPECT_EQ(n1, 9u);
  EXPECT_EQ(n2, 9u);
  q->pop();
  EXPECT_TRUE(q->empty());
}

TEST(PacketQueue, ClearEmptiesAndResetsTheDropCount) {
  auto q = std::make_unique<PacketQueue>();
  const Bytes b = numbered(3, PacketQueue::kMaxPacketBytes);
  while (q->push(b.data(), static_cast<uint32_t>(b.size()))) {
  }
  ASSERT_EQ(q->dropped(), 1u);
  q->clear();
  EXPECT_TRUE(q->empty());
  EXPECT_EQ(q->dropped(), 0u);
  Bytes got;
  EXPECT_FALSE(take(*q, &got));
  const Bytes c = numbered(4, 100);
  ASSERT_TRUE(q->push(c.data(), 100));
  ASSERT_TRUE(take(*q, &got));
  EXPECT_EQ(got, c);
}

// One producer, one consumer, sizes varying by sequence number so that
// records wrap at many different offsets.
TEST(PacketQueue, ConcurrentProducerConsumerKeepsSequence) {
  auto q = std::make_unique<PacketQueue>();
  std::atomic<bool> done{false};
  std::atomic<uint32_t> produced{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto sizeOf = [](uint32_t seq) { return (seq * 2654435761u >> 16) % 3000; };

  std::thread producer([&] {
    uint32_t seq = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const Bytes b = numbered(seq, sizeOf(seq));
      if (q->push(b.data(), static_cast<uint32_t>(b.size()))) ++seq;
      else std::this_thread::yield();
    }
    produced.store(seq);
    done.store(true);
  });

  uint32_t expected = 0;
  uint64_t failures = 0;
  Bytes got;
  for (;;) {
    const bool finished = done.load();
    while (take(*q, &got)) {
      if (got != numbered(expected, sizeOf(expected))) ++failures;
      ++expected;
    }
    if (finished) break;
  }
  producer.join();
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(expected, produced.load());
  EXPECT_GT(expected, 200u) << "too little traffic to mean anything";
}

}  // namespace
