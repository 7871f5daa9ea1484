#include "platform/backend.h"

HRESULT platform::processLoopbackClient(const AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS&, IAudioClient** client) {
  *client = nullptr;
  return E_NOTIMPL;
}
