// The device module: the default playback device's format and every
// device's, and what plays, asked with a bounded wait, news of a change of
// the default device and of what plays, and the streams' captures
// (stream_capture.cc). Written on Node-API, so that one file loads in every
// Node line and other runtimes.
//   query(timeoutMs)     -> format | { error } | { timedOut: true }
//   queryAsync(callback) -> callback(format | { error }) on this thread's loop
//   list(timeoutMs), listAsync(callback): the same with [format...]
//   applications(timeoutMs), applicationsAsync(callback): the same with
//                           what plays (applications.h)
//   new DefaultDeviceWatch(callback) -> { close() }; callback(id) after each
//                           change of the default playback device, with its
//                           id (null: none told); on Linux also once the
//                           server has been reached
//   new ChangeWatch(callback): the same after each change of what plays or
//                           of the devices
//   failures             -> { kinds, backend, serverBudgetMs }: what a
//                           failure's kind (failure.h) may be, whose terms
//                           to tell it in ("wasapi", "pulse"), and how long
//                           one call waits on the sound server (null: none)
// What it holds of a thread's environment is given back when that
// environment ends, whatever is under way (waker.h).
#include <node_api.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/com_object.h"
#include "engine/failure.h"
#include "device/applications.h"
#include "device/stream_capture.h"
#include "engine/device_query.h"
#include "device/js_values.h"
#include "engine/module_pin.h"
#include "engine/run_thread.h"
#include "engine/utf16.h"
#include "device/waker.h"
#include "device/watch_object.h"

#ifndef _WIN32
#include "platform/backend.h"
#endif

namespace {

enum class QueryKind { kFormat, kDevices, kApplications };

// The default device's format, every device's, or what plays.
struct QueryResult {
  QueryKind kind = QueryKind::kFormat;
  HRESULT hr = E_FAIL;
  const char* step = nullptr;
  DeviceFormat format;
  std::vector<DeviceFormat> devices;
  std::vector<ApplicationInfo> applications;
};

napi_value toObject(napi_env env, const QueryResult& result) {
  if (FAILED(result.hr)) {
    napi_value object = js::object(env);
    js::set(env, object, "error", failureObject(env, result.hr, result.step));
    return object;
  }
  if (result.kind == QueryKind::kFormat) return deviceObject(env, result.format);
  if (result.kind == QueryKind::kApplications) return applicationsArray(env, result.applications);
  napi_value devices = nullptr;
  napi_create_array_with_length(env, result.devices.size(), &devices);
  for (size_t i = 0; i < result.devices.size(); ++i)
    napi_set_element(env, devices, static_cast<uint32_t>(i), deviceObject(env, result.devices[i]));
  return devices;
}

// A query on a thread of its own, shared by the thread and the waiter so
// that a waiter that gives up, or whose environment ends, leaves the thread
// something valid to finish. The module stays loaded for such a thread.
struct QueryJob {
  explicit QueryJob(QueryKind kind) { result.kind = kind; }
  std::atomic<int> references{2};
  // Set for a waiter that blocks; a waiter on a loop has a waker instead.
  HANDLE done = nullptr;
  addon_env::Waker* waker = nullptr;
  std::atomic<bool> finished{false};
  QueryResult result;

  void release() {
    if (--references != 0) return;
    if (done) CloseHandle(done);
    if (waker) waker->release();
    delete this;
  }
};

void runQuery(void* raw) {
  auto* job = static_cast<QueryJob*>(raw);
  QueryResult& r = job->result;
  r.hr = r.kind == QueryKind::kDevices        ? listDevices(&r.devices, &r.step)
         : r.kind == QueryKind::kApplications ? listApplications(&r.applications, &r.step)
                                              : queryDefaultFormat(&r.format, &r.step);
  job->finished.store(true, std::memory_order_release);
  if (job->done) SetEvent(job->done);
  if (job->waker) job->waker->wake();
  job->release();
}

bool startQuery(QueryJob* job) { return RunThread::detach(runQuery, job); }

napi_value blockingQuery(napi_env env, napi_callback_info info, QueryKind kind) {
  js::Args<1> args(env, info);
  const double timeout = js::numberOf(env, args.argv[0]);
  if (!(timeout > 0) || timeout > 0xFFFFFFF0u) return js::throwRangeError(env, "timeoutMs out of range");
  auto* job = new QueryJob(kind);
  job->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!job->done || !startQuery(job)) {
    job->references = 1;
    job->release();
    return js::throwError(env, "velora: could not start the device query");
  }
  napi_value answer = nullptr;
  if (WaitForSingleObject(job->done, static_cast<DWORD>(timeout)) == WAIT_OBJECT_0) {
    answer = toObject(env, job->result);
  } else {
    answer = js::object(env);
    js::set(env, answer, "timedOut", js::boolean(env, true));
  }
  job->release();
  return answer;
}

// The answer goes to the callback on the caller's loop, whose waker keeps
// the loop alive meanwhile, as a script's pending callback does. Should the
// environment end first, the thread finishes alone and nothing is called.
class AsyncQuery final : private addon_env::Waker::Owner {
 public:
  static bool start(napi_env env, napi_value callback, QueryKind kind) {
    auto* query = new AsyncQuery();
    napi_create_reference(env, callback, 1, &query->callback_);
    query->waker_ = addon_env::Waker::open(env, "velora:device-query", query, true);
    query->job_ = new QueryJob(kind);
    if (query->waker_) {
      query->waker_->retain();
      query->job_->waker = query->waker_;
      if (startQuery(query->job_)) return true;
    }
    query->job_->references = 1;
    query->end(env);
    return false;
  }

 private:
  void woken(napi_env env) override {
    if (!job_->finished.load(std::memory_order_acquire)) return;
    napi_value argv[1] = {toObject(env, job_->result)};
    napi_value callback = js::valueOf(env, callback_);
    // Gone before the call, which may ask again or throw.
    end(env);
    napi_value global = nullptr, result = nullptr;
    napi_get_global(env, &global);
    napi_call_function(env, global, callback, 1, argv, &result);
  }
  void environmentEnds(napi_env env) override { end(env); }

  void end(napi_env env) {
    if (waker_) waker_->close();
    js::drop(env, &callback_);
    job_->release();
    delete this;
  }

  napi_ref callback_ = nullptr;
  addon_env::Waker* waker_ = nullptr;
  QueryJob* job_ = nullptr;
};

napi_value queueQuery(napi_env env, napi_callback_info info, QueryKind kind) {
  js::Args<1> args(env, info);
  if (js::typeOf(env, args.argv[0]) != napi_function) return js::throwTypeError(env, "callback must be a function");
  if (!AsyncQuery::start(env, args.argv[0], kind)) js::throwError(env, "velora: could not start the device query");
  return nullptr;
}

napi_value Query(napi_env env, napi_callback_info info) { return blockingQuery(env, info, QueryKind::kFormat); }
napi_value QueryAsync(napi_env env, napi_callback_info info) { return queueQuery(env, info, QueryKind::kFormat); }
napi_value List(napi_env env, napi_callback_info info) { return blockingQuery(env, info, QueryKind::kDevices); }
napi_value ListAsync(napi_env env, napi_callback_info info) { return queueQuery(env, info, QueryKind::kDevices); }
napi_value Applications(napi_env env, napi_callback_info info) {
  return blockingQuery(env, info, QueryKind::kApplications);
}
napi_value ApplicationsAsync(napi_env env, napi_callback_info info) {
  return queueQuery(env, info, QueryKind::kApplications);
}

// Hears the platform's endpoint news on its thread, keeps the default's id
// for the watcher and wakes the watcher's loop; a wake-up after the watcher
// has closed finds nothing.
class NotificationClient final : public ComObject<IMMNotificationClient> {
 public:
  explicit NotificationClient(addon_env::Waker* waker) : ComObject(IID_IMMNotificationClient), waker_(waker) {
    waker_->retain();
  }

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    if (flow != eRender || role != eConsole) return S_OK;
    std::string told = id ? utf8Of(id) : std::string();
    lock_.lock();
    id_.swap(told);
    lock_.unlock();
    waker_->wake();
    return S_OK;
  }
  // The newest default told; empty when the platform told of none.
  std::string id() {
    lock_.lock();
    std::string copy = id_;
    lock_.unlock();
    return copy;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

 private:
  ~NotificationClient() override { waker_->release(); }
  addon_env::Waker* const waker_;
  addon_env::SpinLock lock_;
  std::string id_;
};

// One registration with the enumerator.
class DefaultDeviceNews {
 public:
  static constexpr const char* kName = "DefaultDeviceWatch";
  static constexpr const char* kResource = "velora:device-watch";
  static constexpr const char* kWhat = "the default device";

  HRESULT open(addon_env::Waker* waker) {
    client_ = new NotificationClient(waker);
    CoInitialize(nullptr);
    comInitialised_ = true;
    HRESULT hr =
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator_.putVoid());
    if (FAILED(hr)) return hr;
    hr = enumerator_->RegisterEndpointNotificationCallback(client_);
    registered_ = SUCCEEDED(hr);
    return hr;
  }

  // The default device's id, null when none was told.
  size_t news(napi_env env, napi_value* argv) {
    const std::string id = client_->id();
    argv[0] = id.empty() ? js::null(env) : js::string(env, id);
    return 1;
  }

  // Waits for the platform's last call of the client.
  void close() {
    if (registered_) enumerator_->UnregisterEndpointNotificationCallback(client_);
    registered_ = false;
    enumerator_.reset();
    if (comInitialised_) CoUninitialize();
    comInitialised_ = false;
    if (client_) client_->Release();
    client_ = nullptr;
  }

 private:
  NotificationClient* client_ = nullptr;
  ComPtr<IMMDeviceEnumerator> enumerator_;
  bool comInitialised_ = false;
  bool registered_ = false;
};

napi_value failureConstants(napi_env env) {
  napi_value kinds = nullptr;
  napi_create_array(env, &kinds);
  uint32_t i = 0;
  for (FailureKind kind : kFailureKinds) napi_set_element(env, kinds, i++, js::string(env, failureKindName(kind)));
  napi_value constants = js::object(env);
  js::set(env, constants, "kinds", kinds);
#ifdef _WIN32
  js::set(env, constants, "backend", js::string(env, "wasapi"));
  js::set(env, constants, "serverBudgetMs", js::null(env));
#else
  js::set(env, constants, "backend", js::string(env, platform::backendName()));
  js::set(env, constants, "serverBudgetMs", js::number(env, platform::serverBudgetMs()));
#endif
  return constants;
}

napi_value registerAddon(napi_env env, napi_value exports) {
  // Threads of ours may outlive the environment that loads the file.
  pinModule();
  const napi_property_descriptor functions[] = {
      {"query", nullptr, Query, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"queryAsync", nullptr, QueryAsync, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"list", nullptr, List, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"listAsync", nullptr, ListAsync, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"applications", nullptr, Applications, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"applicationsAsync", nullptr, ApplicationsAsync, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  if (napi_define_properties(env, exports, 6, functions) != napi_ok ||
      !WatchObject<DefaultDeviceNews>::Init(env, exports) || !initChangeWatch(env, exports) ||
      !initCapture(env, exports))
    return nullptr;
  js::set(env, exports, "failures", failureConstants(env));
  return exports;
}

}  // namespace

// The symbols Node-API looks up, also when the file, pinned, is loaded again.
NAPI_MODULE_INIT() { return registerAddon(env, exports); }
