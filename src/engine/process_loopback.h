// Capture of one application: an audio client of a process tree's audio (or
// of everything but it), activated as Windows 10 2004 and later activate
// one, and the process it follows.
#pragma once

#include "platform/platform.h"

// Waits at most kActivationWaitMs for the activation to complete.
constexpr DWORD kActivationWaitMs = 2000;

// S_OK with a new reference in `client`, or the activation's failure.
HRESULT activateProcessLoopback(DWORD processId, bool exclude, IAudioClient** client);

// A handle of a running process, closed when it goes.
class WatchedProcess {
 public:
  explicit WatchedProcess(DWORD processId)
      : handle_(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId)) {}
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;
  ~WatchedProcess() {
    if (handle_) CloseHandle(handle_);
  }
  bool found() const { return handle_ != nullptr; }
  bool running() const {
    DWORD code = 0;
    return handle_ && GetExitCodeProcess(handle_, &code) && code == STILL_ACTIVE;
  }

 private:
  HANDLE handle_;
};
