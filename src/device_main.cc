// The device module: the default playback device's format and every
// device's, asked with a bounded wait, news of a change of the default
// device, and the streams' captures (device_capture.cc).
//   query(timeoutMs)     -> format | { error } | { timedOut: true }
//   queryAsync(callback) -> callback(format | { error }) on this thread's loop
//   list(timeoutMs), listAsync(callback): the same with [format...]
//   new DefaultDeviceWatch(callback) -> { close() }; callback() after each
//                           change of the default playback device
// What it holds of a thread's environment is given back when that
// environment ends, whatever is under way (environment.h).
#include <nan.h>

#include <atomic>
#include <string>
#include <vector>

#include "com_object.h"
#include "device_capture.h"
#include "device_query.h"
#include "environment.h"
#include "module_pin.h"

namespace {

// The default device's format, or every device's.
struct QueryResult {
  bool list = false;
  HRESULT hr = E_FAIL;
  const char* step = nullptr;
  DeviceFormat format;
  std::vector<DeviceFormat> devices;
};

v8::Local<v8::Value> toObject(const QueryResult& result) {
  if (FAILED(result.hr)) {
    v8::Local<v8::Object> object = Nan::New<v8::Object>();
    Nan::Set(object, Nan::New("error").ToLocalChecked(), failureObject(result.hr, result.step));
    return object;
  }
  if (!result.list) return deviceObject(result.format);
  v8::Local<v8::Array> devices = Nan::New<v8::Array>(static_cast<int>(result.devices.size()));
  for (size_t i = 0; i < result.devices.size(); ++i)
    Nan::Set(devices, static_cast<uint32_t>(i), deviceObject(result.devices[i]));
  return devices;
}

// A query on a thread of its own, shared by the thread and the waiter so
// that a waiter that gives up, or whose environment ends, leaves the thread
// something valid to finish. The module stays loaded for such a thread.
struct QueryJob {
  explicit QueryJob(bool list) { result.list = list; }
  std::atomic<int> references{2};
  // Set for a waiter that blocks; a waiter on a loop has a signal instead.
  HANDLE done = nullptr;
  addon_env::Signal* signal = nullptr;
  std::atomic<bool> finished{false};
  QueryResult result;

  void release() {
    if (--references != 0) return;
    if (done) CloseHandle(done);
    if (signal) signal->release();
    delete this;
  }
};

unsigned __stdcall runQuery(void* raw) {
  auto* job = static_cast<QueryJob*>(raw);
  QueryResult& r = job->result;
  r.hr = r.list ? listDevices(&r.devices, &r.step) : queryDefaultFormat(&r.format, &r.step);
  job->finished.store(true, std::memory_order_release);
  if (job->done) SetEvent(job->done);
  if (job->signal) job->signal->wake();
  job->release();
  return 0;
}

bool startQuery(QueryJob* job) {
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, runQuery, job, 0, nullptr));
  if (!thread) return false;
  CloseHandle(thread);
  return true;
}

void blockingQuery(const Nan::FunctionCallbackInfo<v8::Value>& info, bool list) {
  const double timeout = info[0]->IsNumber() ? Nan::To<double>(info[0]).FromJust() : 0;
  if (!(timeout > 0) || timeout > 0xFFFFFFF0u) return Nan::ThrowRangeError("timeoutMs out of range");
  auto* job = new QueryJob(list);
  job->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!job->done || !startQuery(job)) {
    job->references = 1;
    job->release();
    return Nan::ThrowError("velora: could not start the device query");
  }
  if (WaitForSingleObject(job->done, static_cast<DWORD>(timeout)) == WAIT_OBJECT_0) {
    info.GetReturnValue().Set(toObject(job->result));
  } else {
    v8::Local<v8::Object> object = Nan::New<v8::Object>();
    Nan::Set(object, Nan::New("timedOut").ToLocalChecked(), Nan::True());
    info.GetReturnValue().Set(object);
  }
  job->release();
}

// The answer goes to the callback on the caller's loop, whose handle keeps
// the loop alive meanwhile, as a script's pending callback does. Should the
// environment end first, the thread finishes alone and nothing is called.
class AsyncQuery final : private addon_env::Signal::Owner {
 public:
  static bool start(v8::Local<v8::Function> callback, bool list) {
    auto* query = new AsyncQuery(callback);
    query->signal_ = addon_env::Signal::open(query, true);
    query->job_ = new QueryJob(list);
    query->signal_->retain();
    query->job_->signal = query->signal_;
    if (startQuery(query->job_)) return true;
    query->job_->references = 1;
    query->end();
    return false;
  }

 private:
  explicit AsyncQuery(v8::Local<v8::Function> callback)
      : callback_(callback), resource_(new Nan::AsyncResource("velora:device-query")) {}
  ~AsyncQuery() { delete resource_; }

  void signalled() override {
    if (!job_->finished.load(std::memory_order_acquire)) return;
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[1] = {toObject(job_->result)};
    v8::Local<v8::Function> callback = callback_.GetFunction();
    Nan::AsyncResource* resource = resource_;
    resource_ = nullptr;
    // Gone before the call, which may ask again or throw.
    end();
    resource->runInAsyncScope(Nan::GetCurrentContext()->Global(), callback, 1, argv);
    delete resource;
  }
  void environmentEnds() override { end(); }

  void end() {
    signal_->close();
    job_->release();
    delete this;
  }

  Nan::Callback callback_;
  Nan::AsyncResource* resource_;
  addon_env::Signal* signal_ = nullptr;
  QueryJob* job_ = nullptr;
};

void queueQuery(const Nan::FunctionCallbackInfo<v8::Value>& info, bool list) {
  if (!info[0]->IsFunction()) return Nan::ThrowTypeError("callback must be a function");
  if (!AsyncQuery::start(info[0].As<v8::Function>(), list)) Nan::ThrowError("velora: could not start the device query");
}

NAN_METHOD(Query) { blockingQuery(info, false); }
NAN_METHOD(QueryAsync) { queueQuery(info, false); }
NAN_METHOD(List) { blockingQuery(info, true); }
NAN_METHOD(ListAsync) { queueQuery(info, true); }

// Hears the platform's endpoint news on its thread and wakes the watcher's
// loop; a wake-up after the watcher has closed finds nothing.
class NotificationClient final : public ComObject<IMMNotificationClient> {
 public:
  explicit NotificationClient(addon_env::Signal* signal) : ComObject(IID_IMMNotificationClient), signal_(signal) {
    signal_->retain();
  }

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    if (flow == eRender && role == eConsole) signal_->wake();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

 private:
  ~NotificationClient() override { signal_->release(); }
  addon_env::Signal* const signal_;
};

// One registration with the enumerator, open until close() or the end of
// the environment. Its handle does not keep the loop alive.
class Watcher final : public Nan::ObjectWrap, private addon_env::Signal::Owner {
 public:
  static void Init(v8::Local<v8::Object> exports) {
    v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
    tpl->SetClassName(Nan::New("DefaultDeviceWatch").ToLocalChecked());
    tpl->InstanceTemplate()->SetInternalFieldCount(1);
    Nan::SetPrototypeMethod(tpl, "close", Close);
    Nan::Set(exports, Nan::New("DefaultDeviceWatch").ToLocalChecked(), Nan::GetFunction(tpl).ToLocalChecked());
  }

 private:
  static NAN_METHOD(New) {
    if (!info.IsConstructCall()) return Nan::ThrowTypeError("DefaultDeviceWatch must be called with new");
    if (!info[0]->IsFunction()) return Nan::ThrowTypeError("callback must be a function");
    auto* watcher = new Watcher(info[0].As<v8::Function>());
    watcher->Wrap(info.This());
    const HRESULT hr = watcher->open();
    if (FAILED(hr)) {
      watcher->close();
      std::string message = "velora: cannot watch the default device (0x";
      for (int shift = 28; shift >= 0; shift -= 4)
        message += "0123456789abcdef"[(static_cast<uint32_t>(hr) >> shift) & 0xF];
      return Nan::ThrowError((message + ")").c_str());
    }
    info.GetReturnValue().Set(info.This());
  }

  static NAN_METHOD(Close) { Nan::ObjectWrap::Unwrap<Watcher>(info.Holder())->close(); }

  explicit Watcher(v8::Local<v8::Function> callback) : callback_(callback) {}
  ~Watcher() override { close(); }

  HRESULT open() {
    signal_ = addon_env::Signal::open(this, false);
    client_ = new NotificationClient(signal_);
    CoInitialize(nullptr);
    comInitialised_ = true;
    HRESULT hr =
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator_.putVoid());
    if (FAILED(hr)) return hr;
    hr = enumerator_->RegisterEndpointNotificationCallback(client_);
    registered_ = SUCCEEDED(hr);
    return hr;
  }

  // Waits for the platform's last call of the client, so that nothing
  // reaches the signal once it has closed.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (registered_) enumerator_->UnregisterEndpointNotificationCallback(client_);
    enumerator_.reset();
    if (comInitialised_) CoUninitialize();
    if (client_) client_->Release();
    if (signal_) signal_->close();
    callback_.Reset();
  }

  void signalled() override {
    if (closed_) return;
    Nan::HandleScope scope;
    Nan::AsyncResource resource("velora:device-watch");
    callback_.Call(0, nullptr, &resource);
  }

  // The script's object goes with the isolate, which never collects it.
  void environmentEnds() override {
    close();
    delete this;
  }

  Nan::Callback callback_;
  addon_env::Signal* signal_ = nullptr;
  NotificationClient* client_ = nullptr;
  ComPtr<IMMDeviceEnumerator> enumerator_;
  bool comInitialised_ = false;
  bool registered_ = false;
  bool closed_ = false;
};

void registerAddon(v8::Local<v8::Object> exports, v8::Local<v8::Value>, v8::Local<v8::Context>, void*) {
  // Threads of ours may outlive the environment that loads the file.
  pinModule();
  Nan::SetMethod(exports, "query", Query);
  Nan::SetMethod(exports, "queryAsync", QueryAsync);
  Nan::SetMethod(exports, "list", List);
  Nan::SetMethod(exports, "listAsync", ListAsync);
  Watcher::Init(exports);
  initCapture(exports);
}

}  // namespace

NODE_MODULE_CONTEXT_AWARE(velora_device, registerAddon)

// The file stays loaded (pinModule) and so registers only once: a later load
// finds it by the well-known entry.
extern "C" NODE_MODULE_EXPORT void NODE_MODULE_INITIALIZER(v8::Local<v8::Object> exports, v8::Local<v8::Value> module,
                                                           v8::Local<v8::Context> context) {
  registerAddon(exports, module, context, nullptr);
}
