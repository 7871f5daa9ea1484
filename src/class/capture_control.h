// The class's run rules: its construction, starting and stopping its runs,
// and the delivery pump that carries the capture thread's packets to the
// script thread. Free of the script host, which it reaches through a
// PumpHost, so that it can be driven on its own. Everything here runs on the
// script thread except pumpWork(), which runs on a pool thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/capture_run.h"

enum class CaptureState {
  Off,       // no thread, no pump
  Starting,  // the thread sets up; the start waits for its first signal
  On,        // the thread polls; the pump delivers
  Failed,    // capture is on but no thread runs: it never started, or ended on its own
  Stopping,  // capture is off; the thread and the pump finish their turn
};

// What the control needs of the script host.
class PumpHost {
 public:
  // Queues one turn: pumpWork() on a pool thread, then pumpAfter() back on
  // the script thread.
  virtual void queueTurn() = 0;
  // The pump's last turn is over; nothing of it is queued any more.
  virtual void pumpEnded() = 0;
  // Calls the registered function with one packet. The bytes stay valid for
  // the whole call.
  virtual void deliver(const uint8_t* data, uint32_t bytes, uint32_t frameBytes) = 0;
  // Starts or stops the SIGINT and SIGTERM watchers.
  virtual void watchSignals(bool on) = 0;

 protected:
  ~PumpHost() = default;
};

// The class's capture: its run, the endpoint and event of its latest
// construction, and the pump's state. Its runs set the run's event for each
// packet and after each poll, with an empty packet for a poll that found
// none, which scripts rely on.
class ClassCapture final : private Delivery {
 public:
  ClassCapture() : run(*this) {}

  CaptureRun run;
  // Endpoint of the latest construction, or null.
  IMMDevice* pDevice = nullptr;
  // Data-ready event of the latest construction that found an endpoint.
  HANDLE hDataReady = nullptr;
  // The event the run's thread sets and its pump waits on: what hDataReady
  // held at the start, whatever later constructions make of it.
  std::atomic<HANDLE> runEvent{nullptr};
  // The start-up wait's event, until the run's first poll or its end.
  HANDLE hStarted = nullptr;

  CaptureState state = CaptureState::Off;
  // Counts starts: a pump turn that outlives a start inside it finds out.
  unsigned starts = 0;
  // The pump's host while a pump lives.
  PumpHost* pump = nullptr;
  // Events that constructions replaced, closed once nothing can still use
  // them.
  std::vector<HANDLE> retiredEvents;

 private:
  void staged() override;
  void polled(bool stagedAny, bool first) override;
  void ended(bool setUp) override;
};

namespace control {

// Bounds one pump turn so that a script slower than the audio still gets its
// timers and I/O in; the rest waits in the queue for the next turn.
constexpr int kPacketsPerTurn = 256;

// Acquires the default endpoint and a new event, with the class's log lines.
void createDevice(ClassCapture& capture);
// A construction: createDevice, and the event it replaces retired once
// nothing can still be using it.
void construct(ClassCapture& capture);
// Starts a run unless one is on or failed. Blocks until the new capture
// thread's first signal or its end; an end first is a failed start.
void start(ClassCapture& capture, PumpHost& host);
// Writes the stop line; a run that is on or failed is switched off. Does not
// wait for the capture thread or the pump.
void stop(ClassCapture& capture, PumpHost& host);
// The two halves of a pump turn.
void pumpWork(ClassCapture& capture);
void pumpAfter(ClassCapture& capture);
// The host is going away: capture goes off and the capture thread is joined.
// A live pump then ends at its next turn.
void shutdown(ClassCapture& capture);
inline bool pumpAlive(const ClassCapture& capture) { return capture.pump != nullptr; }

}  // namespace control
