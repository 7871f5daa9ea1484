// A script object that calls its callback on its thread's loop after each
// wake-up of its source, until close() or the end of the environment. Its
// waker does not keep the loop alive. A Source names the class (kName,
// kResource, kWhat for errors), opens on the script thread with the waker it
// is to wake, gives the callback's arguments (news(env, argv): their count,
// at most kNewsArgs), and closes: once close() has returned, it wakes
// nothing.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>

#include "device/js_values.h"
#include "device/waker.h"
#include "platform/platform.h"

template <class Source>
class WatchObject final : private addon_env::Waker::Owner {
 public:
  static bool Init(napi_env env, napi_value exports) {
    const napi_property_descriptor methods[] = {
        {"close", nullptr, Close, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_value constructor = nullptr;
    if (napi_define_class(env, Source::kName, NAPI_AUTO_LENGTH, New, nullptr, 1, methods, &constructor) != napi_ok)
      return false;
    js::set(env, exports, Source::kName, constructor);
    return true;
  }

 private:
  static napi_value New(napi_env env, napi_callback_info info) {
    if (!js::isConstructCall(env, info))
      return js::throwTypeError(env, (std::string(Source::kName) + " must be called with new").c_str());
    js::Args<1> args(env, info);
    if (js::typeOf(env, args.argv[0]) != napi_function) return js::throwTypeError(env, "callback must be a function");
    auto* watch = new WatchObject();
    if (napi_wrap(env, args.self, watch, finalize, nullptr, nullptr) != napi_ok) {
      delete watch;
      return nullptr;
    }
    napi_create_reference(env, args.argv[0], 1, &watch->callback_);
    watch->waker_ = addon_env::Waker::open(env, Source::kResource, watch, false);
    const HRESULT hr = watch->waker_ ? watch->source_.open(watch->waker_) : E_OUTOFMEMORY;
    if (FAILED(hr)) {
      watch->close(env);
      return js::throwError(env,
                            (std::string("velora: cannot watch ") + Source::kWhat + " (0x" + hexOf(hr) + ")").c_str());
    }
    return args.self;
  }

  static std::string hexOf(HRESULT hr) {
    std::string text;
    for (int shift = 28; shift >= 0; shift -= 4) text += "0123456789abcdef"[(static_cast<uint32_t>(hr) >> shift) & 0xF];
    return text;
  }

  static napi_value Close(napi_env env, napi_callback_info info) {
    js::Args<0> args(env, info);
    void* self = nullptr;
    if (napi_unwrap(env, args.self, &self) == napi_ok) static_cast<WatchObject*>(self)->close(env);
    return nullptr;
  }

  static void finalize(napi_env env, void* self, void*) {
    auto* watch = static_cast<WatchObject*>(self);
    watch->close(env);
    delete watch;
  }

  // The source wakes nothing once closed, so the waker closes after it.
  void close(napi_env env) {
    if (closed_) return;
    closed_ = true;
    source_.close();
    if (waker_) waker_->close();
    waker_ = nullptr;
    js::drop(env, &callback_);
  }

  void woken(napi_env env) override {
    if (closed_) return;
    napi_value callback = js::valueOf(env, callback_);
    napi_value argv[kNewsArgs] = {};
    const size_t argc = source_.news(env, argv);
    napi_value global = nullptr, result = nullptr;
    napi_get_global(env, &global);
    if (callback) napi_call_function(env, global, callback, argc, argv, &result);
  }

  // The object's finalizer, if it still runs, finds it closed.
  void environmentEnds(napi_env env) override { close(env); }

  static constexpr size_t kNewsArgs = 1;

  napi_ref callback_ = nullptr;
  addon_env::Waker* waker_ = nullptr;
  Source source_;
  bool closed_ = false;
};
