// What an audio backend provides below the shared COM runtime: its playback
// endpoints, and news of a change of the default one. Everything else the
// engine reaches through an endpoint's interfaces.
#pragma once

#include <vector>

#include "platform/platform.h"

namespace platform {

// Each must return within a bounded time, also when the sound server hangs.

// What script is told of the backend: its name ("pulse"), whose terms its
// errors speak, and the longest one call waits on the sound server before
// it fails with E_TIMEOUT.
const char* backendName();
unsigned serverBudgetMs();

// A new reference to the default playback endpoint, or a failure with null:
// E_TIMEOUT when the sound server is there but did not answer in time.
HRESULT defaultRenderEndpoint(IMMDevice** endpoint);
// New references to every active playback endpoint, the default one among
// them, appended to `endpoints`.
HRESULT renderEndpoints(std::vector<IMMDevice*>* endpoints);
// A new reference to the playback endpoint whose GetId is `id`; E_NOTFOUND
// when there is none.
HRESULT renderEndpoint(LPCWSTR id, IMMDevice** endpoint);

// The enumerator's endpoint notifications, as platform.h describes them:
// from registration on, the client hears of default playback endpoint
// changes on a thread of the backend's own. Unregistering waits for that
// thread; E_NOTFOUND for a client that is not registered.
HRESULT registerDefaultEndpointClient(IMMNotificationClient* client);
HRESULT unregisterDefaultEndpointClient(IMMNotificationClient* client);

// A new audio client of a process tree's audio, or of everything else's,
// as ActivateAudioInterfaceAsync gives it (platform.h); E_INVALIDARG for a
// process that is not running.
HRESULT processLoopbackClient(const AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS& params, IAudioClient** client);

}  // namespace platform
