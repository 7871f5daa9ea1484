// What plays on the server, for an application's capture: every sink input
// with its process and the index a monitor stream of it is made with, and
// each sink's monitor source; asked without waiting, answered at the
// connection's pumps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "connection.h"
#include "platform/platform.h"

namespace velora_pulse {

struct Player {
  uint32_t input = 0;
  uint32_t sink = 0;
  // PipeWire's pulse server takes a node's object.serial, not its index
  // (with the index it monitors the whole sink, and says nothing).
  uint32_t monitorIndex = 0;
  DWORD pid = 0;  // 0 where the application did not say
};

class PlayerListing {
 public:
  explicit PlayerListing(Connection& connection) : connection_(connection) {}
  PlayerListing(const PlayerListing&) = delete;
  PlayerListing& operator=(const PlayerListing&) = delete;
  ~PlayerListing() { cancel(); }

  // Starts a new question; false when it could not be asked.
  bool ask();
  bool asking() const { return sinksOp_ || playersOp_; }
  // The last answer is whole.
  bool answered() const { return !asking() && sinksDone_ && playersDone_; }
  void cancel();
  // Ends the operations that have finished; call after each pump.
  void collect();

  std::vector<Player> players;
  std::map<uint32_t, std::string> monitors;

 private:
  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* raw);
  static void onPlayer(pa_context*, const pa_sink_input_info* info, int eol, void* raw);

  Connection& connection_;
  pa_operation* sinksOp_ = nullptr;
  pa_operation* playersOp_ = nullptr;
  bool sinksDone_ = false;
  bool playersDone_ = false;
};

// Whether `pid` is `root` or one of its descendants, as /proc tells now.
bool inProcessTree(DWORD pid, DWORD root);

}  // namespace velora_pulse
