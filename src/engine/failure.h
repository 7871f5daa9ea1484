// What a failed step means, decided once on the native side for every
// failure that reaches script: script maps the kind to its code and words,
// and reads neither step names nor HRESULTs to choose them.
#pragma once

#include <cstring>

#include "platform/platform.h"

// The steps that look an endpoint up, named once for the engine, the device
// query and the classification: there E_NOTFOUND means no such device.
constexpr char kDefaultEndpointStep[] = "GetDefaultAudioEndpoint";
constexpr char kDeviceStep[] = "GetDevice";
// An application's capture: the process looked up, watched, and its audio's
// activation.
constexpr char kProcessStep[] = "OpenProcess";
constexpr char kProcessEndedStep[] = "GetExitCodeProcess";
constexpr char kProcessLoopbackStep[] = "ActivateAudioInterfaceAsync";
// HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER) and (ERROR_PROCESS_ABORTED),
// for a process that is not running and one that ended.
constexpr HRESULT kNoSuchProcess = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kProcessEnded = static_cast<HRESULT>(0x8007042B);

enum class FailureKind {
  NotFound,     // no device of the id asked for, or no default one
  Gone,         // the device went away
  NoServer,     // no sound server (audio service) to reach, or it went away
  NoAnswer,     // the server is there but did not answer in time
  Refused,      // the server is there but takes no more clients
  AppNotFound,  // no running process of the pid asked for
  AppEnded,     // the process captured ended
  Unsupported,  // the platform cannot capture one application
  Other,
};
constexpr FailureKind kFailureKinds[] = {FailureKind::NotFound, FailureKind::Gone,        FailureKind::NoServer,
                                         FailureKind::NoAnswer, FailureKind::Refused,     FailureKind::AppNotFound,
                                         FailureKind::AppEnded, FailureKind::Unsupported, FailureKind::Other};

// As script sees it.
inline const char* failureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::NotFound: return "notFound";
    case FailureKind::Gone: return "gone";
    case FailureKind::NoServer: return "noServer";
    case FailureKind::NoAnswer: return "noAnswer";
    case FailureKind::Refused: return "refused";
    case FailureKind::AppNotFound: return "appNotFound";
    case FailureKind::AppEnded: return "appEnded";
    case FailureKind::Unsupported: return "unsupported";
    case FailureKind::Other: break;
  }
  return "other";
}

inline bool isStep(const char* step, const char* name) { return step && std::strcmp(step, name) == 0; }

inline FailureKind classifyFailure(HRESULT hr, const char* step) {
  if (isStep(step, kProcessStep)) return FailureKind::AppNotFound;
  if (isStep(step, kProcessEndedStep)) return FailureKind::AppEnded;
  // No such loopback here: an old Windows (E_NOTIMPL, no class), or Wine,
  // which takes the device path for an endpoint id it does not know.
  if (isStep(step, kProcessLoopbackStep) &&
      (hr == E_NOTIMPL || hr == REGDB_E_CLASSNOTREG || hr == static_cast<HRESULT>(0x80070002)))
    return FailureKind::Unsupported;
  if (hr == E_CONNECTION_REFUSED) return FailureKind::Refused;
  if (hr == E_TIMEOUT) return FailureKind::NoAnswer;
  if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING) return FailureKind::NoServer;
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) return FailureKind::Gone;
  const bool byId = isStep(step, kDeviceStep);
  const bool lookup = byId || isStep(step, kDefaultEndpointStep);
  // E_INVALIDARG: what Wine's GetDevice gives for an id it has no endpoint for.
  if (lookup && (hr == E_NOTFOUND || (byId && hr == E_INVALIDARG))) return FailureKind::NotFound;
  return FailureKind::Other;
}
