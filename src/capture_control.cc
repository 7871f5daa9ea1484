#include "capture_control.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "capture_engine.h"

namespace control {
namespace {

// The thread of the latest run until it is joined, and the event it sets.
HANDLE hCaptureThread = nullptr;
HANDLE threadEvent = nullptr;
// The number of the latest start.
unsigned currentRun = 0;
// The run the pump serves and the event it waits on: written here, read by
// pumpWork on a pool thread. A run is served only once the thread of the
// one before has ended, and the event is stored before the run.
std::atomic<unsigned> servedRun{0};
std::atomic<HANDLE> servedEvent{nullptr};
// Set while the pump lives: from its first queued turn to its last one.
PumpHost* pump = nullptr;
// Events that constructions replaced, closed once no thread or pump can
// still be using them.
std::vector<HANDLE> retiredEvents;
// Bounds one pump turn so that a script slower than the audio still gets its
// timers and I/O in; the rest waits in the queue for the next turn.
constexpr int kPacketsPerTurn = 256;

bool inUse(HANDLE event) { return (hCaptureThread && event == threadEvent) || (pump && event == servedEvent.load()); }

void retire(HANDLE event) {
  if (inUse(event))
    retiredEvents.push_back(event);
  else
    CloseHandle(event);
}

void closeRetiredEvents() {
  if (hCaptureThread || pump) return;
  for (HANDLE event : retiredEvents)
    if (event != hDataReady) CloseHandle(event);
  retiredEvents.clear();
}

// Waits for a capture thread that has ended or is about to: it ends by itself
// within one poll once capture is off or its set-up has failed.
void joinCaptureThread() {
  if (!hCaptureThread) return;
  WaitForSingleObject(hCaptureThread, INFINITE);
  CloseHandle(hCaptureThread);
  hCaptureThread = nullptr;
  threadEvent = nullptr;
}

bool ended(unsigned run) { return endedRun.load() >= run; }

// Delivers the oldest staged packet; false when none is staged.
bool deliverOne() {
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  if (!captureQueue.peek(&data, &bytes)) return false;
  const unsigned run = currentRun;
  pump->deliver(data, bytes, blockAlign.load());
  // A start from inside the call has emptied the queue already.
  if (currentRun == run) captureQueue.pop();
  return true;
}

}  // namespace

void construct() {
  HANDLE previous = hDataReady;
  createDevice();
  if (previous && previous != hDataReady) retire(previous);
}

void start(PumpHost& host) {
  if (bCapturing.load() != 0) return;
  // An earlier run may still be finishing its last poll.
  joinCaptureThread();
  const unsigned run = currentRun = newRunNumber();
  captureQueue.clear();
  bCapturing.store(1);

  // The start-up wait has an event of its own, set with the thread's first
  // data-ready set: a set left over from an earlier run, or one the pump
  // needs, can never pass for this thread's start.
  HANDLE started = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!started) return;
  threadEvent = hDataReady;
  hCaptureThread = beginCaptureThread(RunSignals{run, threadEvent, started});
  if (!hCaptureThread) {
    threadEvent = nullptr;
    CloseHandle(started);
    return;
  }
  HANDLE waitList[2] = {started, hCaptureThread};
  const DWORD woken = WaitForMultipleObjects(2, waitList, FALSE, INFINITE);
  CloseHandle(started);
  if (woken != WAIT_OBJECT_0) {
    joinCaptureThread();
    closeRetiredEvents();
    return;
  }
  host.watchSignals(true);
  servedEvent.store(threadEvent);
  servedRun.store(run);
  // A pump still winding down from the earlier run carries on for this one.
  if (pump) return;
  pump = &host;
  host.queueTurn();
}

void stop(PumpHost& host) {
  printf("node-velora, stopCapture \n");
  if (bCapturing.load() == 0) return;
  bCapturing.store(0);
  host.watchSignals(false);
}

void pumpWork() {
  const unsigned run = servedRun.load();
  const HANDLE event = servedEvent.load();
  // Staged packets need no wait while on; once stopping they are dropped,
  // and the pump only waits for the thread's end.
  if (bCapturing.load() == 1 && !captureQueue.empty()) return;
  // The thread's last act is a set of this event, so a wait that begins
  // before it always ends.
  if (ended(run)) return;
  WaitForSingleObject(event, INFINITE);
}

void pumpAfter() {
  const unsigned run = servedRun.load();
  auto on = [run] { return bCapturing.load() == 1 && currentRun == run; };
  for (int n = 0; n < kPacketsPerTurn && on() && servedRun.load() == run && deliverOne(); ++n) {
  }
  // A run started during this turn has taken the pump over.
  if (servedRun.load() != run) {
    pump->queueTurn();
    return;
  }
  // Until its thread has ended the pump stays queued: while on, to deliver;
  // while stopping, to see the end without blocking this thread. The end is
  // read before the queue, so that nothing staged before it is missed.
  const bool threadEnded = ended(run);
  if (!threadEnded || (on() && !captureQueue.empty())) {
    pump->queueTurn();
    return;
  }
  PumpHost* host = pump;
  pump = nullptr;
  if (on()) {
    // The capture thread ended on its own: the run is failed until a stop.
    host->watchSignals(false);
  } else {
    printf("cbAfter is not running. \n");
  }
  joinCaptureThread();
  host->pumpEnded();
  closeRetiredEvents();
}

void shutdown() {
  bCapturing.store(0);
  joinCaptureThread();
}

bool pumpAlive() { return pump != nullptr; }

}  // namespace control
