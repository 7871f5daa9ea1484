// News of what plays, against the simulated backend. Windows' way: the
// watch registers with every endpoint's session manager and with every
// session, tells of a session created, one whose state changed or that
// went, an endpoint that came or went and a new default, and brings its
// registrations up to date each time. The other way (news for all) it
// enumerates and registers no session of its own. Stopped, or failing to
// start, it leaves no registration and no object behind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/session_watch.h"
#include "sessions.h"
#include "simulated.h"

namespace {

using sim::Call;

// The watch's calls, counted.
struct Heard {
  std::mutex mutex;
  std::condition_variable more;
  unsigned calls = 0;

  static void changed(void* self) {
    auto* heard = static_cast<Heard*>(self);
    std::lock_guard<std::mutex> guard(heard->mutex);
    ++heard->calls;
    heard->more.notify_all();
  }
  unsigned now() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  bool after(unsigned seen) {
    std::unique_lock<std::mutex> guard(mutex);
    return more.wait_for(guard, std::chrono::seconds(2), [&] { return calls > seen; });
  }
};

// Waits for the registrations the watch's thread makes after a call.
bool registered(unsigned managers, unsigned sessions) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const sim::SessionRecord r = sim::sessionRecord();
    if (r.managerClients == managers && r.sessionClients == sessions) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

sim::Session session(std::string id, AudioSessionState state = AudioSessionStateActive) {
  sim::Session s;
  s.instanceId = std::move(id);
  s.pid = 7;
  s.state = state;
  return s;
}

void expectNothingLeft() {
  const sim::SessionRecord r = sim::sessionRecord();
  EXPECT_EQ(r.managerClients, 0u);
  EXPECT_EQ(r.sessionClients, 0u);
  EXPECT_EQ(r.objects, 0);
  EXPECT_EQ(sim::notificationClients(), 0u);
  const sim::Record calls = sim::record();
  EXPECT_EQ(calls.deviceRefs, 0);
  EXPECT_EQ(calls.count(Call::CoInitialize), calls.count(Call::CoUninitialize));
}

sim::Script twoEndpoints() {
  sim::Script script;
  sim::Endpoint other;
  other.endpointId = "other";
  script.others.push_back(other);
  return script;
}

TEST(SessionWatch, WindowsWayEverySessionItsOwnClientKeptUpToDate) {
  sim::reset(twoEndpoints());
  sim::setSessions("sim-endpoint", {session("a", AudioSessionStateInactive), session("b")});
  sim::setSessions("third", {session("d")});
  Heard heard;
  SessionWatch watch(Heard::changed, &heard);
  ASSERT_EQ(watch.start(), S_OK);
  ASSERT_TRUE(registered(2, 2));
  struct Step {
    const char* what;
    std::function<void()> act;
    unsigned managers;
    unsigned sessions;
  } steps[] = {
      {"a session starts to play",
       [] {
         sim::setSessions("sim-endpoint", {session("a"), session("b")});
       },
       2, 2},
      {"a session is created",
       [] {
         sim::setSessions("sim-endpoint", {session("a"), session("b"), session("c")});
       },
       2, 3},
      {"a session goes",
       [] {
         sim::setSessions("sim-endpoint", {session("a"), session("c")});
       },
       2, 2},
      {"a session on the other endpoint", [] { sim::setSessions("other", {session("e")}); }, 2, 3},
      {"an endpoint comes, with a session",
       [] {
         sim::Endpoint third;
         third.endpointId = "third";
         sim::addEndpoint(third);
       },
       3, 4},
      {"an endpoint goes, with its session", [] { sim::removeEndpoint("other"); }, 2, 3},
      {"a new default", [] { sim::announceDefault("third"); }, 2, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const unsigned before = heard.now();
    step.act();
    EXPECT_TRUE(heard.after(before));
    EXPECT_TRUE(registered(step.managers, step.sessions));
  }
  // A session that stays as it was tells nothing.
  const unsigned quiet = heard.now();
  sim::setSessions("sim-endpoint", {session("a"), session("c")});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(heard.now(), quiet);
  watch.stop();
  expectNothingLeft();
}

TEST(SessionWatch, NewsForAllNeedNoSessionsOwnClients) {
  sim::reset(twoEndpoints());
  sim::setSessionNewsForAll(true);
  sim::setSessions("sim-endpoint", {session("a")});
  Heard heard;
  SessionWatch watch(Heard::changed, &heard);
  ASSERT_EQ(watch.start(), S_OK);
  ASSERT_TRUE(registered(2, 0));
  for (const char* endpoint : {"sim-endpoint", "other"}) {
    SCOPED_TRACE(endpoint);
    const unsigned before = heard.now();
    sim::setSessions(endpoint, {session("b")});
    EXPECT_TRUE(heard.after(before));
  }
  EXPECT_TRUE(registered(2, 0));
  // A change costs the backend one listing of the endpoints, no session's.
  EXPECT_EQ(sim::sessionRecord().enumerations, 0u);
  watch.stop();
  expectNothingLeft();
}

TEST(SessionWatch, AStartThatFailsLeavesNothing) {
  sim::Script script;
  script.failures = {{Call::CoCreateInstance, 1, REGDB_E_CLASSNOTREG}};
  sim::reset(script);
  Heard heard;
  SessionWatch watch(Heard::changed, &heard);
  EXPECT_EQ(watch.start(), REGDB_E_CLASSNOTREG);
  expectNothingLeft();
  EXPECT_EQ(heard.now(), 0u);
}

}  // namespace
