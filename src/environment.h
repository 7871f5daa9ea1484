// What a native file holds of one Node environment (the main thread's, or a
// worker's) and must give back before that environment ends: handles on its
// loop, references into its isolate. An environment may end at any moment
// (a worker that returns, or is terminated), whatever is under way for it.
// Its end then tells each resident to let go, and runs the environment's
// loop until every one has (an async clean-up hook), so that no handle,
// close callback or call of ours outlives it.
//
// Any class of the native file may hold residents: a Signal for a wake-up
// from another thread, or a Resident of its own.
#pragma once

#include <nan.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace addon_env {

// For the few instructions of state shared with other threads; needs no
// runtime library beyond the atomics.
class SpinLock {
 public:
  constexpr SpinLock() = default;
  void lock() {
    while (busy_.exchange(true, std::memory_order_acquire)) {
    }
  }
  void unlock() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

class Environment;

class Resident {
 public:
  // The environment ends: let go of it, and call environment->remove(this)
  // once nothing of this can touch its loop or isolate any more, at once or
  // from a close callback. Runs on the environment's thread; no script runs.
  virtual void leave() = 0;

 protected:
  ~Resident() = default;
};

class Environment {
 public:
  // The calling thread's environment, from its first use in this native
  // file until its end. On the environment's thread only.
  static Environment* current() {
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    listLock.lock();
    Environment* env = first;
    while (env && env->isolate_ != isolate) env = env->next_;
    listLock.unlock();
    return env ? env : new Environment(isolate);
  }

  uv_loop_t* loop() const { return loop_; }
  // True from the start of the end on: nothing new may begin.
  bool ending() const { return ending_; }

  // From a script's call: one added once the end has begun would never be
  // told to leave.
  void add(Resident* resident) { residents_.push_back(resident); }
  void remove(Resident* resident) {
    residents_.erase(std::remove(residents_.begin(), residents_.end(), resident), residents_.end());
    finishIfDone();
  }

 private:
  explicit Environment(v8::Isolate* isolate) : isolate_(isolate), loop_(node::GetCurrentEventLoop(isolate)) {
    hook_ = node::AddEnvironmentCleanupHook(isolate, onEnd, this);
    listLock.lock();
    next_ = first;
    first = this;
    listLock.unlock();
  }

  static void onEnd(void* raw, void (*done)(void*), void* doneArg) {
    auto* env = static_cast<Environment*>(raw);
    env->done_ = done;
    env->doneArg_ = doneArg;
    env->ending_ = true;
    // A resident may leave at once, and so remove itself, or another one.
    env->leaving_ = true;
    const std::vector<Resident*> residents = env->residents_;
    for (Resident* resident : residents)
      if (std::find(env->residents_.begin(), env->residents_.end(), resident) != env->residents_.end())
        resident->leave();
    env->leaving_ = false;
    env->finishIfDone();
  }

  void finishIfDone() {
    if (!ending_ || leaving_ || !residents_.empty()) return;
    listLock.lock();
    Environment** link = &first;
    while (*link != this) link = &(*link)->next_;
    *link = next_;
    listLock.unlock();
    void (*done)(void*) = done_;
    void* doneArg = doneArg_;
    node::AsyncCleanupHookHandle hook = std::move(hook_);
    delete this;
    done(doneArg);
  }

  // Every environment of this native file that has not ended; constant
  // initialised, so that no thread can see them half made.
  static inline SpinLock listLock;
  static inline Environment* first = nullptr;

  v8::Isolate* const isolate_;
  uv_loop_t* const loop_;
  Environment* next_ = nullptr;
  std::vector<Resident*> residents_;
  node::AsyncCleanupHookHandle hook_;
  void (*done_)(void*) = nullptr;
  void* doneArg_ = nullptr;
  bool ending_ = false;
  bool leaving_ = false;
};

// An async handle on an environment's loop that any thread may wake until it
// is closed: a wake-up after the close finds nothing. Shared by reference
// counts: the loop's side holds one until the handle has closed, and each
// thread that may wake it holds one of its own.
class Signal final : private Resident {
 public:
  class Owner {
   public:
    // On the loop, after one or more wake-ups.
    virtual void signalled() = 0;
    // The environment ends: let go of everything of it. The signal closes
    // right after, and calls the owner no more.
    virtual void environmentEnds() = 0;

   protected:
    ~Owner() = default;
  };

  // On the environment's thread. A signal that keeps the loop alive holds
  // the environment open (a script's pending callback); one that does not,
  // does not keep the process either.
  static Signal* open(Owner* owner, bool keepsLoopAlive) {
    Environment* env = Environment::current();
    auto* signal = new Signal(env, owner);
    if (!keepsLoopAlive) uv_unref(reinterpret_cast<uv_handle_t*>(&signal->handle_));
    return signal;
  }

  void retain() { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Any thread.
  void wake() {
    lock_.lock();
    if (!closed_) uv_async_send(&handle_);
    lock_.unlock();
  }

  // On the loop; no call of the owner follows. Gives up the loop's side.
  void close() {
    // Only this thread writes closed_.
    if (closed_) return;
    owner_ = nullptr;
    lock_.lock();
    closed_ = true;
    lock_.unlock();
    uv_close(reinterpret_cast<uv_handle_t*>(&handle_), onClosed);
  }

 private:
  Signal(Environment* env, Owner* owner) : env_(env), owner_(owner) {
    uv_async_init(env->loop(), &handle_, onWake);
    handle_.data = this;
    env->add(this);
  }
  ~Signal() = default;

  static void onWake(uv_async_t* handle) {
    auto* signal = static_cast<Signal*>(handle->data);
    if (signal->owner_) signal->owner_->signalled();
  }

  static void onClosed(uv_handle_t* handle) {
    auto* signal = static_cast<Signal*>(handle->data);
    signal->env_->remove(signal);
    signal->release();
  }

  void leave() override {
    if (Owner* owner = owner_) {
      owner_ = nullptr;
      owner->environmentEnds();
    }
    close();
  }

  Environment* const env_;
  Owner* owner_;
  uv_async_t handle_;
  SpinLock lock_;
  bool closed_ = false;
  std::atomic<int> references_{1};
};

}  // namespace addon_env
