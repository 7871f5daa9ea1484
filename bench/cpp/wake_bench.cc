// What the class's threads cost per packet before any audio or script work:
// the same hand-offs, with nothing else done. A capture thread sleeps 10 ms
// and sets the data-ready event (the module's own event layer); a pool of 4
// workers built like libuv's (one queue, one lock, one condition variable)
// runs the pump's work, a wait on that event, then wakes the loop through an
// eventfd, as uv_async_send does; the loop thread waits in epoll, reads the
// eventfd and queues the next turn. Beside it the floor's pattern: one thread
// that sleeps 10 ms per packet, as a Node timer does. Prints JSON: per role,
// CPU microseconds and wake-ups (timeslices) per packet.
//   wake_bench [packets]      (default 500)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

struct Use {
  double cpuUs = 0;
  double slices = 0;
};

long threadId() { return syscall(SYS_gettid); }

// CPU time and timeslices of one thread of this process, from schedstat.
Use useOf(long tid) {
  Use u;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    unsigned long long ns = 0, wait = 0, slices = 0;
    if (std::fscanf(f, "%llu %llu %llu", &ns, &wait, &slices) == 3) u = Use{ns / 1000.0, static_cast<double>(slices)};
    std::fclose(f);
  }
  return u;
}

void pause10ms() { Sleep(10); }

// The floor: one thread, one sleep per packet.
Use floorPattern(int packets) {
  Use before, after;
  std::thread t([&] {
    const long me = threadId();
    before = useOf(me);
    for (int i = 0; i < packets; ++i) pause10ms();
    after = useOf(me);
  });
  t.join();
  return Use{after.cpuUs - before.cpuUs, after.slices - before.slices};
}

// libuv's pool, reduced to what a turn of the pump does in it.
class Pool {
 public:
  explicit Pool(int threads, HANDLE event, int loopFd) : event_(event), loopFd_(loopFd) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    more_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  void queueTurn() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++queued_;
    }
    more_.notify_one();
  }
  std::vector<long> ids() {
    std::lock_guard<std::mutex> hold(lock_);
    return ids_;
  }

 private:
  void work() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ids_.push_back(threadId());
    }
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        more_.wait(hold, [this] { return queued_ > 0 || quit_; });
        if (quit_) return;
        --queued_;
      }
      WaitForSingleObject(event_, INFINITE);
      const uint64_t one = 1;
      if (write(loopFd_, &one, sizeof one) != sizeof one) std::abort();
    }
  }

  HANDLE event_;
  int loopFd_;
  std::mutex lock_;
  std::condition_variable more_;
  int queued_ = 0;
  bool quit_ = false;
  std::vector<long> ids_;
  std::vector<std::thread> workers_;
};

struct ClassUse {
  Use capture, pool, loop;
};

ClassUse classPattern(int packets) {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const int loopFd = eventfd(0, EFD_NONBLOCK);
  const int epoll = epoll_create1(0);
  epoll_event interest{};
  interest.events = EPOLLIN;
  epoll_ctl(epoll, EPOLL_CTL_ADD, loopFd, &interest);
  std::atomic<bool> capturing{true};
  std::atomic<long> captureId{0};
  ClassUse out;
  {
    Pool pool(4, event, loopFd);
    std::thread capture([&] {
      captureId = threadId();
      while (capturing.load()) {
        pause10ms();
        SetEvent(event);
      }
    });
    while (!captureId.load()) std::this_thread::yield();
    const long loopId = threadId();
    pool.queueTurn();
    // Past the threads' start-up.
    for (int warm = 0; warm < 10;) {
      epoll_event got;
      if (epoll_wait(epoll, &got, 1, -1) != 1) continue;
      uint64_t n;
      if (read(loopFd, &n, sizeof n) == sizeof n) ++warm;
      pool.queueTurn();
    }
    const std::vector<long> poolIds = pool.ids();
    auto poolUse = [&] {
      Use sum;
      for (long id : poolIds) {
        const Use u = useOf(id);
        sum.cpuUs += u.cpuUs;
        sum.slices += u.slices;
      }
      return sum;
    };
    const Use c0 = useOf(captureId), p0 = poolUse(), l0 = useOf(loopId);
    for (int done = 0; done < packets;) {
      epoll_event got;
      if (epoll_wait(epoll, &got, 1, -1) != 1) continue;
      uint64_t n;
      if (read(loopFd, &n, sizeof n) == sizeof n) ++done;
      pool.queueTurn();
    }
    const Use c1 = useOf(captureId), p1 = poolUse(), l1 = useOf(loopId);
    out.capture = Use{c1.cpuUs - c0.cpuUs, c1.slices - c0.slices};
    out.pool = Use{p1.cpuUs - p0.cpuUs, p1.slices - p0.slices};
    out.loop = Use{l1.cpuUs - l0.cpuUs, l1.slices - l0.slices};
    capturing = false;
    capture.join();
    // The last queued turn waits for a set that no capture thread makes now.
    SetEvent(event);
  }
  close(epoll);
  close(loopFd);
  CloseHandle(event);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int packets = argc > 1 ? std::atoi(argv[1]) : 500;
  const Use f = floorPattern(packets);
  const ClassUse c = classPattern(packets);
  auto per = [&](const Use& u) {
    return "{\"cpuUs\":" + std::to_string(u.cpuUs / packets) + ",\"wakeUps\":" + std::to_string(u.slices / packets) +
           "}";
  };
  std::printf("{\"packets\":%d,\"floor\":%s,\"capture\":%s,\"pool\":%s,\"loop\":%s}\n", packets, per(f).c_str(),
              per(c.capture).c_str(), per(c.pool).c_str(), per(c.loop).c_str());
  return 0;
}
