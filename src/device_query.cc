/*
 * Describes playback endpoints as DeviceFormat records, either one chosen by id or the list of
 * active ones. The two public queries reset their outputs and initialise COM around queryOne or
 * listAll, which open an enumerator and hand endpoints to describeEndpoint. From there describeMix
 * fills the format from the mix and then has readProperties add id, name and speaker order.
 * Interface pointers are raw here and released by hand, and a failure travels back as an HRESULT
 * with the name of its step.
 */
#include "device_query.h"

namespace {

// Nulls the caller's pointer as well, so null is accepted and a second release does nothing.
template <class T>
void release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

std::string idOf(IMMDevice* endpoint) {
  LPWSTR id = nullptr;
  std::string out;
  if (SUCCEEDED(endpoint->GetId(&id)) && id) out = utf8Of(id);
  if (id) CoTaskMemFree(id);
  return out;
}

// Name and speaker order from the endpoint's properties; neither is needed
// for a format, so a failure leaves them as they were.
void readProperties(IMMDevice* endpoint, DeviceFormat* format) {
  format->id = idOf(endpoint);
  IPropertyStore* store = nullptr;
  if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store)) || !store) return;
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
    format->name = utf8Of(value.pwszVal);
  // Frees the string and empties the variant, so that the second property can use it again.
  PropVariantClear(&value);
  // Takes the blob when it holds exactly one DWORD per channel: 6 channels need 24 bytes. Hence
  // format->channels must be set before this runs; otherwise speakers stays empty and describeMix
  // falls back to the mask.
  if (SUCCEEDED(store->GetValue(kChannelSpeakersKey, &value)) && value.vt == VT_BLOB &&
      value.blob.cbSize == format->channels * sizeof(DWORD) && value.blob.pBlobData) {
    const auto* bits = reinterpret_cast<const DWORD*>(value.blob.pBlobData);
    format->speakers.assign(bits, bits + format->channels);
  }
  PropVariantClear(&value);
  store->Release();
}

HRESULT describeEndpoint(IMMDevice* endpoint, DeviceFormat* format, const char** failedStep) {
  IAudioClient* client = nullptr;
  HRESULT hr = endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  if (FAILED(hr) || !client) {
    *failedStep = "Activate";
    // Success without an interface becomes a failure code, so that callers can rely on FAILED
    // alone.
    return FAILED(hr) ? hr : E_POINTER;
  }
  WAVEFORMATEX* mix = nullptr;
  hr = client->GetMixFormat(&mix);
  // The mix is a separate allocation that outlives the client, so releasing here serves both the
  // failing and the good path.
  release(client);
  if (FAILED(hr) || !mix || mix->nSamplesPerSec == 0 || mix->nChannels == 0) {
    if (mix) CoTaskMemFree(mix);
    *failedStep = "GetMixFormat";
    return FAILED(hr) ? hr : E_FAIL;
  }
  describeMix(mix, endpoint, format);
  CoTaskMemFree(mix);
  return S_OK;
}

IMMDeviceEnumerator* enumerator(HRESULT* hr, const char** failedStep) {
  IMMDeviceEnumerator* found = nullptr;
  *hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                         reinterpret_cast<void**>(&found));
  if (FAILED(*hr) || !found) {
    *failedStep = "CoCreateInstance";
    if (SUCCEEDED(*hr)) *hr = E_POINTER;
    return nullptr;
  }
  return found;
}

std::string defaultId(IMMDeviceEnumerator* devices) {
  IMMDevice* endpoint = nullptr;
  std::string id;
  if (SUCCEEDED(devices->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint)) && endpoint) id = idOf(endpoint);
  release(endpoint);
  return id;
}

HRESULT queryOne(const std::string& id, DeviceFormat* format, const char** failedStep) {
  HRESULT hr = S_OK;
  IMMDeviceEnumerator* devices = enumerator(&hr, failedStep);
  if (!devices) return hr;
  IMMDevice* endpoint = nullptr;
  if (id.empty()) {
    hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint);
    *failedStep = "GetDefaultAudioEndpoint";
  } else {
    const std::u16string wide = utf16Of(id);
    // GetDevice wants zero-terminated WCHARs, a different type from char16_t, so the id is copied
    // unit by unit and the zero added.
    std::vector<WCHAR> text(wide.begin(), wide.end());
    text.push_back(0);
    hr = devices->GetDevice(text.data(), &endpoint);
    *failedStep = "GetDevice";
  }
  if (FAILED(hr) || !endpoint) {
    release(devices);
    return FAILED(hr) ? hr : E_NOTFOUND;
  }
  *failedStep = nullptr;
  hr = describeEndpoint(endpoint, format, failedStep);
  // An empty id asked for the default itself, which spares a second lookup.
  if (SUCCEEDED(hr)) format->isDefault = id.empty() || format->id == defaultId(devices);
  release(endpoint);
  release(devices);
  return hr;
}

// An endpoint that cannot be described is skipped and its step dropped, so S_OK may come with a
// short or empty list.
HRESULT listAll(std::vector<DeviceFormat>* out, const char** failedStep) {
  HRESULT hr = S_OK;
  IMMDeviceEnumerator* devices = enumerator(&hr, failedStep);
  if (!devices) return hr;
  IMMDeviceCollection* collection = nullptr;
  hr = devices->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection);
  if (FAILED(hr) || !collection) {
    release(devices);
    *failedStep = "EnumAudioEndpoints";
    return FAILED(hr) ? hr : E_POINTER;
  }
  const std::string current = defaultId(devices);
  UINT count = 0;
  collection->GetCount(&count);
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* endpoint = nullptr;
    if (FAILED(collection->Item(i, &endpoint)) || !endpoint) continue;
    DeviceFormat format;
    const char* step = nullptr;
    if (SUCCEEDED(describeEndpoint(endpoint, &format, &step))) {
      // With no default device current is empty, and without the first test an endpoint lacking an
      // id would match it.
      format.isDefault = !current.empty() && format.id == current;
      out->push_back(format);
    }
    release(endpoint);
  }
  release(collection);
  release(devices);
  return S_OK;
}

}  // namespace

void describeMix(const WAVEFORMATEX* mix, IMMDevice* endpoint, DeviceFormat* format) {
  format->sampleRate = mix->nSamplesPerSec;
  format->channels = mix->nChannels;
  format->bitsPerSample = mix->wBitsPerSample;
  format->floatSamples = mix->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  // An extensible header adds 22 bytes after WAVEFORMATEX; with fewer, the mask and SubFormat are
  // not there to read.
  if (mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix->cbSize >= 22) {
    const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
    format->channelMask = extensible->dwChannelMask;
    format->floatSamples = IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  }
  // Comes after channels, which the speaker blob is checked against.
  readProperties(endpoint, format);
  if (format->speakers.empty()) format->speakers = speakersOfMask(format->channelMask, format->channels);
}

HRESULT queryFormat(const std::string& id, DeviceFormat* format, const char** failedStep) {
  *format = DeviceFormat();
  *failedStep = nullptr;
  CoInitialize(nullptr);
  // queryOne has released its interfaces when it returns, so none is left for after
  // CoUninitialize.
  const HRESULT hr = queryOne(id, format, failedStep);
  CoUninitialize();
  return hr;
}

HRESULT listDevices(std::vector<DeviceFormat>* devices, const char** failedStep) {
  devices->clear();
  *failedStep = nullptr;
  CoInitialize(nullptr);
  const HRESULT hr = listAll(devices, failedStep);
  CoUninitialize();
  return hr;
}

// Mask 0x7 with 4 channels gives 1, 2, 4, 0; mask 0x3F with 2 channels gives 1, 2 and drops the
// rest.
std::vector<uint32_t> speakersOfMask(uint32_t mask, uint16_t channels) {
  if (mask == 0 && channels == 1) mask = SPEAKER_FRONT_CENTER;
  if (mask == 0 && channels == 2) mask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  std::vector<uint32_t> speakers(channels, 0);
  uint16_t channel = 0;
  // Shifting out of bit 31 makes bit 0, which ends the loop when the mask has fewer bits than
  // there are channels.
  for (uint32_t bit = 1; bit != 0 && channel < channels; bit <<= 1)
    if (mask & bit) speakers[channel++] = bit;
  return speakers;
}
