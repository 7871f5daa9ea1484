/*
 * Turns the engine's list of applications into plain script objects, nested as array, application
 * and stream, and supplies the change watch as a policy class for the WatchObject template. The
 * two halves share no state: a change only wakes the loop and carries no data, so a script that
 * wants the new state has to ask for the listing again.
 */
#include "device/applications.h"

#include <memory>

#include "device/js_values.h"
#include "device/watch_object.h"
#include "engine/session_watch.h"

namespace {

napi_value streamObject(napi_env env, const ApplicationStream& s) {
  napi_value object = js::object(env);
  js::set(env, object, "id", js::string(env, s.id));
  js::set(env, object, "name", js::string(env, s.name));
  js::set(env, object, "device", js::string(env, s.device));
  return object;
}

napi_value applicationObject(napi_env env, const ApplicationInfo& a) {
  napi_value object = js::object(env);
  js::set(env, object, "pid", js::number(env, a.pid));
  js::set(env, object, "name", js::string(env, a.name));
  js::set(env, object, "binary", js::string(env, a.binary));
  napi_value streams = nullptr;
  // With no streams this still sets an empty array, so a script can loop over the field unchecked.
  napi_create_array_with_length(env, a.streams.size(), &streams);
  for (size_t i = 0; i < a.streams.size(); ++i)
    napi_set_element(env, streams, static_cast<uint32_t>(i), streamObject(env, a.streams[i]));
  js::set(env, object, "streams", streams);
  return object;
}

// The engine's watch, waking the script's loop from its thread.
class ChangeNews {
 public:
  static constexpr const char* kName = "ChangeWatch";
  static constexpr const char* kResource = "velora:change-watch";
  static constexpr const char* kWhat = "what plays";

  HRESULT open(addon_env::Waker* waker) {
    // The waker is passed on as a bare pointer and not retained here, so it must stay valid until
    // close() has returned.
    watch_ = std::make_unique<SessionWatch>(changed, waker);
    return watch_->start();
  }
  // Joins the watch's thread, the only one that wakes.
  void close() { watch_.reset(); }
  // Something changed, not what: the caller lists again.
  size_t news(napi_env, napi_value*) { return 0; }

 private:
  // Runs off the script's thread, so it must make no Node-API calls.
  static void changed(void* waker) { static_cast<addon_env::Waker*>(waker)->wake(); }
  std::unique_ptr<SessionWatch> watch_;
};

}  // namespace

napi_value applicationsArray(napi_env env, const std::vector<ApplicationInfo>& applications) {
  napi_value array = nullptr;
  napi_create_array_with_length(env, applications.size(), &array);
  for (size_t i = 0; i < applications.size(); ++i)
    napi_set_element(env, array, static_cast<uint32_t>(i), applicationObject(env, applications[i]));
  return array;
}

bool initChangeWatch(napi_env env, napi_value exports) { return WatchObject<ChangeNews>::Init(env, exports); }
