// The capture control driven without Node. A fake host plays libuv: each
// turn's work runs on a pool thread of its own and its after-work comes back
// to the test thread, which plays the script thread. The simulated backend
// stands below the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "class/capture_control.h"
#include "engine/capture_run.h"
#include "simulated.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::Call;

const char kEndLine[] = "cbAfter is not running. \n";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class FakeHost final : public PumpHost {
 public:
  explicit FakeHost(ClassCapture& capture) : capture_(capture), pool_([this] { poolLoop(); }) {}
  ~FakeHost() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    pool_.join();
  }

  void queueTurn() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_) ++doubleQueued;
    queued_ = true;
    workPending_ = true;
    changed_.notify_all();
  }
  void pumpEnded() override { ++pumpEnds; }
  void deliver(const uint8_t* data, uint32_t bytes, uint32_t) override {
    packets.emplace_back(data, data + bytes);
    ++deliveredThisTurn_;
    if (onDeliver) onDeliver(packets.size());
  }
  void watchSignals(bool on) override { watching = on; }

  // Plays the script thread until `done` holds: runs the after-work of each
  // turn whose work is over. False when `done` never came.
  bool runUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [&] { return workDone_; })) return false;
      workDone_ = false;
      queued_ = false;
      lock.unlock();
      deliveredThisTurn_ = 0;
      control::pumpAfter(capture_);
      maxPerTurn = std::max(maxPerTurn, deliveredThisTurn_);
    }
    return true;
  }

  std::vector<std::vector<uint8_t>> packets;
  std::function<void(size_t)> onDeliver;
  // A busy pool: each turn's work begins this much later.
  std::atomic<int> poolDelayMs{0};
  bool watching = false;
  int pumpEnds = 0;
  int doubleQueued = 0;
  size_t maxPerTurn = 0;

 private:
  void poolLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || workPending_; });
      if (quit_) return;
      workPending_ = false;
      lock.unlock();
      sleepMs(poolDelayMs.load());
      control::pumpWork(capture_);
      lock.lock();
      workDone_ = true;
      changed_.notify_all();
    }
  }

  ClassCapture& capture_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
  bool queued_ = false;
  bool workPending_ = false;
  bool workDone_ = false;
  size_t deliveredThisTurn_ = 0;
  std::thread pool_;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_.mixFormat = sim::waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32, 8);
    script_.bufferFrames = 960;  // a 10 ms poll
    for (int i = 0; i < 50; ++i) script_.polls.push_back({packet(480)});
  }

  void TearDown() override {
    control::stop(capture_, host_);
    EXPECT_TRUE(host_.runUntil([this] { return !control::pumpAlive(capture_); })) << "the pump never ended";
    log_ += testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(kEndLine), static_cast<size_t>(host_.pumpEnds + otherPumpEnds_ - pumpEndsOnTheirOwn_))
        << "every pump ended by a stop ends with its line, once";
    EXPECT_EQ(host_.doubleQueued, 0) << "two pump turns were queued at once";
    if (capture_.pDevice) capture_.pDevice->Release();
    capture_.pDevice = nullptr;
    if (capture_.hDataReady) CloseHandle(capture_.hDataReady);
    capture_.hDataReady = nullptr;
    sim::reset(sim::Script{});
  }

  static sim::Packet packet(UINT32 frames) {
    sim::Packet p;
    p.frames = frames;
    return p;
  }

  void begin() {
    sim::reset(script_);
    testing::internal::CaptureStdout();
    control::construct(capture_);
  }

  // Starts a run and checks that start() returned only once the new thread
  // had started its stream and polled, or else that the run failed. True
  // when it is on.
  bool startChecked() {
    sim::clearRecord();
    control::start(capture_, host_);
    const sim::Record r = sim::record();
    if (!host_.watching) {
      EXPECT_EQ(r.count(Call::Start), 0u) << "a failed start had a running stream";
      return false;
    }
    // An earlier thread may still have been polling: only what follows the
    // new stream's start counts.
    const auto started =
        std::find_if(r.trace.rbegin(), r.trace.rend(), [](const sim::TraceEntry& e) { return e.call == Call::Start; });
    EXPECT_TRUE(started != r.trace.rend()) << "start() returned before the new thread had started its stream";
    EXPECT_TRUE(std::any_of(r.trace.rbegin(), started, [](const sim::TraceEntry& e) {
      return e.call == Call::SizeAtTop;
    })) << "start() returned before the new thread's first poll";
    return true;
  }

  bool moreDeliveries(size_t more) {
    const size_t target = host_.packets.size() + more;
    return host_.runUntil([&] { return host_.packets.size() >= target; });
  }

  size_t count(const std::string& line) const {
    size_t n = 0;
    for (size_t at = log_.find(line); at != std::string::npos; at = log_.find(line, at + 1)) ++n;
    return n;
  }

  // After whatever a case did: a stop, a construction and a start work.
  void expectUsableAgain() {
    control::stop(capture_, host_);
    control::construct(capture_);
    ASSERT_TRUE(startChecked());
    EXPECT_TRUE(moreDeliveries(5)) << "a fresh run delivered nothing";
  }

  sim::Script script_;
  ClassCapture capture_;
  FakeHost host_{capture_};
  std::string log_;
  int pumpEndsOnTheirOwn_ = 0;
  // Pumps of a second capture, which print the same line.
  int otherPumpEnds_ = 0;
};

// The windows where an earlier run's signals could be taken for the new
// run's are widened: the earlier thread's teardown is slow, so that its last
// set of the data-ready event comes apart from its last poll's, and after a
// full wind-down the pool is slow, so that the pump's last turn finds the
// thread ended and does not wait for that set.
struct RestartCase {
  const char* name;
  int busyMs;                   // the script thread is busy after the stop
  bool fullWindDown;            // the earlier pump has ended before the start
  bool noEndpoint;              // a construction in between found no endpoint
  int constructionsAfterStart;  // made right after the start returns
  unsigned activateDelayMs;     // a slow set-up of the new thread
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartTest : public ControlTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, EveryStartWaitsForItsOwnThreadOrFails) {
  const RestartCase& c = GetParam();
  script_.activateDelayMs = c.activateDelayMs;
  script_.stopDelayMs = 5;
  begin();
  ASSERT_TRUE(startChecked());
  ASSERT_TRUE(moreDeliveries(3));
  control::stop(capture_, host_);
  sleepMs(c.busyMs);
  if (c.fullWindDown) {
    host_.poolDelayMs = 30;
    ASSERT_TRUE(host_.runUntil([this] { return !control::pumpAlive(capture_); }));
    host_.poolDelayMs = 0;
    sleepMs(30);
  }
  if (c.noEndpoint) {
    sim::setEndpoint(false);
    control::construct(capture_);
    EXPECT_FALSE(startChecked());
    // The earlier pump must still see its thread's end and finish.
    EXPECT_TRUE(host_.runUntil([this] { return !control::pumpAlive(capture_); })) << "the earlier pump hangs";
    sim::setEndpoint(true);
  } else {
    ASSERT_TRUE(startChecked());
    for (int i = 0; i < c.constructionsAfterStart; ++i) control::construct(capture_);
    EXPECT_TRUE(moreDeliveries(5)) << "the run stalled";
  }
  expectUsableAgain();
}

const RestartCase kRestarts[] = {
    {"Immediately", 0, false, false, 0, 0},
    {"AfterFiveMillisecondsBusy", 5, false, false, 0, 0},
    {"AfterFiftyMillisecondsBusy", 50, false, false, 0, 0},
    {"AfterAFullWindDown", 0, true, false, 0, 0},
    {"AfterAConstructionWithoutEndpoint", 0, false, true, 0, 0},
    {"AfterBusyWithoutEndpoint", 20, false, true, 0, 0},
    {"WithConstructionsRightAfter", 20, false, false, 2, 30},
    {"WithConstructionsAfterAFullWindDown", 0, true, false, 2, 30},
};

INSTANTIATE_TEST_SUITE_P(Restarts, RestartTest, ::testing::ValuesIn(kRestarts),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ControlTest, ARunThatEndsOnItsOwnFailsUntilAStop) {
  // The fourth poll finds the stream gone.
  script_.failures = {{Call::SizeAtTop, 4, AUDCLNT_E_DEVICE_INVALIDATED}};
  begin();
  ASSERT_TRUE(startChecked());
  ASSERT_TRUE(host_.runUntil([&] { return host_.pumpEnds == 1; })) << "the pump did not see the end";
  pumpEndsOnTheirOwn_ = 1;
  EXPECT_FALSE(host_.watching);
  size_t nonEmpty = 0;
  for (const auto& p : host_.packets) nonEmpty += !p.empty();
  EXPECT_EQ(nonEmpty, 3u) << "every packet staged before the end is delivered";
  // Failed: a start does nothing until a stop.
  sim::clearRecord();
  control::start(capture_, host_);
  EXPECT_EQ(sim::record().count(Call::Activate), 0u);
  expectUsableAgain();
}

TEST_F(ControlTest, AFloodIsDeliveredWholeInBoundedTurns) {
  // Polls back to back, each staging a packet, faster than any script.
  script_.bufferFrames = 95;
  script_.polls.assign(600, {packet(10)});
  begin();
  ASSERT_TRUE(startChecked());
  sleepMs(50);  // the whole flood is staged before the next turn
  ASSERT_TRUE(host_.runUntil([&] { return host_.packets.size() >= 600; }));
  EXPECT_EQ(host_.maxPerTurn, static_cast<size_t>(control::kPacketsPerTurn));
  std::vector<uint8_t> received;
  for (const auto& p : host_.packets) received.insert(received.end(), p.begin(), p.end());
  std::vector<uint8_t> handedOut;
  const sim::Record r = sim::record();
  for (const sim::Handout& h : r.handouts) handedOut.insert(handedOut.end(), h.bytes.begin(), h.bytes.end());
  received.resize(std::min(received.size(), handedOut.size()));
  EXPECT_EQ(received, handedOut) << "packets lost, repeated or reordered";
}

// Two captures side by side, each with its own thread, queue and pump:
// starts, stops and constructions of one never reach the other.
TEST_F(ControlTest, TwoCapturesRunSideBySide) {
  script_.polls.assign(400, {packet(480)});
  begin();
  ClassCapture other;
  FakeHost otherHost{other};
  control::construct(other);
  auto otherDelivers = [&](size_t more) {
    const size_t target = otherHost.packets.size() + more;
    return otherHost.runUntil([&] { return otherHost.packets.size() >= target; });
  };

  ASSERT_TRUE(startChecked());
  control::start(other, otherHost);
  ASSERT_TRUE(otherHost.watching);
  EXPECT_TRUE(moreDeliveries(3));
  EXPECT_TRUE(otherDelivers(3));

  control::stop(capture_, host_);
  // A construction of the other, mid-run: its run keeps its own event.
  control::construct(other);
  EXPECT_TRUE(otherDelivers(5)) << "the other stalled when the first stopped";
  EXPECT_TRUE(host_.runUntil([this] { return !control::pumpAlive(capture_); }));
  ASSERT_TRUE(startChecked());
  control::stop(other, otherHost);
  EXPECT_TRUE(moreDeliveries(5)) << "a restart stalled beside a stopping capture";
  EXPECT_TRUE(otherHost.runUntil([&] { return !control::pumpAlive(other); }));
  control::start(other, otherHost);
  EXPECT_TRUE(otherDelivers(5));
  EXPECT_TRUE(moreDeliveries(5));

  control::stop(other, otherHost);
  EXPECT_TRUE(otherHost.runUntil([&] { return !control::pumpAlive(other); }));
  otherPumpEnds_ = otherHost.pumpEnds;
  EXPECT_EQ(otherHost.doubleQueued, 0);
  // Each capture got its own stream, whole: 480-frame packets of its own.
  for (const auto* packets : {&host_.packets, &otherHost.packets})
    for (const auto& p : *packets) EXPECT_EQ(p.size() % 1920, 0u);
  if (other.pDevice) other.pDevice->Release();
  if (other.hDataReady) CloseHandle(other.hDataReady);
}

struct InsideCase {
  const char* name;
  bool endpointGone;  // the start inside fails
};
void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

class StartInsideTest : public ControlTest, public ::testing::WithParamInterface<InsideCase> {};

TEST_P(StartInsideTest, AStartFromInsideADeliveryKeepsOnePump) {
  begin();
  bool restarted = false;
  bool onAfterRestart = false;
  host_.onDeliver = [&](size_t n) {
    if (n != 5 || restarted) return;
    restarted = true;
    control::stop(capture_, host_);
    if (GetParam().endpointGone) {
      sim::setEndpoint(false);
      control::construct(capture_);
    }
    control::start(capture_, host_);
    onAfterRestart = host_.watching;
  };
  ASSERT_TRUE(startChecked());
  ASSERT_TRUE(host_.runUntil([&] { return restarted; }));
  EXPECT_EQ(onAfterRestart, !GetParam().endpointGone);
  if (GetParam().endpointGone) {
    EXPECT_TRUE(host_.runUntil([this] { return !control::pumpAlive(capture_); })) << "the pump hangs";
    sim::setEndpoint(true);
  } else {
    EXPECT_TRUE(moreDeliveries(10)) << "the new run delivers nothing";
    EXPECT_EQ(host_.pumpEnds, 0) << "the new run needs the pump it took over";
  }
  expectUsableAgain();
}

INSTANTIATE_TEST_SUITE_P(Inside, StartInsideTest,
                         ::testing::Values(InsideCase{"Succeeds", false}, InsideCase{"Fails", true}),
                         [](const ::testing::TestParamInfo<InsideCase>& info) { return std::string(info.param.name); });

}  // namespace
