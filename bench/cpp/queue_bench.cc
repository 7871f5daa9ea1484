// Cost of staging and handing over one packet through PacketQueue, for the
// packet sizes the capture thread produces: 0 (an empty poll), 1920 (10 ms of
// 48 kHz stereo), 7680 (10 ms of 48 kHz 8 channels or 20 ms of 96 kHz
// stereo) and 32768 (the largest piece the engine stages).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/packet_queue.h"

namespace {

// The pump copies each packet into a fresh Buffer; the consumer here does the
// same copy so that the figure is the hand-over as the module pays it.
void consumeOne(PacketQueue& queue, std::vector<uint8_t>& out) {
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  while (!queue.peek(&data, &bytes)) std::this_thread::yield();
  std::memcpy(out.data(), data, bytes);
  benchmark::DoNotOptimize(out.data());
  queue.pop();
}

void BM_PushPeekPop(benchmark::State& state) {
  const uint32_t bytes = static_cast<uint32_t>(state.range(0));
  auto queue = std::make_unique<PacketQueue>();
  std::vector<uint8_t> in(bytes ? bytes : 1, 0x5a), out(bytes ? bytes : 1);
  for (auto _ : state) {
    queue->push(in.data(), bytes);
    consumeOne(*queue, out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Silence is staged from a null pointer (memset instead of memcpy).
void BM_PushSilencePeekPop(benchmark::State& state) {
  const uint32_t bytes = static_cast<uint32_t>(state.range(0));
  auto queue = std::make_unique<PacketQueue>();
  std::vector<uint8_t> out(bytes ? bytes : 1);
  for (auto _ : state) {
    queue->push(nullptr, bytes);
    consumeOne(*queue, out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Producer on one thread, consumer on another, as in the module. The
// producer waits while the ring is full rather than dropping, so that every
// packet crosses; the figure is the sustained hand-over rate.
void BM_ProducerConsumer(benchmark::State& state) {
  const uint32_t bytes = static_cast<uint32_t>(state.range(0));
  auto queue = std::make_unique<PacketQueue>();
  std::vector<uint8_t> in(bytes ? bytes : 1, 0x5a), out(bytes ? bytes : 1);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pushed{0};
  std::thread producer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (queue->push(in.data(), bytes)) pushed.fetch_add(1, std::memory_order_relaxed);
      else std::this_thread::yield();
    }
  });
  uint64_t consumed = 0;
  for (auto _ : state) {
    consumeOne(*queue, out);
    ++consumed;
  }
  stop.store(true);
  producer.join();
  state.SetItemsProcessed(static_cast<int64_t>(consumed));
  state.SetBytesProcessed(static_cast<int64_t>(consumed) * bytes);
}

}  // namespace

BENCHMARK(BM_PushPeekPop)->Arg(0)->Arg(1920)->Arg(7680)->Arg(32768);
BENCHMARK(BM_PushSilencePeekPop)->Arg(0)->Arg(1920)->Arg(7680)->Arg(32768);
BENCHMARK(BM_ProducerConsumer)->Arg(0)->Arg(1920)->Arg(7680)->Arg(32768)->UseRealTime();

BENCHMARK_MAIN();
