// The COM runtime and the scheduler shared by every backend of builds
// without Windows, with the simulated backend below them.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "platform/platform.h"
#include "simulated.h"

namespace {

// Each row after the first changes one argument of the call that works, so its result can be put
// down to that argument.
TEST(ComRuntime, CreatesOnlyTheEnumeratorInProcess) {
  const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Not a real object: the call has to refuse any outer pointer without touching it.
  IUnknown* outer = reinterpret_cast<IUnknown*>(16);
  const struct {
    const char* name;
    const GUID* clsid;
    IUnknown* outer;
    DWORD context;
    const GUID* iid;
    HRESULT expected;
  } rows[] = {
      {"enumerator", &CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, &IID_IMMDeviceEnumerator, S_OK},
      {"other class", &other, nullptr, CLSCTX_ALL, &IID_IMMDeviceEnumerator, REGDB_E_CLASSNOTREG},
      {"other interface", &CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, &IID_IAudioClient, E_NOINTERFACE},
      {"aggregation", &CLSID_MMDeviceEnumerator, outer, CLSCTX_ALL, &IID_IMMDeviceEnumerator,
       static_cast<HRESULT>(0x80040110)},
      {"out of process only", &CLSID_MMDeviceEnumerator, nullptr, 0x4, &IID_IMMDeviceEnumerator, REGDB_E_CLASSNOTREG},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts as non-null, so the check below shows that a failing call clears the pointer.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(*row.clsid, row.outer, row.context, *row.iid, &object), row.expected);
    EXPECT_EQ(object != nullptr, row.expected == S_OK);
    if (object) {
      auto* enumerator = static_cast<IMMDeviceEnumerator*>(object);
      // A count of 2 after AddRef shows that creation gave exactly one reference, so the second
      // Release has to reach 0.
      EXPECT_EQ(enumerator->AddRef(), 2u);
      EXPECT_EQ(enumerator->Release(), 1u);
      EXPECT_EQ(enumerator->Release(), 0u);
    }
  }
}

TEST(ComRuntime, OffersOnlyPlaybackEndpoints) {
  sim::reset(sim::Script{});
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&enumerator)),
            S_OK);
  const struct {
    const char* name;
    // Plain ints, cast at the call, so that values outside the enumerations can be tried.
    int flow;
    int role;
    HRESULT expected;
  } rows[] = {
      {"playback, console", eRender, eConsole, S_OK}, {"playback, communications", eRender, eCommunications, S_OK},
      {"recording", eCapture, eConsole, E_NOTFOUND},  {"no such flow", 7, eConsole, E_INVALIDARG},
      {"no such role", eRender, 9, E_INVALIDARG},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IMMDevice* endpoint = reinterpret_cast<IMMDevice*>(1);
    EXPECT_EQ(
        enumerator->GetDefaultAudioEndpoint(static_cast<EDataFlow>(row.flow), static_cast<ERole>(row.role), &endpoint),
        row.expected);
    EXPECT_EQ(endpoint != nullptr, row.expected == S_OK);
    if (endpoint) {
      // Zero means that the test held the only reference and the enumerator kept none.
      EXPECT_EQ(endpoint->Release(), 0u);
    }
  }
  enumerator->Release();
  EXPECT_EQ(sim::record().deviceRefs, 0);
  sim::reset(sim::Script{});
}

// Runs on a thread of its own, where COM is certain not to be initialized yet. S_FALSE counts as a
// success and needs its own CoUninitialize; after both, the count is back at zero and the next
// call gives S_OK again.
TEST(ComRuntime, ApartmentsCountPerThread) {
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
}

struct Scheduling {
  int policy;
  int priority;
  int nice;
  bool operator==(const Scheduling& o) const { return policy == o.policy && priority == o.priority && nice == o.nice; }
};

// Reads the calling thread's values, not the process's: on Linux the nice value belongs to a
// thread, hence the thread id. The reset-on-fork bit is masked out because the system reports it
// together with the policy.
Scheduling schedulingNow() {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  sched_param p{};
  sched_getparam(0, &p);
  return {sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, p.sched_priority,
          getpriority(PRIO_PROCESS, static_cast<id_t>(tid))};
}

// Raised where the system allows a thread real-time scheduling, left alone
// where not, and restored exactly by the revert.
TEST(Scheduler, CaptureTaskRaisesAndRestoresScheduling) {
  // On a thread of its own, so a change that was not reverted cannot reach later tests.
  std::thread([] {
    const Scheduling before = schedulingNow();
    bool realtimeAllowed = false;
    {
      // Tries real-time scheduling on a separate thread, since a success would change the very
      // state that `before` recorded.
      std::thread probe([&] {
        sched_param p{};
        p.sched_priority = sched_get_priority_min(SCHED_FIFO);
        realtimeAllowed = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
      });
      probe.join();
    }
    DWORD index = 0;
    HANDLE task = AvSetMmThreadCharacteristicsA("Capture", &index);
    ASSERT_NE(task, nullptr);
    const Scheduling during = schedulingNow();
    if (realtimeAllowed) {
      EXPECT_EQ(during.policy, SCHED_FIFO);
    } else {
      // Compares only the policy, so this branch makes no claim about priority or nice value
      // during the task.
      EXPECT_TRUE(during.policy == before.policy);
    }
    EXPECT_EQ(AvRevertMmThreadCharacteristics(task), TRUE);
    // Compares policy, priority and nice value together, so a partial restore fails.
    EXPECT_TRUE(schedulingNow() == before);
    EXPECT_EQ(AvRevertMmThreadCharacteristics(nullptr), FALSE);
  }).join();
}

}  // namespace
