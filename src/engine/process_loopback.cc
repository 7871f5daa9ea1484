#include "engine/process_loopback.h"

#include <atomic>
#include <cstring>

#include "engine/com_object.h"

namespace {

#ifdef _WIN32
typedef HRESULT(WINAPI* ActivateFunction)(LPCWSTR, REFIID, PROPVARIANT*, IActivateAudioInterfaceCompletionHandler*,
                                          IActivateAudioInterfaceAsyncOperation**);
// Looked up, not imported: the module must load on Windows versions without
// it, and refuse only this capture there. Cached in an atomic, not a local
// static: the module links no C++ runtime for guarded initialisation. Two
// first lookups at once both load the DLL, which stays loaded anyway.
std::atomic<ActivateFunction> gActivate{nullptr};
ActivateFunction activateFunction() {
  ActivateFunction found = gActivate.load();
  if (found) return found;
  HMODULE module = LoadLibraryW(L"Mmdevapi.dll");
  found = module ? reinterpret_cast<ActivateFunction>(GetProcAddress(module, "ActivateAudioInterfaceAsync")) : nullptr;
  gActivate.store(found);
  return found;
}
#else
using ActivateFunction = decltype(&ActivateAudioInterfaceAsync);
ActivateFunction activateFunction() { return &ActivateAudioInterfaceAsync; }
#endif

// Agile, as the activation requires: it may be called on any thread, and
// only sets an event.
class CompletionHandler final : public ComObject<IActivateAudioInterfaceCompletionHandler> {
 public:
  CompletionHandler()
      : ComObject(IID_IActivateAudioInterfaceCompletionHandler, &IID_IAgileObject),
        done_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
    SetEvent(done_);
    return S_OK;
  }

  bool usable() const { return done_ != nullptr; }
  bool wait(DWORD ms) const { return WaitForSingleObject(done_, ms) == WAIT_OBJECT_0; }

 private:
  ~CompletionHandler() override {
    if (done_) CloseHandle(done_);
  }
  const HANDLE done_;
};

}  // namespace

HRESULT activateProcessLoopback(DWORD processId, bool exclude, IAudioClient** client) {
  *client = nullptr;
  const ActivateFunction activate = activateFunction();
  if (!activate) return E_NOTIMPL;
  AUDIOCLIENT_ACTIVATION_PARAMS params;
  std::memset(&params, 0, sizeof params);
  params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
  params.ProcessLoopbackParams.TargetProcessId = processId;
  params.ProcessLoopbackParams.ProcessLoopbackMode =
      exclude ? PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE : PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_BLOB;
  value.blob.cbSize = sizeof params;
  value.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

  auto* handler = new CompletionHandler();
  ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
  HRESULT hr = handler->usable()
                   ? activate(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, IID_IAudioClient, &value, handler, operation.put())
                   : E_OUTOFMEMORY;
  if (SUCCEEDED(hr) && !handler->wait(kActivationWaitMs)) hr = E_TIMEOUT;
  handler->Release();
  if (FAILED(hr)) return hr;
  HRESULT result = E_FAIL;
  ComPtr<IUnknown> activated;
  hr = operation->GetActivateResult(&result, activated.put());
  if (FAILED(hr)) return hr;
  if (FAILED(result)) return result;
  if (!activated) return E_NOINTERFACE;
  return activated->QueryInterface(IID_IAudioClient, reinterpret_cast<void**>(client));
}
