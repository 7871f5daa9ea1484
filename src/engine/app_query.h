// What plays now, one entry per process, asked the way Windows offers it:
// the session manager of each playback endpoint (IAudioSessionManager2), and
// each session's process (IAudioSessionControl2). Free of any script-host
// dependency, like the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

struct ApplicationStream {
  // The session's instance identifier: a sink input's index off Windows.
  std::string id;
  // Its display name (off Windows the stream's media name); may be empty.
  std::string name;
  // The id of the endpoint it plays to, as the device list gives it.
  std::string device;
};

struct ApplicationInfo {
  uint32_t pid = 0;
  std::string name;
  // The executable's file name, without its folder; may be empty.
  std::string binary;
  std::vector<ApplicationStream> streams;
};

// The session's instance identifier in UTF-8; empty where it gives none.
std::string sessionInstanceId(IAudioSessionControl* control);

// Every process with a session that plays now (AudioSessionStateActive), in
// order of pid, its streams in the order of the endpoints and their
// sessions. A session of no single process and the system sounds' are left
// out, and so is an endpoint that goes away while it is asked. S_OK, or the
// failure of the step named in `failedStep`. Initialises COM on the calling
// thread for the time of the call.
HRESULT listApplications(std::vector<ApplicationInfo>* applications, const char** failedStep);
