// The one way the native files start their threads and join them. A join
// returns once the thread has left the file's code, not only its work, so
// that a file unloaded after it is safe. Each file pins itself as it loads
// (module_pin.h), for the threads that nobody joins.
#pragma once

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

class RunThread {
 public:
  using Body = void (*)(void* argument);

  RunThread() = default;
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;
  ~RunThread() { join(); }

  // False when the thread cannot be created.
  bool start(Body body, void* argument) {
    join();
    started_ = launch(body, argument, &thread_);
    return started_;
  }

  // Waits for the thread of the latest start, if any.
  void join() {
    if (!started_) return;
    started_ = false;
#ifdef _WIN32
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
#else
    pthread_join(thread_, nullptr);
#endif
  }

  bool joinable() const { return started_; }

  // A thread that nobody joins: it must leave nothing of its caller's to
  // use. False when it cannot be created.
  static bool detach(Body body, void* argument) {
    Handle thread;
    if (!launch(body, argument, &thread)) return false;
#ifdef _WIN32
    CloseHandle(thread);
#else
    pthread_detach(thread);
#endif
    return true;
  }

 private:
#ifdef _WIN32
  using Handle = HANDLE;
#else
  using Handle = pthread_t;
#endif

  struct Launch {
    Body body;
    void* argument;
  };

  static bool launch(Body body, void* argument, Handle* thread) {
    auto* launch = new Launch{body, argument};
#ifdef _WIN32
    *thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, trampoline, launch, 0, nullptr));
    const bool ok = *thread != nullptr;
#else
    const bool ok = pthread_create(thread, nullptr, trampoline, launch) == 0;
#endif
    if (!ok) delete launch;
    return ok;
  }

#ifdef _WIN32
  static unsigned __stdcall trampoline(void* raw) {
#else
  static void* trampoline(void* raw) {
#endif
    const Launch launch = *static_cast<Launch*>(raw);
    delete static_cast<Launch*>(raw);
    launch.body(launch.argument);
#ifdef _WIN32
    return 0;
#else
    return nullptr;
#endif
  }

  Handle thread_{};
  bool started_ = false;
};
