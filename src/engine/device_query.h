// What the playback devices' mix formats are, asked the way the capture
// thread asks: the enumerator's endpoints, an audio client of each,
// GetMixFormat. Free of any script-host dependency, like the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "engine/com_object.h"
#include "engine/speakers.h"
#include "engine/utf16.h"

struct DeviceFormat {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  // The device's own samples, before any conversion of a capture.
  uint16_t bitsPerSample = 0;
  bool floatSamples = false;
  // WAVE_FORMAT_EXTENSIBLE's mask; 0 when the device gives none.
  uint32_t channelMask = 0;
  // The speaker bit of each channel in the order of the samples, 0 where a
  // channel has none.
  std::vector<uint32_t> speakers;
  // UTF-8; empty where the platform gives none.
  std::string id;
  std::string name;
  bool isDefault = false;
};

// The endpoints' enumerator; on a failure `failedStep` is "CoCreateInstance".
HRESULT openDeviceEnumerator(ComPtr<IMMDeviceEnumerator>* devices, const char** failedStep);
// Calls `each(endpoint)` for every active playback endpoint of `devices`
// until it returns a failure, which is returned; an endpoint that cannot be
// had is skipped. On the listing's own failure `failedStep` is
// "EnumAudioEndpoints".
template <class Each>
HRESULT forEachActiveEndpoint(IMMDeviceEnumerator* devices, const char** failedStep, Each each) {
  ComPtr<IMMDeviceCollection> collection;
  HRESULT hr = devices->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put());
  if (FAILED(hr) || !collection) {
    *failedStep = "EnumAudioEndpoints";
    return FAILED(hr) ? hr : E_POINTER;
  }
  UINT count = 0;
  collection->GetCount(&count);
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> endpoint;
    if (FAILED(collection->Item(i, endpoint.put())) || !endpoint) continue;
    hr = each(endpoint.get());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// An endpoint's id in UTF-8; empty where it gives none.
std::string endpointId(IMMDevice* endpoint);

// A format of 32-bit float samples, plain or extensible.
bool isFloatFormat(const WAVEFORMATEX* f);

// The format of a mix format and the endpoint's id, name and speaker order.
void describeMix(const WAVEFORMATEX* mix, IMMDevice* endpoint, DeviceFormat* format);

// S_OK with `format` filled, or the failure of the step named in
// `failedStep` (an interface method's name). The endpoint with id `id`, or
// the default one when it is empty. Initialises COM on the calling thread
// for the time of the call.
HRESULT queryFormat(const std::string& id, DeviceFormat* format, const char** failedStep);
inline HRESULT queryDefaultFormat(DeviceFormat* format, const char** failedStep) {
  return queryFormat(std::string(), format, failedStep);
}

// Every active playback device, the default one marked; a device that goes
// away while it is asked is left out.
HRESULT listDevices(std::vector<DeviceFormat>* devices, const char** failedStep);
