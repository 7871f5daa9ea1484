// The multimedia class scheduler of builds without Windows: real-time at the
// lowest priority where the system allows it, else a little less nice;
// otherwise the thread simply keeps its scheduling.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/platform.h"

namespace {

// A thread's scheduling before AvSetMmThreadCharacteristicsA changed it.
struct MmTask {
  // The revert call compares this before it uses the other fields, and returns FALSE on a
  // mismatch.
  static constexpr uint32_t kMagic = 0x766d6d74;
  uint32_t magic = kMagic;
  pid_t thread = 0;
  int policy = SCHED_OTHER;
  sched_param param{};
  int nice = 0;
  bool changedPolicy = false;
  bool changedNice = false;
};

}  // namespace

HANDLE AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex) {
  if (!TaskName || FAILED(observePlatformCall(PlatformCall::Scheduler, 0))) return nullptr;
  auto* task = new (std::nothrow) MmTask();
  if (!task) return nullptr;
  task->thread = static_cast<pid_t>(syscall(SYS_gettid));
  const int policy = sched_getscheduler(task->thread);
  // The kernel reports reset-on-fork as a bit within the policy; with it left in, an ordinary
  // thread would not compare equal to SCHED_OTHER below.
  task->policy = policy < 0 ? SCHED_OTHER : (policy & ~SCHED_RESET_ON_FORK);
  sched_getparam(task->thread, &task->param);
  // -1 is a valid nice value as well as the error return, so only errno tells them apart.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(task->thread));
  task->nice = errno ? 0 : nice;
  // A thread already under another policy keeps it; it still gets a handle, and reverting that
  // changes nothing.
  if (task->policy == SCHED_OTHER) {
    sched_param rt{};
    rt.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // At most one flag gets set: nice is tried only when real-time is refused, taking 0 to -5, for
    // example.
    if (sched_setscheduler(task->thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &rt) == 0) task->changedPolicy = true;
    else if (setpriority(PRIO_PROCESS, static_cast<id_t>(task->thread), task->nice - 5) == 0) task->changedNice = true;
  }
  if (TaskIndex) *TaskIndex = 1;
  return task;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) {
  observePlatformCall(PlatformCall::RevertScheduler, reinterpret_cast<uintptr_t>(AvrtHandle));
  auto* task = static_cast<MmTask*>(AvrtHandle);
  if (!task || task->magic != MmTask::kMagic) return FALSE;
  // Acts on the recorded thread id, whichever thread calls.
  if (task->changedPolicy) sched_setscheduler(task->thread, task->policy, &task->param);
  if (task->changedNice) setpriority(PRIO_PROCESS, static_cast<id_t>(task->thread), task->nice);
  task->magic = 0;
  delete task;
  return TRUE;
}
