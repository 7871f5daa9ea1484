// Reference counting and interface queries shared by the platform objects of
// builds without Windows.
#pragma once

#include <atomic>
#include <string>

#include "platform.h"

namespace platform {

extern const GUID kIidUnknown;
extern const GUID kIidMMDevice;
extern const GUID kIidPropertyStore;
extern const GUID kIidMMDeviceCollection;

// A UTF-8 string as UTF-16 in task memory (CoTaskMemFree), or null.
LPWSTR taskString(const std::string& utf8);

// Answers queries for its own interface and IUnknown; deletes itself when
// the last reference goes.
template <class Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const GUID& iid) : iid_(iid) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, iid_) || IsEqualGUID(riid, kIidUnknown)) {
      AddRef();
      *ppv = static_cast<Interface*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~ComObject() override = default;

 private:
  const GUID& iid_;
  std::atomic<ULONG> references_{1};
};

}  // namespace platform
