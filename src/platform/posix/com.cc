// The COM runtime of builds without Windows: apartments as a per-thread
// count, the one creatable class (the device enumerator) and task memory.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/backend.h"
#include "platform/posix/com.h"
#include "engine/utf16.h"

namespace platform {

// Serves endpoint lookups and process loopback activation through reference-counted objects.
// CoCreateInstance hands out an Enumerator, which checks its arguments, asks functions such as
// renderEndpoints for devices and wraps a list of them in a DeviceCollection.
// ActivateAudioInterfaceAsync works out its result at once, stores it in an Activation and lets
// the observer decide whether the handler is called before it returns. The observer can also make
// CoInitialize and CoCreateInstance fail with a code of its choosing.
const GUID kIidMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
const GUID kIidPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
const GUID kIidMMDeviceCollection = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};

// Sizes the block in UTF-16 units, not UTF-8 bytes: "é" is two bytes but one unit, so with the
// terminator it needs (1 + 1) * 2 = 4 bytes. Null means the allocation failed.
LPWSTR taskString(const std::string& utf8) {
  const std::u16string wide = utf16Of(utf8);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
  if (!out) return nullptr;
  wide.copy(out, wide.size());
  // u16string::copy writes no terminator.
  out[wide.size()] = 0;
  return out;
}

namespace {

constexpr HRESULT kNoAggregation = static_cast<HRESULT>(0x80040110);
constexpr DWORD kInProcServer = 0x1;

// Holds a reference to each of its endpoints.
class DeviceCollection final : public ComObject<IMMDeviceCollection> {
 public:
  // Takes over the references the vector's pointers already carry, so it adds none; the destructor
  // gives them back.
  explicit DeviceCollection(std::vector<IMMDevice*> devices)
      : ComObject(kIidMMDeviceCollection), devices_(std::move(devices)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* pcDevices) override {
    if (!pcDevices) return E_POINTER;
    *pcDevices = static_cast<UINT>(devices_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT nDevice, IMMDevice** ppDevice) override {
    if (!ppDevice) return E_POINTER;
    *ppDevice = nullptr;
    // An empty collection refuses every index, 0 included.
    if (nDevice >= devices_.size()) return E_INVALIDARG;
    // The caller gets a reference of its own, so the device may outlive the collection.
    devices_[nDevice]->AddRef();
    *ppDevice = devices_[nDevice];
    return S_OK;
  }

 private:
  ~DeviceCollection() override {
    for (IMMDevice* device : devices_) device->Release();
  }
  std::vector<IMMDevice*> devices_;
};

class Enumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  Enumerator() : ComObject(IID_IMMDeviceEnumerator) {}

  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                               IMMDeviceCollection** ppDevices) override {
    if (!ppDevices) return E_POINTER;
    *ppDevices = nullptr;
    if (dataFlow != eRender && dataFlow != eCapture && dataFlow != eAll) return E_INVALIDARG;
    // Accepts any mix of the four low bits: 0x9 passes, while 0 and 0x10 are refused.
    if (dwStateMask == 0 || (dwStateMask & ~0xFu)) return E_INVALIDARG;
    std::vector<IMMDevice*> devices;
    // Only active playback endpoints are offered.
    if (dataFlow != eCapture && (dwStateMask & DEVICE_STATE_ACTIVE)) {
      // When this is skipped, for capture or a mask without the active bit, the caller still gets
      // S_OK, with an empty collection.
      const HRESULT hr = renderEndpoints(&devices);
      if (FAILED(hr)) {
        // A failure may come after some devices were added, and no collection exists yet to
        // release them.
        for (IMMDevice* device : devices) device->Release();
        return hr;
      }
    }
    auto* collection = new (std::nothrow) DeviceCollection(std::move(devices));
    if (!collection) return E_OUTOFMEMORY;
    *ppDevices = collection;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) override {
    if (!ppDevice) return E_POINTER;
    *ppDevice = nullptr;
    if (!pwstrId) return E_POINTER;
    return renderEndpoint(pwstrId, ppDevice);
  }

  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) override {
    if (!ppEndpoint) return E_POINTER;
    *ppEndpoint = nullptr;
    // Unlike EnumAudioEndpoints, this refuses eAll: a default endpoint has one direction.
    if (dataFlow != eRender && dataFlow != eCapture) return E_INVALIDARG;
    // The role is checked but not passed on, so all three roles lead to the same endpoint.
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

// CoInitialize calls on this thread not yet matched by CoUninitialize.
thread_local int comDepth = 0;

// An activation, which holds its handler until complete() has called it,
// once. The stand-in completes it before ActivateAudioInterfaceAsync
// returns, unless a test target's observer fails the completion: the target
// may then complete it later, on a thread of its own, or never.
class Activation final : public ComObject<IActivateAudioInterfaceAsyncOperation> {
 public:
  // Takes over the caller's reference to activated, which may be null, but adds its own to the
  // handler.
  Activation(HRESULT result, IUnknown* activated, IActivateAudioInterfaceCompletionHandler* handler)
      : ComObject(IID_IActivateAudioInterfaceAsyncOperation),
        result_(result),
        activated_(activated),
        handler_(handler) {
    handler->AddRef();
  }
  HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* activateResult, IUnknown** activatedInterface) override {
    if (!activateResult || !activatedInterface) return E_POINTER;
    // As Windows answers before the completion.
    if (!completed_.load()) return E_ILLEGAL_METHOD_CALL;
    *activateResult = result_;
    *activatedInterface = activated_;
    // Each successful call hands out a new reference. A failed activation also returns S_OK here,
    // with its error in *activateResult.
    if (activated_) activated_->AddRef();
    return S_OK;
  }
  void complete() {
    // The exchange lets just one caller have the handler, even when two threads complete at once,
    // and leaves null so the destructor does not release it again.
    IActivateAudioInterfaceCompletionHandler* handler = handler_.exchange(nullptr);
    if (!handler) return;
    // Set before the callback, because the handler may ask for GetActivateResult from inside
    // ActivateCompleted.
    completed_.store(true);
    handler->ActivateCompleted(this);
    handler->Release();
  }

 private:
  ~Activation() override {
    // Still set only if complete() never ran.
    if (IActivateAudioInterfaceCompletionHandler* handler = handler_.load()) handler->Release();
    if (activated_) activated_->Release();
  }
  const HRESULT result_;
  IUnknown* const activated_;
  std::atomic<IActivateAudioInterfaceCompletionHandler*> handler_;
  std::atomic<bool> completed_{false};
};

// Exact, case-sensitive comparison. For "ab" and "abc" the loop stops at the end of a, and the
// final test compares 0 with 'c', giving false.
bool samePath(LPCWSTR a, const char16_t* b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// The activation's own outcome, as GetActivateResult tells it.
HRESULT processLoopbackOf(LPCWSTR path, REFIID riid, const PROPVARIANT* params, IUnknown** activated) {
  *activated = nullptr;
  if (!samePath(path, VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK)) return HRESULT_FILE_NOT_FOUND;
  if (!IsEqualGUID(riid, IID_IAudioClient)) return E_NOINTERFACE;
  // A larger blob is accepted and its extra bytes are ignored.
  if (!params || params->vt != VT_BLOB || params->blob.cbSize < sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) ||
      !params->blob.pBlobData)
    return E_INVALIDARG;
  AUDIOCLIENT_ACTIVATION_PARAMS given;
  // Copied out rather than cast, as the blob is plain bytes with no promised alignment.
  memcpy(&given, params->blob.pBlobData, sizeof given);
  if (given.ActivationType != AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK) return E_INVALIDARG;
  IAudioClient* client = nullptr;
  const HRESULT hr = processLoopbackClient(given.ProcessLoopbackParams, &client);
  *activated = client;
  return hr;
}

}  // namespace
}  // namespace platform

HRESULT CoInitialize(LPVOID) {
  const HRESULT injected = observePlatformCall(PlatformCall::CoInitialize, 0);
  if (FAILED(injected)) return injected;
  // The first call on a thread gives S_OK, the second S_FALSE with the depth at 2. Both are
  // successes and each needs its CoUninitialize; an injected failure leaves the depth alone and
  // needs none.
  return platform::comDepth++ == 0 ? S_OK : S_FALSE;
}

// One apartment here: the multithreaded one is the same as any.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD) { return CoInitialize(pvReserved); }

void CoUninitialize() {
  observePlatformCall(PlatformCall::CoUninitialize, 0);
  // Stops at zero: at -1 the next CoInitialize would answer S_FALSE instead of S_OK.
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
  // Drops the creation reference. After a successful QueryInterface the caller's reference
  // remains; after a failed one this destroys the enumerator.
  enumerator->Release();
  return hr;
}

// Fails directly only for null pointers or lack of memory. A wrong path, interface or parameter
// block still returns S_OK, and the handler learns the error from GetActivateResult.
HRESULT ActivateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID riid, PROPVARIANT* activationParams,
                                    IActivateAudioInterfaceCompletionHandler* completionHandler,
                                    IActivateAudioInterfaceAsyncOperation** activationOperation) {
  if (!deviceInterfacePath || !completionHandler || !activationOperation) return E_POINTER;
  *activationOperation = nullptr;
  IUnknown* activated = nullptr;
  const HRESULT result = platform::processLoopbackOf(deviceInterfacePath, riid, activationParams, &activated);
  auto* operation = new (std::nothrow) platform::Activation(result, activated, completionHandler);
  if (!operation) {
    // No Activation was built to take over this reference.
    if (activated) activated->Release();
    return E_OUTOFMEMORY;
  }
  // On success the handler runs on this thread before *activationOperation is filled in, so it has
  // to use the operation passed to it.
  if (SUCCEEDED(observePlatformCall(PlatformCall::ActivateCompleted, reinterpret_cast<uintptr_t>(operation))))
    operation->complete();
  *activationOperation = operation;
  return S_OK;
}

// The cast is unchecked: the operation must come from ActivateAudioInterfaceAsync, and the caller
// must keep it alive during the call.
void platform::completeActivation(IActivateAudioInterfaceAsyncOperation* operation) {
  static_cast<Activation*>(operation)->complete();
}

// malloc(0) may return null, which callers would take for lack of memory.
void* CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }

// Frees memory only for strings and blobs; other types are just reset. The reset drops the freed
// pointer, so clearing twice does no harm.
HRESULT PropVariantClear(PROPVARIANT* value) {
  if (!value) return E_POINTER;
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  if (value->vt == VT_BLOB) CoTaskMemFree(value->blob.pBlobData);
  *value = PROPVARIANT{};
  return S_OK;
}

void CoTaskMemFree(void* pv) {
  // Told before the block is freed, and told of null as well, which free ignores.
  observePlatformCall(PlatformCall::FreeTaskMemory, reinterpret_cast<uintptr_t>(pv));
  std::free(pv);
}
