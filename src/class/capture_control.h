// The class's run rules: starting and stopping a capture's runs, and the
// delivery pump that carries the capture thread's packets to the script
// thread. Free of the script host, which it reaches through a PumpHost, so
// that it can be driven on its own. Everything here runs on the script
// thread except pumpWork(), which runs on a pool thread.
#pragma once

#include <cstdint>

#include "engine/capture_engine.h"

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

namespace control {

// Bounds one pump turn so that a script slower than the audio still gets its
// timers and I/O in; the rest waits in the queue for the next turn.
constexpr int kPacketsPerTurn = 256;

// A construction: acquires the default endpoint, and retires the event it
// replaces once nothing can still be using it.
void construct(Capture& capture);
// Starts a run unless one is on or failed. Blocks until the new capture
// thread's first signal or its end; an end first is a failed start.
void start(Capture& capture, PumpHost& host);
// Writes the stop line; a run that is on or failed is switched off. Does not
// wait for the capture thread or the pump.
void stop(Capture& capture, PumpHost& host);
// The two halves of a pump turn.
void pumpWork(Capture& capture);
void pumpAfter(Capture& capture);
// The host is going away: capture goes off and the capture thread is joined.
// A live pump then ends at its next turn.
void shutdown(Capture& capture);
inline bool pumpAlive(const Capture& capture) { return capture.pump != nullptr; }

}  // namespace control
