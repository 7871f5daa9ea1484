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

enum class FailureKind {
  NotFound,  // no device of the id asked for, or no default one
  Gone,      // the device went away
  NoServer,  // no sound server (audio service) to reach, or it went away
  NoAnswer,  // the server is there but did not answer in time
  Refused,   // the server is there but takes no more clients
  Other,
};
constexpr FailureKind kFailureKinds[] = {FailureKind::NotFound, FailureKind::Gone,    FailureKind::NoServer,
                                         FailureKind::NoAnswer, FailureKind::Refused, FailureKind::Other};

// As script sees it.
inline const char* failureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::NotFound: return "notFound";
    case FailureKind::Gone: return "gone";
    case FailureKind::NoServer: return "noServer";
    case FailureKind::NoAnswer: return "noAnswer";
    case FailureKind::Refused: return "refused";
    case FailureKind::Other: break;
  }
  return "other";
}

inline FailureKind classifyFailure(HRESULT hr, const char* step) {
  if (hr == E_CONNECTION_REFUSED) return FailureKind::Refused;
  if (hr == E_TIMEOUT) return FailureKind::NoAnswer;
  if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING) return FailureKind::NoServer;
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) return FailureKind::Gone;
  const bool byId = step && std::strcmp(step, kDeviceStep) == 0;
  const bool lookup = byId || (step && std::strcmp(step, kDefaultEndpointStep) == 0);
  // E_INVALIDARG: what Wine's GetDevice gives for an id it has no endpoint for.
  if (lookup && (hr == E_NOTFOUND || (byId && hr == E_INVALIDARG))) return FailureKind::NotFound;
  return FailureKind::Other;
}
