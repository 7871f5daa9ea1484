/*
 * Lists the server's sinks and sink inputs, and tells from /proc whether one process descends from
 * another. ask() only starts the two queries; the callbacks fill the lists and set a done flag
 * each while the connection's loop is dispatched. collect() then releases finished operations, and
 * cancel() abandons those still running.
 */
#include "players.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velora_pulse {

namespace {

uint32_t numberOf(const char* text, uint32_t otherwise) {
  if (!text || !*text) return otherwise;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // The whole text must be a number: "42" gives 42, "42x" gives `otherwise`.
  return *end == 0 && value <= 0xFFFFFFFFul ? static_cast<uint32_t>(value) : otherwise;
}

DWORD parentOf(DWORD pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
  FILE* stat = std::fopen(path, "re");
  if (!stat) return 0;
  char line[512];
  const size_t got = std::fread(line, 1, sizeof line - 1, stat);
  std::fclose(stat);
  line[got] = 0;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const char* end = std::strrchr(line, ')');
  unsigned parent = 0;
  // The skipped state is not counted as a match, hence 1. "12 (a) b) S 7" gives 7; a failure gives
  // 0, which ends the walk in inProcessTree().
  if (!end || std::sscanf(end + 1, " %*c %u", &parent) != 1) return 0;
  return parent;
}

}  // namespace

bool inProcessTree(DWORD pid, DWORD root) {
  // Deep enough for any real tree; a cycle cannot hold it.
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == root) return true;
    pid = parentOf(pid);
  }
  // The loop stops at pid 1 without comparing it, so a root of 1 is matched here.
  return pid == root;
}

bool PlayerListing::ask() {
  // An earlier query's callbacks hold `this` and would add their entries to the new lists.
  cancel();
  players.clear();
  monitors.clear();
  sinksDone_ = playersDone_ = false;
  const PulseLibrary* pa = connection_.pa();
  sinksOp_ = pa->pa_context_get_sink_info_list(connection_.context(), onSink, this);
  playersOp_ = pa->pa_context_get_sink_input_info_list(connection_.context(), onPlayer, this);
  if (sinksOp_ && playersOp_) return true;
  // One query may have started though the other failed; half a listing is not kept.
  cancel();
  return false;
}

void PlayerListing::cancel() {
  const PulseLibrary* pa = connection_.pa();
  for (pa_operation** op : {&sinksOp_, &playersOp_}) {
    if (!*op) continue;
    pa->pa_operation_cancel(*op);
    pa->pa_operation_unref(*op);
    *op = nullptr;
  }
}

void PlayerListing::collect() {
  const PulseLibrary* pa = connection_.pa();
  for (pa_operation** op : {&sinksOp_, &playersOp_}) {
    // Releasing a finished operation leaves the lists and done flags as they are.
    if (!*op || pa->pa_operation_get_state(*op) == PA_OPERATION_RUNNING) continue;
    pa->pa_operation_unref(*op);
    *op = nullptr;
  }
}

void PlayerListing::onSink(pa_context*, const pa_sink_info* info, int eol, void* raw) {
  auto* self = static_cast<PlayerListing*>(raw);
  // eol is positive at the end and negative on an error, so the done flag means finished, not
  // complete.
  if (eol != 0 || !info) {
    self->sinksDone_ = true;
    return;
  }
  if (info->monitor_source_name) self->monitors[info->index] = info->monitor_source_name;
}

void PlayerListing::onPlayer(pa_context*, const pa_sink_input_info* info, int eol, void* raw) {
  auto* self = static_cast<PlayerListing*>(raw);
  if (eol != 0 || !info) {
    self->playersDone_ = true;
    return;
  }
  const PulseLibrary* pa = self->connection_.pa();
  Player p;
  p.input = info->index;
  p.sink = info->sink;
  p.monitorIndex =
      numberOf(info->proplist ? pa->pa_proplist_gets(info->proplist, "object.serial") : nullptr, info->index);
  // A missing or malformed process id becomes 0, which inProcessTree() matches to no nonzero root.
  p.pid = numberOf(info->proplist ? pa->pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr, 0);
  self->players.push_back(p);
}

}  // namespace velora_pulse
