// The COM plumbing the module writes itself, on every platform: an object
// that counts its references and answers for its own interface, and an
// owning pointer for the interfaces the module is handed.
#pragma once

#include <atomic>

#include "platform/platform.h"

// Answers queries for its own interface and IUnknown (and `also`, a marker
// interface of no methods of its own, such as IAgileObject); deletes itself
// when the last reference goes.
template <class Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const GUID& iid, const GUID* also = nullptr) : iid_(iid), also_(also) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, iid_) || IsEqualGUID(riid, IID_IUnknown) || (also_ && IsEqualGUID(riid, *also_))) {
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
  virtual ~ComObject() = default;

 private:
  const GUID& iid_;
  const GUID* const also_;
  std::atomic<ULONG> references_{1};
};

// Holds one reference, released when it goes.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For an out-parameter: lets go of what it held first.
  T** put() {
    reset();
    return &object_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (object_) object_->Release();
    object_ = nullptr;
  }

 private:
  T* object_ = nullptr;
};
