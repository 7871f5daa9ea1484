#include "device_query.h"

namespace {

template <class T>
void release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// Name and speaker order from the endpoint's properties; neither is needed
// for a format, so a failure leaves them as they were.
void readProperties(IMMDevice* endpoint, DeviceFormat* format) {
  LPWSTR id = nullptr;
  if (SUCCEEDED(endpoint->GetId(&id)) && id) {
    format->id = utf8Of(id);
    CoTaskMemFree(id);
  }
  IPropertyStore* store = nullptr;
  if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store)) || !store) return;
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
    format->name = utf8Of(value.pwszVal);
  PropVariantClear(&value);
  if (SUCCEEDED(store->GetValue(kChannelSpeakersKey, &value)) && value.vt == VT_BLOB &&
      value.blob.cbSize == format->channels * sizeof(DWORD) && value.blob.pBlobData) {
    const auto* bits = reinterpret_cast<const DWORD*>(value.blob.pBlobData);
    format->speakers.assign(bits, bits + format->channels);
  }
  PropVariantClear(&value);
  store->Release();
}

HRESULT query(DeviceFormat* format, const char** failedStep) {
  IMMDeviceEnumerator* enumerator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator));
  if (FAILED(hr) || !enumerator) {
    *failedStep = "CoCreateInstance";
    return FAILED(hr) ? hr : E_POINTER;
  }
  IMMDevice* endpoint = nullptr;
  hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint);
  release(enumerator);
  if (FAILED(hr) || !endpoint) {
    *failedStep = "GetDefaultAudioEndpoint";
    return FAILED(hr) ? hr : E_NOTFOUND;
  }
  IAudioClient* client = nullptr;
  hr = endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  if (FAILED(hr) || !client) {
    release(endpoint);
    *failedStep = "Activate";
    return FAILED(hr) ? hr : E_POINTER;
  }
  WAVEFORMATEX* mix = nullptr;
  hr = client->GetMixFormat(&mix);
  release(client);
  if (FAILED(hr) || !mix || mix->nSamplesPerSec == 0 || mix->nChannels == 0) {
    if (mix) CoTaskMemFree(mix);
    release(endpoint);
    *failedStep = "GetMixFormat";
    return FAILED(hr) ? hr : E_FAIL;
  }
  format->sampleRate = mix->nSamplesPerSec;
  format->channels = mix->nChannels;
  format->bitsPerSample = mix->wBitsPerSample;
  format->floatSamples = mix->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  if (mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix->cbSize >= 22) {
    const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
    format->channelMask = extensible->dwChannelMask;
    format->floatSamples = IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  }
  readProperties(endpoint, format);
  CoTaskMemFree(mix);
  release(endpoint);
  if (format->speakers.empty()) format->speakers = speakersOfMask(format->channelMask, format->channels);
  return S_OK;
}

}  // namespace

HRESULT queryDefaultFormat(DeviceFormat* format, const char** failedStep) {
  *format = DeviceFormat();
  *failedStep = nullptr;
  CoInitialize(nullptr);
  const HRESULT hr = query(format, failedStep);
  CoUninitialize();
  return hr;
}

std::vector<uint32_t> speakersOfMask(uint32_t mask, uint16_t channels) {
  if (mask == 0 && channels == 1) mask = SPEAKER_FRONT_CENTER;
  if (mask == 0 && channels == 2) mask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  std::vector<uint32_t> speakers(channels, 0);
  uint16_t channel = 0;
  for (uint32_t bit = 1; bit != 0 && channel < channels; bit <<= 1)
    if (mask & bit) speakers[channel++] = bit;
  return speakers;
}
