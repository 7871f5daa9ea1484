// The COM runtime of builds without Windows: apartments as a per-thread
// count, the one creatable class (the device enumerator) and task memory.
#include <cstdlib>
#include <new>

#include "backend.h"
#include "com.h"

namespace platform {

// ComObject keeps a reference to the GUID it is given, not a copy, so these must outlive every
// object built on them, as namespace-scope constants do.
const GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID kIidMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
const GUID kIidPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

LPWSTR taskString(const std::string& utf8) {
  std::u16string wide;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    const size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : lead >> 3 == 0x1E ? 4 : 0;
    uint32_t code = 0xFFFD;
    if (length && i + length <= utf8.size()) {
      // The shift leaves just the lead's payload bits: for E2 82 AC the mask is 0x0F, giving 0x2,
      // then 0x82, then 0x20AC.
      code = length == 1 ? lead : lead & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    // A bad lead byte advances by one so the loop always ends. A sequence cut off by the end of
    // the string steps past it, leaving a single U+FFFD.
    i += length ? length : 1;
    // Beyond 16 bits a surrogate pair is needed: U+1F600 becomes 0xF600, split into D83D and DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(code));
    }
  }
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
  if (!out) return nullptr;
  for (size_t i = 0; i < wide.size(); ++i) out[i] = wide[i];
  out[wide.size()] = 0;
  return out;
}

namespace {

constexpr HRESULT kNoAggregation = static_cast<HRESULT>(0x80040110);
constexpr DWORD kInProcServer = 0x1;

class Enumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  Enumerator() : ComObject(IID_IMMDeviceEnumerator) {}

  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) override {
    if (!ppEndpoint) return E_POINTER;
    *ppEndpoint = nullptr;
    // eAll is an invalid argument here, while eCapture is valid but finds nothing.
    if (dataFlow != eRender && dataFlow != eCapture) return E_INVALIDARG;
    if (role != eConsole && role != eMultimedia && role != eCommunications) return E_INVALIDARG;
    // Only playback endpoints are offered.
    if (dataFlow != eRender) return E_NOTFOUND;
    return defaultRenderEndpoint(ppEndpoint);
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) override {
    if (!pClient) return E_POINTER;
    return registerDefaultEndpointClient(pClient);
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) override {
    if (!pClient) return E_POINTER;
    return unregisterDefaultEndpointClient(pClient);
  }
};

thread_local int comDepth = 0;

}  // namespace
}  // namespace platform

HRESULT CoInitialize(LPVOID) {
  const HRESULT injected = observePlatformCall(PlatformCall::CoInitialize, 0);
  // An injected failure leaves the depth untouched, so it must not be paired with CoUninitialize.
  if (FAILED(injected)) return injected;
  // S_FALSE for a nested call is still a success and needs its own CoUninitialize.
  return platform::comDepth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  observePlatformCall(PlatformCall::CoUninitialize, 0);
  // An unmatched call leaves the depth at zero, so the next CoInitialize still gives S_OK.
  if (platform::comDepth > 0) --platform::comDepth;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  const HRESULT injected = observePlatformCall(PlatformCall::CoCreateInstance, 0);
  if (FAILED(injected)) return injected;
  if (pUnkOuter) return platform::kNoAggregation;
  // The enumerator is an in-process class, as on Windows.
  if (!(dwClsContext & platform::kInProcServer) || !IsEqualGUID(rclsid, CLSID_MMDeviceEnumerator))
    return REGDB_E_CLASSNOTREG;
  auto* enumerator = new (std::nothrow) platform::Enumerator();
  if (!enumerator) return E_OUTOFMEMORY;
  // The object starts with one reference and a successful query adds the caller's. Release then
  // drops the first, which deletes the object if the interface was refused.
  const HRESULT hr = enumerator->QueryInterface(riid, ppv);
  enumerator->Release();
  return hr;
}

// malloc(0) may return null, which callers would take for exhausted memory.
void* CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (!value) return E_POINTER;
  // The tag selects the live union member; values of other types own no memory here.
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  if (value->vt == VT_BLOB) CoTaskMemFree(value->blob.pBlobData);
  *value = PROPVARIANT{};
  return S_OK;
}

void CoTaskMemFree(void* pv) {
  // The observer hears of the pointer before it is freed, null included; its result is ignored.
  observePlatformCall(PlatformCall::FreeTaskMemory, reinterpret_cast<uintptr_t>(pv));
  std::free(pv);
}
