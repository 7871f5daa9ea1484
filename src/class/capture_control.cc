#include "class/capture_control.h"

#include <cstdio>

void ClassCapture::staged() { SetEvent(runEvent.load()); }

void ClassCapture::polled(bool stagedAny, bool first) {
  if (!stagedAny) run.queue.push(nullptr, 0, PacketQueue::Meta{});
  SetEvent(runEvent.load());
  // Ends the start-up wait; the thread never touches the handle again.
  if (first && hStarted) SetEvent(hStarted);
}

void ClassCapture::ended(bool setUp) {
  // Nobody waits on the run's event for a thread that never set up.
  if (setUp) SetEvent(runEvent.load());
  if (!run.announced.load() && hStarted) SetEvent(hStarted);
}

namespace control {
namespace {

bool inUse(const ClassCapture& c, HANDLE event) { return (c.run.joinable() || c.pump) && event == c.runEvent.load(); }

void retire(ClassCapture& c, HANDLE event) {
  if (inUse(c, event)) c.retiredEvents.push_back(event);
  else CloseHandle(event);
}

void closeRetiredEvents(ClassCapture& c) {
  if (c.run.joinable() || c.pump) return;
  for (HANDLE event : c.retiredEvents)
    if (event != c.hDataReady) CloseHandle(event);
  c.retiredEvents.clear();
}

// Delivers the oldest staged packet; false when none is staged.
bool deliverOne(ClassCapture& c) {
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  if (!c.run.queue.peek(&data, &bytes)) return false;
  const unsigned starts = c.starts;
  c.pump->deliver(data, bytes, c.run.blockAlign.load());
  // A start from inside the call has emptied the queue already.
  if (c.starts == starts) c.run.queue.pop();
  return true;
}

// Capture has just gone off: what is left winds down.
void switchOff(ClassCapture& c) {
  if (c.state == CaptureState::On || (c.state == CaptureState::Failed && c.pump)) c.state = CaptureState::Stopping;
  else if (c.state == CaptureState::Failed) c.state = CaptureState::Off;
}

void endPump(ClassCapture& c) {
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
  c.run.join();
  host->pumpEnded();
  closeRetiredEvents(c);
}

}  // namespace

void createDevice(ClassCapture& c) {
  c.run.log("node-velora, createDevice. \n");
  CoInitialize(nullptr);

  IMMDeviceEnumerator* pEnumerator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&pEnumerator));
  IMMDevice* previous = c.pDevice;
  if (FAILED(hr)) {
    printf("node-velora:GetDefaultDevice hr: %x \n", static_cast<unsigned>(hr));
    c.pDevice = nullptr;
    if (previous) previous->Release();
    c.run.log("Get default device failed.");
    return;
  }

  IMMDevice* endpoint = nullptr;
  pEnumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint);
  pEnumerator->Release();

  // A running capture holds its own client of the earlier endpoint, and no
  // capture thread is setting up now (start blocks for that), so the
  // construction's reference can go.
  c.pDevice = endpoint;
  if (previous) previous->Release();
  if (!endpoint) {
    c.run.log("Get default device failed.");
    return;
  }
  c.hDataReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void construct(ClassCapture& c) {
  HANDLE previous = c.hDataReady;
  createDevice(c);
  if (previous && previous != c.hDataReady) retire(c, previous);
}

void start(ClassCapture& c, PumpHost& host) {
  if (c.state == CaptureState::On || c.state == CaptureState::Failed) return;
  // An earlier run may still be finishing its last poll.
  c.run.join();
  ++c.starts;
  c.run.queue.clear();
  c.run.capturing.store(1);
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
  // Without an event the run ends before it sets up.
  if (!c.run.start(c.hDataReady ? c.pDevice : nullptr)) {
    CloseHandle(c.hStarted);
    c.hStarted = nullptr;
    c.state = CaptureState::Failed;
    return;
  }
  WaitForSingleObject(c.hStarted, INFINITE);
  CloseHandle(c.hStarted);
  c.hStarted = nullptr;
  if (!c.run.announced.load()) {
    c.run.join();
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

void stop(ClassCapture& c, PumpHost& host) {
  printf("node-velora, stopCapture \n");
  if (c.run.capturing.load() == 0) return;
  c.run.capturing.store(0);
  host.watchSignals(false);
  switchOff(c);
}

void pumpWork(ClassCapture& c) {
  const HANDLE event = c.runEvent.load();
  // Staged packets need no wait while on; once stopping they are dropped,
  // and the pump only waits for the thread's end.
  if (c.run.capturing.load() == 1 && !c.run.queue.empty()) return;
  // The thread's last act is a set of this event, so a wait that begins
  // before it always ends.
  if (c.run.threadEnded.load()) return;
  WaitForSingleObject(event, INFINITE);
}

void pumpAfter(ClassCapture& c) {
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
  const bool threadEnded = c.run.threadEnded.load();
  if (!threadEnded || (on() && !c.run.queue.empty())) {
    c.pump->queueTurn();
    return;
  }
  endPump(c);
}

void shutdown(ClassCapture& c) {
  c.run.capturing.store(0);
  switchOff(c);
  c.run.join();
}

}  // namespace control
