/*
 * Reads the mix format, id, name and speaker order of playback endpoints through COM, for one
 * device or for all active ones. queryFormat and listDevices set up COM around queryOne and
 * listAll, and both of those describe an endpoint through describeEndpoint and then describeMix. A
 * failure travels back as an HRESULT, with the name of the step that failed in failedStep. The
 * default device is recognised by comparing ids, so an endpoint's id has to be read before it can
 * be marked.
 */
#include "engine/device_query.h"

#include "engine/com_object.h"
#include "engine/failure.h"

std::string endpointId(IMMDevice* endpoint) {
  LPWSTR id = nullptr;
  std::string out;
  if (SUCCEEDED(endpoint->GetId(&id)) && id) out = utf8Of(id);
  // GetId allocates the string with the COM task allocator, so it is freed here once the UTF-8
  // copy exists.
  if (id) CoTaskMemFree(id);
  return out;
}

HRESULT openDeviceEnumerator(ComPtr<IMMDeviceEnumerator>* devices, const char** failedStep) {
  const HRESULT hr =
      CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, devices->putVoid());
  // A success that hands back no object becomes E_POINTER, so callers need to test only the
  // HRESULT before using the enumerator.
  if (SUCCEEDED(hr) && *devices) return S_OK;
  *failedStep = "CoCreateInstance";
  return FAILED(hr) ? hr : E_POINTER;
}

namespace {

// Name and speaker order from the endpoint's properties; neither is needed
// for a format, so a failure leaves them as they were.
void readProperties(IMMDevice* endpoint, DeviceFormat* format) {
  // Set before the property store is opened, so the early return below still leaves an id to
  // compare with the default one.
  format->id = endpointId(endpoint);
  ComPtr<IPropertyStore> store;
  if (FAILED(endpoint->OpenPropertyStore(STGM_READ, store.put())) || !store) return;
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
    format->name = utf8Of(value.pwszVal);
  // Frees the string and empties the variant, which the next GetValue reuses.
  PropVariantClear(&value);
  // The blob must hold exactly one DWORD per channel, so 6 channels need 24 bytes. Any other size
  // leaves speakers empty, and describeMix then falls back on the mask.
  if (SUCCEEDED(store->GetValue(kChannelSpeakersKey, &value)) && value.vt == VT_BLOB &&
      value.blob.cbSize == format->channels * sizeof(DWORD) && value.blob.pBlobData) {
    const auto* bits = reinterpret_cast<const DWORD*>(value.blob.pBlobData);
    format->speakers.assign(bits, bits + format->channels);
  }
  PropVariantClear(&value);
}

HRESULT describeEndpoint(IMMDevice* endpoint, DeviceFormat* format, const char** failedStep) {
  ComPtr<IAudioClient> client;
  HRESULT hr = endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid());
  if (FAILED(hr) || !client) {
    *failedStep = "Activate";
    return FAILED(hr) ? hr : E_POINTER;
  }
  WAVEFORMATEX* mix = nullptr;
  hr = client->GetMixFormat(&mix);
  // The mix format is a separate task allocation, so the client can go before the format is read.
  client.reset();
  // A zero rate or channel count is turned away as a failure, so later code can divide by either.
  if (FAILED(hr) || !mix || mix->nSamplesPerSec == 0 || mix->nChannels == 0) {
    if (mix) CoTaskMemFree(mix);
    *failedStep = "GetMixFormat";
    return FAILED(hr) ? hr : E_FAIL;
  }
  describeMix(mix, endpoint, format);
  CoTaskMemFree(mix);
  return S_OK;
}

// Empty both when there is no default endpoint and when asking for it fails.
std::string defaultId(IMMDeviceEnumerator* devices) {
  ComPtr<IMMDevice> endpoint;
  if (SUCCEEDED(devices->GetDefaultAudioEndpoint(eRender, eConsole, endpoint.put())) && endpoint)
    return endpointId(endpoint.get());
  return std::string();
}

HRESULT queryOne(const std::string& id, DeviceFormat* format, const char** failedStep) {
  ComPtr<IMMDeviceEnumerator> devices;
  HRESULT hr = openDeviceEnumerator(&devices, failedStep);
  if (FAILED(hr)) return hr;
  ComPtr<IMMDevice> endpoint;
  if (id.empty()) {
    hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, endpoint.put());
    *failedStep = kDefaultEndpointStep;
  } else {
    const std::u16string wide = utf16Of(id);
    // GetDevice wants a zero-terminated WCHAR string, so the UTF-16 units are copied and a 0 is
    // appended.
    std::vector<WCHAR> text(wide.begin(), wide.end());
    text.push_back(0);
    hr = devices->GetDevice(text.data(), endpoint.put());
    *failedStep = kDeviceStep;
  }
  // The lookup's step name is already stored, success or not; this return keeps it, and it is
  // cleared once an endpoint is in hand.
  if (FAILED(hr) || !endpoint) return FAILED(hr) ? hr : E_NOTFOUND;
  *failedStep = nullptr;
  hr = describeEndpoint(endpoint.get(), format, failedStep);
  // An empty id was resolved through the default lookup itself, so no second lookup is made.
  if (SUCCEEDED(hr)) format->isDefault = id.empty() || format->id == defaultId(devices.get());
  return hr;
}

HRESULT listAll(std::vector<DeviceFormat>* out, const char** failedStep) {
  ComPtr<IMMDeviceEnumerator> devices;
  HRESULT hr = openDeviceEnumerator(&devices, failedStep);
  if (FAILED(hr)) return hr;
  // Asked once the endpoints are listed: a listing that fails must not wait
  // on the server a second time.
  std::string current;
  // Kept apart from current, because a default lookup that gives an empty id must not be repeated
  // for each endpoint.
  bool asked = false;
  return forEachActiveEndpoint(devices.get(), failedStep, [&](IMMDevice* endpoint) {
    if (!asked) current = defaultId(devices.get());
    asked = true;
    DeviceFormat format;
    // A step of its own: a device that cannot be described is skipped with S_OK, and its step name
    // must not reach the caller of a listing that succeeds.
    const char* step = nullptr;
    if (FAILED(describeEndpoint(endpoint, &format, &step))) return S_OK;
    format.isDefault = !current.empty() && format.id == current;
    out->push_back(format);
    return S_OK;
  });
}

}  // namespace

bool isFloatFormat(const WAVEFORMATEX* f) {
  if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  // The 22 bytes are what the extensible struct adds after WAVEFORMATEX; with fewer, SubFormat
  // would be read past the end of the format.
  return f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22 &&
         IsEqualGUID(reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

void describeMix(const WAVEFORMATEX* mix, IMMDevice* endpoint, DeviceFormat* format) {
  format->sampleRate = mix->nSamplesPerSec;
  format->channels = mix->nChannels;
  format->bitsPerSample = mix->wBitsPerSample;
  format->floatSamples = isFloatFormat(mix);
  if (mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix->cbSize >= 22)
    format->channelMask = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix)->dwChannelMask;
  // Comes after channels is set, since the size of the speaker blob is checked against it.
  readProperties(endpoint, format);
  if (format->speakers.empty()) format->speakers = speakersOfMask(format->channelMask, format->channels);
}

HRESULT queryFormat(const std::string& id, DeviceFormat* format, const char** failedStep) {
  *format = DeviceFormat();
  *failedStep = nullptr;
  CoInitialize(nullptr);
  // The work sits in a function of its own so that its ComPtrs release their objects before
  // CoUninitialize runs.
  const HRESULT hr = queryOne(id, format, failedStep);
  CoUninitialize();
  return hr;
}

// The list stays empty on a failure, since only opening the enumerator or listing the endpoints
// can fail, and both precede the first device added.
HRESULT listDevices(std::vector<DeviceFormat>* devices, const char** failedStep) {
  devices->clear();
  *failedStep = nullptr;
  CoInitialize(nullptr);
  const HRESULT hr = listAll(devices, failedStep);
  CoUninitialize();
  return hr;
}
