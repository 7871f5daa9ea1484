// Events, waits, pauses and threads for builds without Windows. All waitable
// objects share one lock and one condition variable: waits here are few and
// short, and a single lock makes waiting on several objects at once simple.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform.h"
#include "sleep.h"

namespace {

// Plain pthread objects: they need no destructor, so a capture thread that is
// still running while the process exits never finds them destroyed.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
// Has no static initialiser because it needs a clock other than the default; lock() sets it up
// through gOnce before the mutex is first taken.
pthread_cond_t gChanged;
pthread_once_t gOnce = PTHREAD_ONCE_INIT;

// The clock has to match the one deadlineAfter reads. A default condition variable measures
// against the wall clock, where a monotonic deadline would normally lie far in the past and timed
// waits would end at once.
void initCondition() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&gChanged, &attr);
  pthread_condattr_destroy(&attr);
}

enum class Kind { Event, Thread };

struct KernelObject {
  Kind kind;
  // Threads are created with this true, so a finished thread satisfies later waits too.
  bool manualReset;
  bool signalled;
  int references;  // the handle, plus a running thread's own
};

// Allocated by _beginthreadex and freed by threadMain, so the creator must not touch it once the
// thread exists.
struct ThreadStart {
  KernelObject* object;
  unsigned(__stdcall* routine)(void*);
  void* argument;
};

std::atomic<PlatformObserver> gObserver{nullptr};

KernelObject* objectOf(HANDLE handle) { return static_cast<KernelObject*>(handle); }

void lock() {
  pthread_once(&gOnce, initCondition);
  pthread_mutex_lock(&gLock);
}
void unlock() { pthread_mutex_unlock(&gLock); }

// Call with gLock held: the count is a plain int, changed by closers and by finishing threads.
void release(KernelObject* object) {
  if (--object->references == 0) delete object;
}

void* threadMain(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.routine(start.argument);
  lock();
  // Set before release(), which deletes the object when its handle was closed earlier.
  start.object->signalled = true;
  release(start.object);
  // Wakes all waiters, since they share the condition: waking one could pick a thread whose own
  // objects are unchanged.
  pthread_cond_broadcast(&gChanged);
  unlock();
  return nullptr;
}

// Index of the first signalled object, consuming an auto-reset event's set;
// -1 when none is signalled.
int takeSignalled(DWORD count, const HANDLE* handles) {
  for (DWORD i = 0; i < count; ++i) {
    KernelObject* object = objectOf(handles[i]);
    if (!object->signalled) continue;
    if (object->kind == Kind::Event && !object->manualReset) object->signalled = false;
    return static_cast<int>(i);
  }
  return -1;
}

timespec deadlineAfter(DWORD milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Keeps tv_nsec below one second, as timed waits require. With 1500 ms added to 10 s 700000000
  // ns, the sums are 11 s 1200000000 ns, carried to 12 s 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

void setPlatformObserver(PlatformObserver observer) { gObserver.store(observer); }

HRESULT observePlatformCall(PlatformCall call, uintptr_t value) {
  const PlatformObserver observer = gObserver.load();
  return observer ? observer(call, value) : S_OK;
}

bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

HANDLE CreateEventA(void*, BOOL bManualReset, BOOL bInitialState, LPCSTR) {
  auto* object = new (std::nothrow) KernelObject{Kind::Event, bManualReset != FALSE, bInitialState != FALSE, 1};
  return object;
}

BOOL SetEvent(HANDLE hEvent) {
  // Told before the handle is checked, so the observer sees null handles too; its answer is
  // ignored.
  observePlatformCall(PlatformCall::SetEvent, reinterpret_cast<uintptr_t>(hEvent));
  if (!hEvent || objectOf(hEvent)->kind != Kind::Event) return FALSE;
  lock();
  objectOf(hEvent)->signalled = true;
  pthread_cond_broadcast(&gChanged);
  unlock();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || !lpHandles || bWaitAll) return WAIT_FAILED;
  for (DWORD i = 0; i < nCount; ++i)
    if (!lpHandles[i]) return WAIT_FAILED;
  // Taken before the lock, so time spent getting the lock counts towards the timeout. An infinite
  // wait never reads it.
  const timespec deadline = deadlineAfter(dwMilliseconds == INFINITE ? 0 : dwMilliseconds);
  lock();
  int index;
  // Looks before sleeping, so a timeout of 0 still takes an object already signalled, and looks
  // again after each wake-up, which may be spurious or meant for another waiter.
  while ((index = takeSignalled(nCount, lpHandles)) < 0) {
    if (dwMilliseconds == INFINITE) {
      pthread_cond_wait(&gChanged, &gLock);
    } else if (pthread_cond_timedwait(&gChanged, &gLock, &deadline) == ETIMEDOUT) {
      // A set may have slipped in between the timeout and getting the mutex back.
      index = takeSignalled(nCount, lpHandles);
      break;
    }
  }
  unlock();
  return index < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(index);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) {
  if (!hObject) return FALSE;
  lock();
  // Closing a running thread's handle does not stop it: the thread's own reference keeps the
  // object until threadMain ends.
  release(objectOf(hObject));
  unlock();
  return TRUE;
}

namespace {
thread_local platform::SleepRunner sleepRunner = nullptr;
thread_local void* sleepRunnerContext = nullptr;
}  // namespace

void platform::setSleepRunner(SleepRunner runner, void* context) {
  sleepRunner = runner;
  sleepRunnerContext = context;
}

void Sleep(DWORD dwMilliseconds) {
  observePlatformCall(PlatformCall::Sleep, dwMilliseconds);
  if (sleepRunner && dwMilliseconds != 0) {
    sleepRunner(sleepRunnerContext, dwMilliseconds);
    return;
  }
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  timespec pause{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left into pause, so the loop sleeps only the
  // remainder.
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned(__stdcall* start_address)(void*), void* arglist,
                         unsigned, unsigned* thrdaddr) {
  // Two references from the start, since the thread may finish before this function returns the
  // handle.
  auto* object = new (std::nothrow) KernelObject{Kind::Thread, true, false, 2};
  auto* start = new (std::nothrow) ThreadStart{object, start_address, arglist};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins these threads; their end is seen through the object's signalled flag.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  const bool created = object && start && pthread_create(&thread, &attr, threadMain, start) == 0;
  pthread_attr_destroy(&attr);
  if (!created) {
    // No thread started, so both still belong here and the count of 2 is bypassed; deleting null
    // does nothing.
    delete object;
    delete start;
    return 0;
  }
  if (thrdaddr) *thrdaddr = 0;
  return reinterpret_cast<uintptr_t>(object);
}
