// A bounded-wait connection to the sound server and the sink queries the
// backend makes over it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "library.h"

namespace velora_pulse {

using Clock = std::chrono::steady_clock;

// Budget for one call that talks to the server: a local server answers in a
// few milliseconds, and a caller must not hang on one that never does.
constexpr std::chrono::milliseconds kServerBudget{500};

// A context on its own threaded mainloop. Callbacks run on the mainloop's
// thread with its lock held; waiters sleep on a condition of their own, so
// that each wait can have a deadline.
class Connection {
 public:
  explicit Connection(const PulseLibrary* pa) : pa_(pa) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  const PulseLibrary* pa() const { return pa_; }
  pa_context* context() const { return context_; }
  void lock() { pa_->pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_->pa_threaded_mainloop_unlock(loop_); }

  bool open(Clock::time_point deadline) {
    loop_ = pa_->pa_threaded_mainloop_new();
    if (!loop_) return false;
    context_ = pa_->pa_context_new(pa_->pa_threaded_mainloop_get_api(loop_), "velora");
    if (!context_) return false;
    pa_->pa_context_set_state_callback(context_, notifyCallback, this);
    // Null server: PULSE_SERVER and the client configuration decide, as for
    // any client. Never start a server of the user's on our behalf.
    if (pa_->pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_->pa_threaded_mainloop_start(loop_) < 0) return false;
    started_ = true;
    waitFor(
        [this] {
          const pa_context_state_t s = pa_->pa_context_get_state(context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        deadline);
    lock();
    const bool ready = pa_->pa_context_get_state(context_) == PA_CONTEXT_READY;
    unlock();
    return ready;
  }

  // Call with the lock held.
  bool ready() const { return pa_->pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // Waits, without the lock, until `done` (evaluated with the lock) holds or
  // the deadline passes.
  template <class Done>
  bool waitFor(Done done, Clock::time_point deadline) {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        seen = events_;
      }
      lock();
      const bool finished = done();
      unlock();
      if (finished) return true;
      std::unique_lock<std::mutex> guard(mutex_);
      if (!changed_.wait_until(guard, deadline, [&] { return events_ != seen; })) return false;
    }
  }

  void notify() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++events_;
    }
    changed_.notify_all();
  }

  static void notifyCallback(pa_context*, void* self) { static_cast<Connection*>(self)->notify(); }

  // Needs no answer from the server, so it cannot hang on a dead one.
  void close() {
    if (!loop_) return;
    if (started_) lock();
    if (context_) {
      pa_->pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_->pa_context_disconnect(context_);
      pa_->pa_context_unref(context_);
      context_ = nullptr;
    }
    if (started_) {
      unlock();
      pa_->pa_threaded_mainloop_stop(loop_);
      started_ = false;
    }
    pa_->pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  const PulseLibrary* pa_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t events_ = 0;
};

// Starts an operation with the lock held, waits for `done` and cancels the
// operation if it did not finish, so that no callback outlives the caller.
template <class Start, class Done>
bool runOperation(Connection& connection, Start start, Done done, Clock::time_point deadline) {
  connection.lock();
  pa_operation* op = start();
  connection.unlock();
  if (!op) return false;
  connection.waitFor([&] { return done() || !connection.ready(); }, deadline);
  connection.lock();
  const bool finished = done();
  if (!finished) connection.pa()->pa_operation_cancel(op);
  connection.pa()->pa_operation_unref(op);
  connection.unlock();
  return finished;
}

struct SinkFacts {
  std::string name;
  std::string description;
  std::string monitor;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

struct SinkQuery {
  explicit SinkQuery(Connection* c) : connection(c) {}
  Connection* connection;
  bool done = false;
  bool found = false;
  std::string defaultSink;
  SinkFacts facts;
};

inline void onServerInfo(pa_context*, const pa_server_info* info, void* raw) {
  auto* q = static_cast<SinkQuery*>(raw);
  if (info && info->default_sink_name && *info->default_sink_name) {
    q->defaultSink = info->default_sink_name;
    q->found = true;
  }
  q->done = true;
  q->connection->notify();
}

inline void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* raw) {
  auto* q = static_cast<SinkQuery*>(raw);
  if (eol == 0 && info) {
    q->facts.name = info->name ? info->name : "";
    q->facts.description = info->description ? info->description : "";
    q->facts.monitor = info->monitor_source_name ? info->monitor_source_name : "";
    q->facts.spec = info->sample_spec;
    q->facts.map = info->channel_map;
    q->found = true;
  } else {
    q->done = true;
  }
  q->connection->notify();
}

// Facts of the named sink, or of the default one when `name` is empty.
inline bool querySink(Connection& connection, std::string name, Clock::time_point deadline, SinkFacts* out) {
  const PulseLibrary* pa = connection.pa();
  if (name.empty()) {
    SinkQuery server(&connection);
    if (!runOperation(
            connection, [&] { return pa->pa_context_get_server_info(connection.context(), onServerInfo, &server); },
            [&] { return server.done; }, deadline) ||
        !server.found)
      return false;
    name = server.defaultSink;
  }
  SinkQuery sink(&connection);
  if (!runOperation(
          connection,
          [&] { return pa->pa_context_get_sink_info_by_name(connection.context(), name.c_str(), onSinkInfo, &sink); },
          [&] { return sink.done; }, deadline) ||
      !sink.found)
    return false;
  const SinkFacts& f = sink.facts;
  if (f.monitor.empty() || f.spec.rate == 0 || f.spec.channels == 0 || f.map.channels != f.spec.channels)
    return false;
  *out = f;
  return true;
}

}  // namespace velora_pulse
