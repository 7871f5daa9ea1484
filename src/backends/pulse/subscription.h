// A subscription to some of the server's news, on a thread with a
// connection of its own. The thread blocks in the connection's loop until
// the server says something, a recheck is due or it is woken to quit; a lost
// server is tried again every second. Its owner hears on that thread,
// outside the loop's dispatch, so that it may ask the server there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "connection.h"

namespace velora_pulse {

class Subscription {
 public:
  // Whether an event is news to the owner.
  using Wanted = bool (*)(pa_subscription_event_type_t event);
  // Why the owner hears: the server has been reached (whether or not
  // anything changed meanwhile), a wanted event came, or the time it asked
  // for passed with neither. It returns how long after this to hear again
  // without news: zero, not until there is news.
  enum class Why { kReached, kEvent, kRecheck };
  using News = std::function<std::chrono::milliseconds(Connection& connection, Why why)>;

  Subscription(pa_subscription_mask_t mask, Wanted wanted, News news)
      : mask_(mask), wanted_(wanted), news_(std::move(news)) {
    thread_ = std::thread([this] { run(); });
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  // Joins the thread: no news follows.
  ~Subscription() {
    quit_.store(true);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The owner may be asking a server that hangs.
      if (connection_) connection_->abandon();
    }
    retry_.notify_all();
    thread_.join();
  }

 private:
  static constexpr std::chrono::seconds kRetryEvery{1};

  void run() {
    while (!quit_.load()) {
      connectOnce();
      std::unique_lock<std::mutex> guard(mutex_);
      retry_.wait_for(guard, kRetryEvery, [this] { return quit_.load(); });
    }
  }

  // One connection: until it fails or the subscription ends.
  void connectOnce() {
    Connection connection(pa_);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      connection_ = &connection;
    }
    if (connection.open(kServerBudget)) {
      pa_->pa_context_set_subscribe_callback(connection.context(), onEvent, this);
      if (pa_operation* op = pa_->pa_context_subscribe(connection.context(), mask_, nullptr, nullptr))
        pa_->pa_operation_unref(op);
      Why why = Why::kReached;
      Clock::time_point recheck = Clock::time_point::max();
      while (!quit_.load() && connection.ready()) {
        if (changed_) why = Why::kEvent;
        if (why != Why::kRecheck || Clock::now() >= recheck) {
          changed_ = false;
          const std::chrono::milliseconds after = news_(connection, why);
          why = Why::kRecheck;
          recheck = after.count() > 0 ? Clock::now() + after : Clock::time_point::max();
          continue;
        }
        if (!connection.waitForNews(recheck)) break;
      }
      pa_->pa_context_set_subscribe_callback(connection.context(), nullptr, nullptr);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    connection_ = nullptr;
  }

  static void onEvent(pa_context*, pa_subscription_event_type_t event, uint32_t, void* raw) {
    auto* self = static_cast<Subscription*>(raw);
    if (self->wanted_(event)) self->changed_ = true;
  }

  const PulseLibrary* pa_ = pulseLibrary();
  const pa_subscription_mask_t mask_;
  const Wanted wanted_;
  const News news_;
  std::atomic<bool> quit_{false};
  // Set by the loop's dispatch, read on the same thread.
  bool changed_ = false;
  std::mutex mutex_;
  std::condition_variable retry_;
  Connection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace velora_pulse
