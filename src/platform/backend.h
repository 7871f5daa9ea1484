// What an audio backend provides below the shared COM runtime: its default
// playback endpoint, and news of a change of it. Everything else the engine
// reaches through that endpoint's interfaces.
#pragma once

#include "platform.h"

namespace platform {

// A new reference to the default playback endpoint, or a failure with null.
// Must return within a bounded time, also when the sound server hangs.
HRESULT defaultRenderEndpoint(IMMDevice** endpoint);

// The enumerator's endpoint notifications, as platform.h describes them:
// from registration on, the client hears of default playback endpoint
// changes on a thread of the backend's own. Unregistering waits for that
// thread; E_NOTFOUND for a client that is not registered.
HRESULT registerDefaultEndpointClient(IMMNotificationClient* client);
HRESULT unregisterDefaultEndpointClient(IMMNotificationClient* client);

}  // namespace platform
