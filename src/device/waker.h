// A wake-up of one environment's thread (the main thread's, or a worker's)
// that any thread may send until it is closed: one after finds nothing, so a
// thread that outlives its waiter, or the environment, sends it harmlessly.
// Built on a threadsafe function, which Node-API closes when the environment
// ends; the owner is told then, to let go of everything of the environment.
// Shared by reference counts: the environment's side holds one until the
// threadsafe function is finalized, and each thread that may wake it holds
// one of its own. Wake-ups merge: the owner is called once for any number
// sent before its call.
#pragma once

#include <node_api.h>

#include <atomic>

namespace addon_env {

// For the few instructions of state shared with other threads.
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

class Waker {
 public:
  class Owner {
   public:
    // On the environment's thread, after one or more wake-ups; script may
    // run. A pending exception is reported as uncaught once this returns.
    virtual void woken(napi_env env) = 0;
    // The environment ends: let go of everything of it, without a script's
    // call. The waker is closed already.
    virtual void environmentEnds(napi_env env) = 0;

   protected:
    ~Owner() = default;
  };

  // On the environment's thread; null when Node-API refuses. One that keeps
  // the loop alive holds the environment open (a script's pending callback);
  // one that does not, does not keep the process either.
  static Waker* open(napi_env env, const char* resourceName, Owner* owner, bool keepsLoopAlive) {
    auto* waker = new Waker(owner);
    napi_value name;
    if (napi_create_string_utf8(env, resourceName, NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, waker, onFinalized, waker, onCall,
                                        &waker->function_) != napi_ok) {
      delete waker;
      return nullptr;
    }
    if (!keepsLoopAlive) napi_unref_threadsafe_function(env, waker->function_);
    return waker;
  }

  void retain() { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Any thread.
  void wake() {
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    lock_.lock();
    if (function_) napi_call_threadsafe_function(function_, nullptr, napi_tsfn_nonblocking);
    lock_.unlock();
  }

  // On the environment's thread; no call of the owner follows.
  void close() {
    owner_ = nullptr;
    lock_.lock();
    napi_threadsafe_function function = function_;
    function_ = nullptr;
    lock_.unlock();
    if (function) napi_release_threadsafe_function(function, napi_tsfn_release);
  }

 private:
  explicit Waker(Owner* owner) : owner_(owner) {}
  ~Waker() = default;

  // Also for calls queued before a close, and, with no env, for those left
  // when the environment ends: those come after onFinalized, which may have
  // deleted the waker.
  static void onCall(napi_env env, napi_value, void* context, void*) {
    if (!env) return;
    auto* waker = static_cast<Waker*>(context);
    waker->pending_.store(false, std::memory_order_release);
    if (waker->owner_) waker->owner_->woken(env);
  }

  // After the last release, or as the environment ends.
  static void onFinalized(napi_env env, void* data, void*) {
    auto* waker = static_cast<Waker*>(data);
    waker->lock_.lock();
    waker->function_ = nullptr;
    waker->lock_.unlock();
    if (Owner* owner = waker->owner_) {
      waker->owner_ = nullptr;
      owner->environmentEnds(env);
    }
    waker->release();
  }

  Owner* owner_;
  napi_threadsafe_function function_ = nullptr;
  SpinLock lock_;
  std::atomic<bool> pending_{false};
  std::atomic<int> references_{1};
};

}  // namespace addon_env
