// The COM runtime of builds without Windows: apartments as a per-thread
// count, the one creatable class (the device enumerator) and task memory.
#include <cstdlib>
#include <new>

#include "backend.h"
#include "com.h"

namespace platform {

const GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID kIidMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};

namespace {

constexpr HRESULT kNoAggregation = static_cast<HRESULT>(0x80040110);
constexpr DWORD kInProcServer = 0x1;

class Enumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  Enumerator() : ComObject(IID_IMMDeviceEnumerator) {}

  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) override {
    if (!ppEndpoint) return E_POINTER;
    *ppEndpoint = nullptr;
    if (dataFlow != eRender && dataFlow != eCapture) return E_INVALIDARG;
    if (role != eConsole && role != eMultimedia && role != eCommunications) return E_INVALIDARG;
    // Only playback endpoints are offered.
    if (dataFlow != eRender) return E_NOTFOUND;
    return defaultRenderEndpoint(ppEndpoint);
  }
};

thread_local int comDepth = 0;

}  // namespace
}  // namespace platform

HRESULT CoInitialize(LPVOID) {
  const HRESULT injected = observePlatformCall(PlatformCall::CoInitialize, 0);
  if (FAILED(injected)) return injected;
  return platform::comDepth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  observePlatformCall(PlatformCall::CoUninitialize, 0);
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
  const HRESULT hr = enumerator->QueryInterface(riid, ppv);
  enumerator->Release();
  return hr;
}

void* CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }

void CoTaskMemFree(void* pv) {
  observePlatformCall(PlatformCall::FreeTaskMemory, reinterpret_cast<uintptr_t>(pv));
  std::free(pv);
}
