// News of what plays and of the playback devices, for a caller that lists
// them again: a thread of its own registers with the platform for changes
// of the endpoints (IMMNotificationClient), of each endpoint's sessions
// (IAudioSessionNotification) and of each session (IAudioSessionEvents).
// After each change it brings its registrations up to date (an endpoint or
// a session that came or went) and then tells its owner that something
// changed, not what.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/com_object.h"
#include "engine/run_thread.h"
#include "platform/platform.h"

class SessionWatch {
 public:
  // Called on the watch's thread after each change, never after stop().
  using Changed = void (*)(void* context);

  SessionWatch(Changed changed, void* context) : changed_(changed), context_(context) {}
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;
  ~SessionWatch() { stop(); }

  // Starts the thread and waits until it has registered with the
  // enumerator: that registration's result. The endpoints and sessions are
  // registered afterwards, on the thread.
  HRESULT start();
  // Undoes every registration and joins the thread.
  void stop();

 private:
  struct Endpoint {
    std::string id;
    ComPtr<IAudioSessionManager2> manager;
    // S_FALSE: its client hears of every session, which take none of their own.
    bool hearsAll = false;
    bool seen = false;
  };
  struct Session {
    std::string key;
    ComPtr<IAudioSessionControl> control;
    bool seen = false;
  };

  static void main(void* self);
  void run();
  void update();
  void updateEndpoints(IMMDeviceCollection* collection);
  void updateSessions(Endpoint* endpoint);
  void dropUnseen();

  const Changed changed_;
  void* const context_;
  RunThread thread_;
  HANDLE started_ = nullptr;
  HANDLE quit_ = nullptr;
  // Set by every client's call, from the platform's threads.
  HANDLE news_ = nullptr;
  HRESULT startResult_ = E_FAIL;
  // The thread's own from here on.
  ComPtr<IMMDeviceEnumerator> enumerator_;
  ComPtr<IMMNotificationClient> devicesClient_;
  ComPtr<IAudioSessionNotification> sessionsClient_;
  ComPtr<IAudioSessionEvents> sessionClient_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::vector<std::unique_ptr<Session>> sessions_;
};
