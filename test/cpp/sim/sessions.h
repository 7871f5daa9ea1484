// The simulated backend's audio sessions: each endpoint's, scripted by its
// id, behind the session manager that IMMDevice::Activate gives; and the
// clients registered for their news, told as Windows tells them (or, with
// news for all, as the backends elsewhere do).
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

struct Session {
  std::string instanceId;
  DWORD pid = 0;
  // AUDCLNT_S_NO_SINGLE_PROCESS for a session of several processes.
  HRESULT pidResult = S_OK;
  std::string displayName;
  AudioSessionState state = AudioSessionStateActive;
  bool systemSounds = false;
  // A property store of the application's name and binary, as off Windows;
  // without one (Windows' way) the process's image names it.
  bool store = true;
  std::string applicationName;
  std::string binary;
};

// The sessions of the endpoint with id `endpointId` from now on. Its
// clients hear of it: each new session (by instance id) as OnSessionCreated
// of the endpoint's manager clients, each whose state changed, or that went
// (as AudioSessionStateExpired), as OnStateChanged of that session's. With
// news for all, every manager client once, with a null session, instead.
void setSessions(const std::string& endpointId, std::vector<Session> sessions);
// Off Windows' way: RegisterSessionNotification gives S_FALSE and sessions
// take no clients (E_NOTIMPL).
void setSessionNewsForAll(bool all);
// Makes the n-th GetSessionEnumerator from now on (from 1) fail with `hr`.
void failSessionEnumerator(unsigned nth, HRESULT hr);

struct SessionRecord {
  unsigned managerClients = 0;
  unsigned sessionClients = 0;
  // Managers, enumerators and session controls not yet released.
  int objects = 0;
  unsigned enumerations = 0;
};
SessionRecord sessionRecord();

// For reset(): no sessions, clients or failures.
void resetSessions();
// The manager of the endpoint `endpointId`, for IMMDevice::Activate.
HRESULT activateSessionManager(const std::string& endpointId, void** manager);

}  // namespace sim
