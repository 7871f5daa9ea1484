#include "class/capture_control.h"

#include <cstdio>

namespace control {
namespace {

bool inUse(const Capture& c, HANDLE event) { return (c.hCaptureThread || c.pump) && event == c.runEvent.load(); }

void retire(Capture& c, HANDLE event) {
  if (inUse(c, event)) c.retiredEvents.push_back(event);
  else CloseHandle(event);
}

void closeRetiredEvents(Capture& c) {
  if (c.hCaptureThread || c.pump) return;
  for (HANDLE event : c.retiredEvents)
    if (event != c.hDataReady) CloseHandle(event);
  c.retiredEvents.clear();
}

// Waits for a capture thread that has ended or is about to: it ends by itself
// within one poll once capture is off or its set-up has failed.
void joinCaptureThread(Capture& c) {
  if (!c.hCaptureThread) return;
  WaitForSingleObject(c.hCaptureThread, INFINITE);
  CloseHandle(c.hCaptureThread);
  c.hCaptureThread = nullptr;
}

// Delivers the oldest staged packet; false when none is staged.
bool deliverOne(Capture& c) {
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  if (!c.queue.peek(&data, &bytes)) return false;
  const unsigned starts = c.starts;
  c.pump->deliver(data, bytes, c.blockAlign.load());
  // A start from inside the call has emptied the queue already.
  if (c.starts == starts) c.queue.pop();
  return true;
}

// Capture has just gone off: what is left winds down.
void switchOff(Capture& c) {
  if (c.state == CaptureState::On || (c.state == CaptureState::Failed && c.pump)) c.state = CaptureState::Stopping;
  else if (c.state == CaptureState::Failed) c.state = CaptureState::Off;
}

void endPump(Capture& c) {
  PumpHost* host = c.pump;
  c.pump = nullptr;
  if (c.state == CaptureState::On) {
    // The capture thread ended on its own: the run is failed until a stop.
    c.state = CaptureState::Failed;
    host->watchSignals(false);
  } else {
    // A start that failed while this pump wound down stays failed.
    if (c.state == CaptureState::Stopping) c.state = CaptureState::Off;
    printf("cbAfter is not running. \n");
  }
  joinCaptureThread(c);
  host->pumpEnded();
  closeRetiredEvents(c);
}

}  // namespace

void construct(Capture& c) {
  HANDLE previous = c.hDataReady;
  createDevice(c);
  if (previous && previous != c.hDataReady) retire(c, previous);
}

void start(Capture& c, PumpHost& host) {
  if (c.state == CaptureState::On || c.state == CaptureState::Failed) return;
  // An earlier run may still be finishing its last poll.
  joinCaptureThread(c);
  ++c.starts;
  c.queue.clear();
  c.bCapturing.store(1);
  c.state = CaptureState::Starting;

  // The start-up wait has an event of its own, set with the thread's first
  // data-ready set: a set left over from an earlier run, or one the pump
  // needs, can never pass for this thread's start.
  c.hStarted = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!c.hStarted) {
    c.state = CaptureState::Failed;
    return;
  }
  c.runEvent.store(c.hDataReady);
  c.hCaptureThread = beginCaptureThread(c);
  if (!c.hCaptureThread) {
    CloseHandle(c.hStarted);
    c.hStarted = nullptr;
    c.state = CaptureState::Failed;
    return;
  }
  HANDLE waitList[2] = {c.hStarted, c.hCaptureThread};
  const DWORD woken = WaitForMultipleObjects(2, waitList, FALSE, INFINITE);
  CloseHandle(c.hStarted);
  c.hStarted = nullptr;
  if (woken != WAIT_OBJECT_0) {
    joinCaptureThread(c);
    closeRetiredEvents(c);
    c.state = CaptureState::Failed;
    return;
  }
  c.state = CaptureState::On;
  host.watchSignals(true);
  // A pump still winding down from the earlier run carries on for this one.
  if (c.pump) return;
  c.pump = &host;
  host.queueTurn();
}

void stop(Capture& c, PumpHost& host) {
  printf("node-velora, stopCapture \n");
  if (c.bCapturing.load() == 0) return;
  c.bCapturing.store(0);
  host.watchSignals(false);
  switchOff(c);
}

void pumpWork(Capture& c) {
  const HANDLE event = c.runEvent.load();
  // Staged packets need no wait while on; once stopping they are dropped,
  // and the pump only waits for the thread's end.
  if (c.bCapturing.load() == 1 && !c.queue.empty()) return;
  // The thread's last act is a set of this event, so a wait that begins
  // before it always ends.
  if (c.threadEnded.load()) return;
  WaitForSingleObject(event, INFINITE);
}

void pumpAfter(Capture& c) {
  const unsigned starts = c.starts;
  auto on = [&] { return c.state == CaptureState::On && c.starts == starts; };
  for (int n = 0; n < kPacketsPerTurn && on() && deliverOne(c); ++n) {
  }
  // A run started during this turn has taken the pump over.
  if (c.starts != starts) {
    c.pump->queueTurn();
    return;
  }
  // Until its thread has ended the pump stays queued: while on, to deliver;
  // while stopping, to see the end without blocking this thread. The end is
  // read before the queue, so that nothing staged before it is missed.
  const bool threadEnded = c.threadEnded.load();
  if (!threadEnded || (on() && !c.queue.empty())) {
    c.pump->queueTurn();
    return;
  }
  endPump(c);
}

void shutdown(Capture& c) {
  c.bCapturing.store(0);
  switchOff(c);
  joinCaptureThread(c);
}

}  // namespace control
