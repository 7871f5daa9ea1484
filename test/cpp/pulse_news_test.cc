// News of the default endpoint from the real backend.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/pulse/subscription.h"
#include "pulse_support.h"

namespace {

using namespace pulse_test;

// News of the default endpoint through the enumerator: a client hears the
// default once the backend has reached the server, each change of it, and
// again once a server that went away is back; nothing after unregistering,
// which returns at once even while the server hangs.
class NewsClient final : public IMMNotificationClient {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    if (flow != eRender || role != eConsole) return S_OK;
    std::lock_guard<std::mutex> guard(mutex_);
    ids_.push_back(utf8Of(id));
    changed_.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

  // True once `id` is the latest default heard.
  bool hears(const std::string& id, int ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return !ids_.empty() && ids_.back() == id; });
  }
  size_t heard() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ids_.size();
  }

  std::atomic<ULONG> references{1};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ids_;
};

TEST(PulseDefaultNews, ReachesARegisteredClientUntilItUnregisters) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  CoInitialize(nullptr);
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&enumerator)),
            S_OK);
  NewsClient client;
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
  EXPECT_TRUE(client.hears("velora_sink", 2000));
  ASSERT_EQ(server.script({"add-sink", "other"}), 0);
  ASSERT_EQ(server.script({"set-default", "other"}), 0);
  EXPECT_TRUE(client.hears("other", 2000));
  ASSERT_EQ(server.script({"stop"}), 0);
  ASSERT_EQ(server.script({"start"}), 0);
  EXPECT_TRUE(client.hears("velora_sink", 3000));

  // While the server hangs the backend's thread waits in its loop; it is
  // woken, not waited out.
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
  EXPECT_LT(msSince(start), 100);
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_EQ(client.references.load(), 1u);
  const size_t heard = client.heard();
  ASSERT_EQ(server.script({"add-sink", "third"}), 0);
  ASSERT_EQ(server.script({"set-default", "third"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(client.heard(), heard);
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), E_NOTFOUND);
  enumerator->Release();
  CoUninitialize();
}

// A subscription's rechecks: while nothing changes its owner is asked again
// every period, on the one connection it reached the server with, which
// answers there; a change the owner hears no event of (the subscription
// here is to what plays alone) is found by the next recheck. None without a
// period.
TEST(PulseSubscription, RechecksOnItsOwnConnection) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  ASSERT_EQ(server.script({"add-sink", "other"}), 0);
  for (const int periodMs : {0, 100}) {
    SCOPED_TRACE(periodMs);
    std::mutex mutex;
    int reached = 0, events = 0, rechecks = 0;
    std::string latest;
    {
      velora_pulse::Subscription subscription(
          PA_SUBSCRIPTION_MASK_SINK_INPUT, [](pa_subscription_event_type_t) { return true; },
          [&](velora_pulse::Connection& connection, velora_pulse::Subscription::Why why) {
            std::string name;
            const bool answered =
                velora_pulse::defaultSinkName(connection, Clock::now() + velora_pulse::kServerBudget, &name);
            std::lock_guard<std::mutex> guard(mutex);
            reached += why == velora_pulse::Subscription::Why::kReached;
            events += why == velora_pulse::Subscription::Why::kEvent;
            rechecks += why == velora_pulse::Subscription::Why::kRecheck;
            if (answered) latest = name;
            return std::chrono::milliseconds(periodMs);
          });
      std::this_thread::sleep_for(std::chrono::milliseconds(1050));
      {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(reached, 1);
        EXPECT_EQ(events, 0);
        if (periodMs == 0) EXPECT_EQ(rechecks, 0);
        else EXPECT_TRUE(rechecks >= 7 && rechecks <= 11) << rechecks << " rechecks";
        EXPECT_EQ(latest, "velora_sink");
      }
      ASSERT_EQ(server.script({"set-default", "other"}), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::lock_guard<std::mutex> guard(mutex);
      EXPECT_EQ(latest, periodMs == 0 ? "velora_sink" : "other");
    }
    ASSERT_EQ(server.script({"set-default", "velora_sink"}), 0);
  }
}

// An owner that asks a server that hangs, as a recheck does, holds up the
// subscription's end no longer than it takes to wake it.
TEST(PulseSubscription, EndsAtOnceWhileItsOwnerAsksAServerThatHangs) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  std::atomic<bool> hanging{false}, asking{false};
  Clock::time_point start;
  {
    velora_pulse::Subscription subscription(
        PA_SUBSCRIPTION_MASK_SINK, [](pa_subscription_event_type_t) { return true; },
        [&](velora_pulse::Connection& connection, velora_pulse::Subscription::Why) {
          if (hanging.load()) asking.store(true);
          std::string name;
          velora_pulse::defaultSinkName(connection, Clock::now() + velora_pulse::kServerBudget, &name);
          return std::chrono::milliseconds(50);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    hanging.store(true);
    const Clock::time_point waited = Clock::now();
    while (!asking.load() && msSince(waited) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start = Clock::now();
  }
  EXPECT_LT(msSince(start), 100);
  EXPECT_TRUE(asking.load());
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
}

}  // namespace
