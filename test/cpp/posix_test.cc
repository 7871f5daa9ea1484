// Events, waits and threads of the POSIX layer, with the semantics the engine
// and the module's pump rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast truncates to whole milliseconds, so a result of 25 means at least 25 ms have passed and
// lower bounds tested against it are strict.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Owns one event handle for the length of a scope. The defaults give an auto-reset event that
// starts unset, and a copy would close the same handle twice.
struct Event {
  explicit Event(bool manual = false, bool initial = false) : h(CreateEventA(nullptr, manual, initial, nullptr)) {}
  ~Event() { CloseHandle(h); }
  HANDLE h;
};

TEST(PosixEvent, OneSetReleasesOneWaiter) {
  Event e;
  std::atomic<int> released{0};
  std::atomic<int> timedOut{0};
  // The loser's wait has to run out for the test to finish, so the 400 ms limit must stay well
  // above the 50 ms pause before the set.
  auto waiter = [&] {
    const DWORD r = WaitForSingleObject(e.h, 400);
    if (r == WAIT_OBJECT_0) ++released;
    if (r == WAIT_TIMEOUT) ++timedOut;
  };
  std::thread a(waiter), b(waiter);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(SetEvent(e.h));
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(timedOut.load(), 1);
}

// The length of `waits` also decides how many waits are made, so a trailing WAIT_TIMEOUT is what
// shows that nothing was left to consume.
struct SignalCase {
  const char* name;
  bool manual;
  bool initial;
  int sets;
  std::vector<DWORD> waits;  // results of successive zero-timeout waits
};

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, WaitsSeeTheState) {
  const SignalCase& c = GetParam();
  Event e(c.manual, c.initial);
  // Sets on an auto-reset event do not add up: after three of them the first wait takes the signal
  // and the second times out.
  for (int i = 0; i < c.sets; ++i) ASSERT_TRUE(SetEvent(e.h));
  std::vector<DWORD> results;
  for (size_t i = 0; i < c.waits.size(); ++i) results.push_back(WaitForSingleObject(e.h, 0));
  EXPECT_EQ(results, c.waits);
}

INSTANTIATE_TEST_SUITE_P(
    Events, SignalTest,
    ::testing::Values(SignalCase{"AutoSetsMerge", false, false, 3, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
                      SignalCase{"AutoUnset", false, false, 0, {WAIT_TIMEOUT}},
                      SignalCase{"AutoInitiallySet", false, true, 0, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
                      SignalCase{"ManualStaysSet", true, false, 1, {WAIT_OBJECT_0, WAIT_OBJECT_0}}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// Refusal here means a false return, not a crash.
TEST(PosixEvent, NullHandlesAreRefused) {
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(CloseHandle(nullptr));
}

struct MultiCase {
  const char* name;
  std::vector<int> set;  // which of three events to set first
  std::vector<DWORD> results;
};

class MultiWaitTest : public ::testing::TestWithParam<MultiCase> {};

// Each successful wait resets only the event it reports. With events 2 and 1 set, in that order,
// the waits give index 1, then 2, then a timeout, so position in the array decides and not the
// order of setting.
TEST_P(MultiWaitTest, GivesTheFirstSignalledIndex) {
  Event e[3];
  const HANDLE handles[3] = {e[0].h, e[1].h, e[2].h};
  for (int i : GetParam().set) SetEvent(handles[i]);
  std::vector<DWORD> results;
  for (size_t i = 0; i < GetParam().results.size(); ++i)
    results.push_back(WaitForMultipleObjects(3, handles, FALSE, 0));
  EXPECT_EQ(results, GetParam().results);
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, MultiWaitTest,
    ::testing::Values(MultiCase{"None", {}, {WAIT_TIMEOUT}}, MultiCase{"Last", {2}, {WAIT_OBJECT_0 + 2, WAIT_TIMEOUT}},
                      MultiCase{"LowestFirst", {2, 1}, {WAIT_OBJECT_0 + 1, WAIT_OBJECT_0 + 2, WAIT_TIMEOUT}},
                      MultiCase{"All", {0, 1, 2}, {WAIT_OBJECT_0, WAIT_OBJECT_0 + 1, WAIT_OBJECT_0 + 2, WAIT_TIMEOUT}}),
    [](const ::testing::TestParamInfo<MultiCase>& info) { return std::string(info.param.name); });

TEST(PosixWait, BadArgumentsFail) {
  // Starts set, so that a refused call which had still taken the signal would be caught by the
  // last wait.
  Event e(false, true);
  const HANDLE withNull[2] = {e.h, nullptr};
  EXPECT_EQ(WaitForMultipleObjects(2, withNull, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(0, withNull, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
  // The one handle passed is valid and set; asking to wait for all is what makes this call fail.
  EXPECT_EQ(WaitForMultipleObjects(1, withNull, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  // None of those consumed the set.
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
}

class TimeoutTest : public ::testing::TestWithParam<DWORD> {};

TEST_P(TimeoutTest, TimesOutAfterTheDelay) {
  Event e;
  const auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(e.h, GetParam()), WAIT_TIMEOUT);
  const long long took = msSince(start);
  EXPECT_GE(took, static_cast<long long>(GetParam()));
  // The 500 ms of slack allows for a late wake-up on a busy machine; only the lower bound is
  // exact.
  EXPECT_LT(took, GetParam() + 500);
}

// 0 must return without blocking, and 1100 takes the delay past a whole second.
INSTANTIATE_TEST_SUITE_P(Delays, TimeoutTest, ::testing::Values(0u, 1u, 30u, 1100u));

TEST(PosixWait, SetFromAnotherThreadWakesAnInfiniteWait) {
  Event e;
  std::thread setter([&] {
    // Makes it likely that the main thread is already blocked. If it is not, the event stays set
    // until the wait takes it, so the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(e.h);
  });
  EXPECT_EQ(WaitForSingleObject(e.h, INFINITE), WAIT_OBJECT_0);
  setter.join();
}

TEST(PosixSleep, PausesAtLeastAsLongAsAsked) {
  const auto start = Clock::now();
  Sleep(25);
  EXPECT_GE(msSince(start), 25);
}

struct Gate {
  Event go;
  Event done;
  std::atomic<int> ran{0};
};

// `ran` is stored before `done` is set, so a thread released by `done` is sure to read 1.
unsigned __stdcall gated(void* raw) {
  auto* gate = static_cast<Gate*>(raw);
  WaitForSingleObject(gate->go.h, INFINITE);
  gate->ran.store(1);
  SetEvent(gate->done.h);
  return 0;
}

TEST(PosixThread, HandleSignalledOnceTheRoutineReturns) {
  Gate gate;
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, gated, &gate, 0, nullptr));
  ASSERT_NE(thread, nullptr);
  // The routine is still blocked on `go`, so its handle must not be signalled yet.
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  // As the module waits at start: the data event or the thread, whichever first.
  const HANDLE both[2] = {gate.done.h, thread};
  SetEvent(gate.go.h);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(gate.ran.load(), 1);
  // A thread's handle stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  // Both handles are signalled by now and the lower index wins. That wait resets `done`, which
  // leaves the thread's handle, still signalled, to answer the next one at index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);  // done was set first
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  // A thread's handle is not an event, so setting it is refused.
  EXPECT_FALSE(SetEvent(thread));
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(PosixThread, CloseBeforeTheThreadEndsIsSafe) {
  Gate gate;
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, gated, &gate, 0, nullptr));
  ASSERT_NE(thread, nullptr);
  // The routine cannot have returned yet, as `go` is unset, so the handle is closed under a
  // running thread.
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(gate.go.h);
  ASSERT_EQ(WaitForSingleObject(gate.done.h, 5000), WAIT_OBJECT_0);
  // Give the thread time to drop its own reference after the routine.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gate.ran.load(), 1);
}

unsigned __stdcall pingPong(void* raw) {
  auto* e = static_cast<HANDLE*>(raw);
  for (int i = 0; i < 2000; ++i) {
    if (WaitForSingleObject(e[0], 5000) != WAIT_OBJECT_0) return 1;
    SetEvent(e[1]);
  }
  return 0;
}

// Each side sets its event only after the other has answered, so no two sets can merge. A single
// lost one leaves both sides waiting until the 5 s limit, and the count falls short of 2000.
TEST(PosixThread, PingPongLosesNoSet) {
  Event ping, pong;
  HANDLE pair[2] = {ping.h, pong.h};
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, pingPong, pair, 0, nullptr));
  ASSERT_NE(thread, nullptr);
  int answered = 0;
  for (int i = 0; i < 2000; ++i) {
    SetEvent(ping.h);
    if (WaitForSingleObject(pong.h, 5000) != WAIT_OBJECT_0) break;
    ++answered;
  }
  EXPECT_EQ(answered, 2000);
  // The thread uses `pair` and both events, which live on this stack, so it has to end before they
  // go out of scope.
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

}  // namespace
