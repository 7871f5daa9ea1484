// Events, waits, pauses and threads for builds without Windows. All waitable
// objects share one lock and one futex word that counts their changes: waits
// here are few and short, and a single lock makes waiting on several objects
// at once simple. A futex rather than a condition variable, because a woken
// condition variable waiter takes its mutex back marked as contended and
// pays a system call to release it: one more per packet of a run.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/utf16.h"
#include "platform/platform.h"
#include "platform/posix/sleep.h"

namespace {

// Plain objects: they need no destructor, so a capture thread that is still
// running while the process exits never finds them destroyed.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
// Bumped under the lock at every change a waiter may be waiting for; waiters
// sleep on it outside the lock.
std::atomic<uint32_t> gChanges{0};
// Threads asleep on gChanges or about to be, counted under the lock, so that
// a change nobody waits for makes no system call.
int gWaiters = 0;

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* deadline) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

enum class Kind { Event, Thread, Process };

struct KernelObject {
  Kind kind;
  bool manualReset;
  bool signalled;
  int references;  // the handle, plus a running thread's own
  pid_t pid = 0;   // a process's
};

struct ThreadStart {
  KernelObject* object;
  unsigned(__stdcall* routine)(void*);
  void* argument;
};

std::atomic<PlatformObserver> gObserver{nullptr};

KernelObject* objectOf(HANDLE handle) { return static_cast<KernelObject*>(handle); }

void lock() { pthread_mutex_lock(&gLock); }
void unlock() { pthread_mutex_unlock(&gLock); }

// Under the lock: something a waiter may wait for has changed. Returns
// whether anybody waits, to be woken once the lock is released.
bool changed() {
  gChanges.fetch_add(1, std::memory_order_relaxed);
  return gWaiters != 0;
}

// After the lock is released, so that the woken thread does not find it held.
void wakeWaiters() { futex(&gChanges, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr); }

// Under the lock: sleeps until a change after the lock was taken, or until
// the deadline (null: none); false once the deadline has passed. Returns
// with the lock held.
bool waitChange(const timespec* deadline) {
  const uint32_t seen = gChanges.load(std::memory_order_relaxed);
  ++gWaiters;
  unlock();
  const long r = futex(&gChanges, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline);
  const bool timedOut = r == -1 && errno == ETIMEDOUT;
  lock();
  --gWaiters;
  return !timedOut;
}

void release(KernelObject* object) {
  if (--object->references == 0) delete object;
}

void* threadMain(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.routine(start.argument);
  lock();
  start.object->signalled = true;
  release(start.object);
  const bool waited = changed();
  unlock();
  if (waited) wakeWaiters();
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
  observePlatformCall(PlatformCall::SetEvent, reinterpret_cast<uintptr_t>(hEvent));
  if (!hEvent || objectOf(hEvent)->kind != Kind::Event) return FALSE;
  lock();
  KernelObject* event = objectOf(hEvent);
  // A set that finds the event set changes nothing.
  const bool waited = !event->signalled && changed();
  event->signalled = true;
  unlock();
  if (waited) wakeWaiters();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || !lpHandles || bWaitAll) return WAIT_FAILED;
  for (DWORD i = 0; i < nCount; ++i)
    if (!lpHandles[i]) return WAIT_FAILED;
  const timespec deadline = deadlineAfter(dwMilliseconds == INFINITE ? 0 : dwMilliseconds);
  lock();
  int index;
  while ((index = takeSignalled(nCount, lpHandles)) < 0) {
    if (!waitChange(dwMilliseconds == INFINITE ? nullptr : &deadline)) {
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
  release(objectOf(hObject));
  unlock();
  return TRUE;
}

// The process as it is when asked: a handle names a pid, which the system
// may give to another process once this one has gone.
HANDLE OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  const pid_t pid = static_cast<pid_t>(dwProcessId);
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return nullptr;
  return new (std::nothrow) KernelObject{Kind::Process, true, false, 1, pid};
}

BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD, LPWSTR lpExeName, DWORD* lpdwSize) {
  if (!hProcess || objectOf(hProcess)->kind != Kind::Process || !lpExeName || !lpdwSize) return FALSE;
  const std::string link = "/proc/" + std::to_string(objectOf(hProcess)->pid) + "/exe";
  char path[4096];
  const ssize_t length = readlink(link.c_str(), path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return FALSE;
  const std::u16string wide = utf16Of(std::string(path, static_cast<size_t>(length)));
  if (wide.size() + 1 > *lpdwSize) return FALSE;
  wide.copy(lpExeName, wide.size());
  lpExeName[wide.size()] = 0;
  *lpdwSize = static_cast<DWORD>(wide.size());
  return TRUE;
}

// A process that has exited and not been waited for (a zombie) has ended
// too; a pid given to another process since reads as still running.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (!hProcess || objectOf(hProcess)->kind != Kind::Process || !lpExitCode) return FALSE;
  const pid_t pid = objectOf(hProcess)->pid;
  bool gone = kill(pid, 0) != 0 && errno == ESRCH;
  if (!gone) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (FILE* stat = fopen(path, "re")) {
      char line[512];
      const size_t got = fread(line, 1, sizeof line - 1, stat);
      fclose(stat);
      line[got] = 0;
      // The state follows the name's closing parenthesis.
      const char* end = strrchr(line, ')');
      gone = end && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X');
    }
  }
  *lpExitCode = gone ? 0 : STILL_ACTIVE;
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

UINT64 GetTickCount64() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<UINT64>(now.tv_sec) * 1000u + static_cast<UINT64>(now.tv_nsec) / 1000000u;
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
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned(__stdcall* start_address)(void*), void* arglist, unsigned,
                         unsigned* thrdaddr) {
  auto* object = new (std::nothrow) KernelObject{Kind::Thread, true, false, 2};
  auto* start = new (std::nothrow) ThreadStart{object, start_address, arglist};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  const bool created = object && start && pthread_create(&thread, &attr, threadMain, start) == 0;
  pthread_attr_destroy(&attr);
  if (!created) {
    delete object;
    delete start;
    return 0;
  }
  if (thrdaddr) *thrdaddr = 0;
  return reinterpret_cast<uintptr_t>(object);
}
