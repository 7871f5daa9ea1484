// A bounded-wait connection to the sound server and the sink queries the
// backend makes over it.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library.h"
#include "platform/platform.h"

namespace velora_pulse {

using Clock = std::chrono::steady_clock;

// Budget for one call that talks to the server: a local server answers in a
// few milliseconds, and a caller must not hang on one that never does.
constexpr std::chrono::milliseconds kServerBudget{500};

// How many of the server's setups (a connection's handshake, a stream's
// creation) this module has under way at once. A server takes new
// connections off its listen backlog only as fast as its loop runs, and a
// connect() that finds the backlog full fails at once (EAGAIN), which
// libpulse reports as a refused connection: PulseAudio's backlog is 5,
// PipeWire's 32. PipeWire also creates one stream after the other, 7-14 ms
// each: 48 at once took longer than a budget. Both modules of the package
// may set up at once, so each stays at 2, which leaves room for other
// programs.
constexpr int kSetupsAtOnce = 2;

// Turns at the server's setups for this module's threads. The wait for a
// turn costs no server budget, and lasts while the turns ahead get answers:
// it ends unanswered once none has come for a whole patience, as on a
// stopped server.
class SetupTurns {
 public:
  // Never destroyed: threads of the default watch may still open at exit.
  static SetupTurns& shared() {
    static SetupTurns* turns = new SetupTurns;
    return *turns;
  }
  bool take(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> guard(mutex_);
    const Clock::time_point arrived = Clock::now();
    for (;;) {
      if (inside_ < kSetupsAtOnce) {
        ++inside_;
        return true;
      }
      const Clock::time_point giveUp = (answered_ > arrived ? answered_ : arrived) + patience;
      if (Clock::now() >= giveUp) return false;
      room_.wait_until(guard, giveUp);
    }
  }
  // `answered`: the server finished the setup of this turn.
  void give(bool answered) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      --inside_;
      if (answered) answered_ = Clock::now();
    }
    room_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  int inside_ = 0;
  Clock::time_point answered_{};
};

// Whether a unix socket at the server address `server` (libpulse's form:
// "unix:PATH" or "PATH") has a listener now, full backlog or not; false for
// any other address. For a refused connection only: libpulse reports a
// backlog that was full and a server that is not there alike, and names
// only the last address it tried (of a default list, the system-wide one).
inline bool unixServerListening(const char* server) {
  if (!server) return false;
  if (std::strncmp(server, "unix:", 5) == 0) server += 5;
  sockaddr_un address{};
  if (server[0] != '/' || std::strlen(server) >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, server);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int r = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool listening = r == 0 || errno == EAGAIN;
  close(fd);
  return listening;
}

// Why a connection could not be opened.
enum class OpenFailure {
  kNone,
  // Nothing listens at the server's address, or libpulse is unusable.
  kNoServer,
  // The server took the connection and closed it before the handshake
  // ended: at its limit of clients (PulseAudio's is 64), or it denied us.
  kRefused,
  // No answer within the budget: a stopped or hung server.
  kStalled,
};

// A context on a plain mainloop that runs only when its user runs it: pump()
// handles what the server has sent without waiting, waitFor() until a
// condition holds or a deadline passes. No thread of libpulse's own, so no
// wake-up of a second thread per message and no lock; in exchange, messages
// wait until the next pump or wait, and the connection belongs to one thread
// at a time.
class Connection {
 public:
  // The loop is made here and lives as long as the connection, so that
  // another thread may wake it at any time.
  explicit Connection(const PulseLibrary* pa) : pa_(pa), loop_(pa->pa_mainloop_new()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Needs no answer from the server, so it cannot hang on a dead one.
  ~Connection() {
    dropContext();
    if (loop_) pa_->pa_mainloop_free(loop_);
  }

  const PulseLibrary* pa() const { return pa_; }
  pa_context* context() const { return context_; }
  // The end of the budget of open(), for the calls that follow it.
  Clock::time_point deadline() const { return deadline_; }
  OpenFailure failure() const { return failure_; }

  // Connects within `budget`, counted from the turn's start (SetupTurns),
  // so that a crowd of opens costs none of it.
  bool open(std::chrono::milliseconds budget) {
    if (!loop_ || context_) return fail(OpenFailure::kNoServer);
    SetupTurns& turns = SetupTurns::shared();
    if (!turns.take(budget)) {
      deadline_ = Clock::now();
      return fail(OpenFailure::kStalled);
    }
    deadline_ = Clock::now() + budget;
    const bool connected = connect();
    if (connected)
      waitFor(
          [this] {
            const pa_context_state_t s = pa_->pa_context_get_state(context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
          },
          deadline_);
    const bool answered = connected && (ready() || !PA_CONTEXT_IS_GOOD(pa_->pa_context_get_state(context_)));
    turns.give(answered);
    if (!connected) return false;
    if (ready()) return true;
    if (!answered) return fail(OpenFailure::kStalled);
    const int error = pa_->pa_context_errno(context_);
    return fail(error == PA_ERR_CONNECTIONTERMINATED || error == PA_ERR_ACCESS ? OpenFailure::kRefused
                                                                               : OpenFailure::kNoServer);
  }

  bool ready() const { return context_ && pa_->pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // A wait that ended at the deadline on a connection that had not failed:
  // the server is there but did not answer, as a stopped or hung one.
  bool stalled(Clock::time_point deadline) const {
    if (failure_ == OpenFailure::kStalled) return true;
    return Clock::now() >= deadline && context_ && PA_CONTEXT_IS_GOOD(pa_->pa_context_get_state(context_));
  }

  // Handles whatever has arrived, and sends whatever is queued, without
  // blocking. Bounded, so that a flood cannot keep the caller here.
  void pump() {
    for (int round = 0; round < kPumpRounds; ++round)
      if (iterate(0) <= 0) return;
  }

  // Blocks until the server says something, wakeUp() is called or the
  // deadline (none: time_point::max()) passes; false when the loop cannot run.
  bool waitForNews(Clock::time_point deadline) {
    return iterate(deadline == Clock::time_point::max() ? -1 : microsecondsUntil(deadline)) >= 0;
  }
  // From any thread, while the connection lives.
  void wakeUp() {
    if (loop_) pa_->pa_mainloop_wakeup(loop_);
  }
  // From any thread, while the connection lives: waits for answers end at
  // once from now on, so that a thread asking a server that hangs can be
  // joined without waiting out its budget.
  void abandon() {
    abandoned_.store(true);
    wakeUp();
  }

  // Runs the loop until `done` holds, the deadline passes or the connection
  // is abandoned.
  template <class Done>
  bool waitFor(Done done, Clock::time_point deadline) {
    for (;;) {
      if (done()) return true;
      const Clock::time_point now = Clock::now();
      if (now >= deadline || abandoned_.load()) return false;
      if (iterate(microsecondsUntil(deadline)) < 0) return done();
    }
  }

 private:
  static constexpr int kPumpRounds = 32;
  // A refused connect is tried again after these pauses, doubling.
  static constexpr std::chrono::milliseconds kFirstPause{1};
  static constexpr std::chrono::milliseconds kLongestPause{16};

  // Rounded up, or a wait for the last microseconds would spin; none left
  // is 0.
  static int microsecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
  }

  bool fail(OpenFailure why) {
    failure_ = why;
    return false;
  }

  void dropContext() {
    if (!context_) return;
    pa_->pa_context_disconnect(context_);
    pa_->pa_context_unref(context_);
    context_ = nullptr;
  }

  // Starts connecting. A connect refused while something listens at the
  // server's address met a full backlog, and is tried again until the
  // deadline; a backlog that stays full means a server that does not take
  // connections, as a stopped one.
  bool connect() {
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
      context_ = pa_->pa_context_new(pa_->pa_mainloop_get_api(loop_), "velora");
      if (!context_) return fail(OpenFailure::kNoServer);
      // Null server: PULSE_SERVER and the client configuration decide, as
      // for any client. Never start a server of the user's on our behalf.
      if (pa_->pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) return true;
      const bool busy = pa_->pa_context_errno(context_) == PA_ERR_CONNECTIONREFUSED &&
                        unixServerListening(pa_->pa_context_get_server(context_));
      dropContext();
      if (!busy) return fail(OpenFailure::kNoServer);
      if (Clock::now() + pause >= deadline_) return fail(OpenFailure::kStalled);
      std::this_thread::sleep_for(pause);
      pause = pause * 2 < kLongestPause ? pause * 2 : kLongestPause;
    }
  }

  // One round of the loop, blocking at most `timeoutUs` for something to
  // happen: the sources dispatched, or -1 when the loop cannot run.
  int iterate(int timeoutUs) {
    if (pa_->pa_mainloop_prepare(loop_, timeoutUs) < 0) return -1;
    if (pa_->pa_mainloop_poll(loop_) < 0) return -1;
    return pa_->pa_mainloop_dispatch(loop_);
  }

  const PulseLibrary* pa_;
  pa_mainloop* const loop_;
  pa_context* context_ = nullptr;
  Clock::time_point deadline_{};
  OpenFailure failure_ = OpenFailure::kNone;
  std::atomic<bool> abandoned_{false};
};

// Why a connection did not open, as platform.h's contract tells it.
inline HRESULT openFailure(const Connection& connection) {
  switch (connection.failure()) {
    case OpenFailure::kRefused: return E_CONNECTION_REFUSED;
    case OpenFailure::kStalled: return E_TIMEOUT;
    default: return AUDCLNT_E_SERVICE_NOT_RUNNING;
  }
}

// Starts an operation, waits for `done` and cancels the operation if it did
// not finish, so that no callback outlives the caller.
template <class Start, class Done>
bool runOperation(Connection& connection, Start start, Done done, Clock::time_point deadline) {
  pa_operation* op = start();
  if (!op) return false;
  connection.waitFor([&] { return done() || !connection.ready(); }, deadline);
  const bool finished = done();
  if (!finished) connection.pa()->pa_operation_cancel(op);
  connection.pa()->pa_operation_unref(op);
  return finished;
}

struct SinkFacts {
  uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitor;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

struct ServerQuery {
  bool done = false;
  bool found = false;
  std::string defaultSink;
};

inline void onServerInfo(pa_context*, const pa_server_info* info, void* raw) {
  auto* q = static_cast<ServerQuery*>(raw);
  if (info && info->default_sink_name && *info->default_sink_name) {
    q->defaultSink = info->default_sink_name;
    q->found = true;
  }
  q->done = true;
}

inline bool usable(const SinkFacts& f) {
  return !f.monitor.empty() && f.spec.rate != 0 && f.spec.channels != 0 && f.map.channels == f.spec.channels;
}

// The name of the server's default sink; false when it has none or did not
// say.
inline bool defaultSinkName(Connection& connection, Clock::time_point deadline, std::string* name) {
  const PulseLibrary* pa = connection.pa();
  ServerQuery server;
  if (!runOperation(
          connection, [&] { return pa->pa_context_get_server_info(connection.context(), onServerInfo, &server); },
          [&] { return server.done; }, deadline) ||
      !server.found)
    return false;
  *name = server.defaultSink;
  return true;
}

struct SinkList {
  bool done = false;
  std::vector<SinkFacts> sinks;
};

inline void onSinkListed(pa_context*, const pa_sink_info* info, int eol, void* raw) {
  auto* list = static_cast<SinkList*>(raw);
  if (eol != 0 || !info) {
    list->done = true;
    return;
  }
  SinkFacts f;
  f.index = info->index;
  f.name = info->name ? info->name : "";
  f.description = info->description ? info->description : "";
  f.monitor = info->monitor_source_name ? info->monitor_source_name : "";
  f.spec = info->sample_spec;
  f.map = info->channel_map;
  if (usable(f)) list->sinks.push_back(f);
}

// Every usable sink, in the server's order.
inline bool listSinks(Connection& connection, Clock::time_point deadline, std::vector<SinkFacts>* out) {
  const PulseLibrary* pa = connection.pa();
  SinkList list;
  if (!runOperation(
          connection, [&] { return pa->pa_context_get_sink_info_list(connection.context(), onSinkListed, &list); },
          [&] { return list.done; }, deadline))
    return false;
  *out = std::move(list.sinks);
  return true;
}

// Facts of the usable sink whose name is `name`, as they are now, or of the
// default one when `name` is empty. Found among the listed sinks: the
// server's lookup by name also takes an index ("0") or an alias
// ("@DEFAULT_SINK@") for a name, and an endpoint's id is its name only.
inline bool querySink(Connection& connection, std::string name, Clock::time_point deadline, SinkFacts* out) {
  if (name.empty() && !defaultSinkName(connection, deadline, &name)) return false;
  std::vector<SinkFacts> sinks;
  if (!listSinks(connection, deadline, &sinks)) return false;
  for (const SinkFacts& facts : sinks) {
    if (facts.name != name) continue;
    *out = facts;
    return true;
  }
  return false;
}

}  // namespace velora_pulse
