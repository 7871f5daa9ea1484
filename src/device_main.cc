// The device module: the default playback device's format, asked with a
// bounded wait, and news of a change of the default device.
//   query(timeoutMs)     -> format | { error } | { timedOut: true }
//   queryAsync(callback) -> callback(format | { error }) on this thread's loop
//   new DefaultDeviceWatch(callback) -> { close() }; callback() after each
//                           change of the default playback device
#include <nan.h>

#include <atomic>
#include <string>

#include "device_capture.h"
#include "device_query.h"

namespace {

struct QueryResult {
  HRESULT hr = E_FAIL;
  const char* step = nullptr;
  DeviceFormat format;
};

v8::Local<v8::Value> toObject(const QueryResult& result) {
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  auto set = [&](const char* key, v8::Local<v8::Value> value) { Nan::Set(object, Nan::New(key).ToLocalChecked(), value); };
  if (FAILED(result.hr)) {
    v8::Local<v8::Object> error = Nan::New<v8::Object>();
    Nan::Set(error, Nan::New("step").ToLocalChecked(), Nan::New(result.step ? result.step : "").ToLocalChecked());
    Nan::Set(error, Nan::New("hr").ToLocalChecked(), Nan::New<v8::Number>(static_cast<uint32_t>(result.hr)));
    set("error", error);
    return object;
  }
  const DeviceFormat& f = result.format;
  set("sampleRate", Nan::New<v8::Number>(f.sampleRate));
  set("channels", Nan::New<v8::Number>(f.channels));
  set("bitsPerSample", Nan::New<v8::Number>(f.bitsPerSample));
  set("float", Nan::New(f.floatSamples));
  set("channelMask", Nan::New<v8::Number>(f.channelMask));
  v8::Local<v8::Array> speakers = Nan::New<v8::Array>(static_cast<int>(f.speakers.size()));
  for (size_t i = 0; i < f.speakers.size(); ++i)
    Nan::Set(speakers, static_cast<uint32_t>(i), Nan::New<v8::Number>(f.speakers[i]));
  set("speakers", speakers);
  set("id", Nan::New(f.id).ToLocalChecked());
  set("name", Nan::New(f.name).ToLocalChecked());
  return object;
}

// A query on a thread of its own, shared by the thread and the waiter so
// that a waiter that gives up leaves the thread something valid to finish.
struct QueryJob {
  std::atomic<int> references{2};
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  QueryResult result;

  void release() {
    if (--references != 0) return;
    if (done) CloseHandle(done);
    delete this;
  }
};

unsigned __stdcall runQuery(void* raw) {
  auto* job = static_cast<QueryJob*>(raw);
  job->result.hr = queryDefaultFormat(&job->result.format, &job->result.step);
  SetEvent(job->done);
  job->release();
  return 0;
}

NAN_METHOD(Query) {
  const double timeout = info[0]->IsNumber() ? Nan::To<double>(info[0]).FromJust() : 0;
  if (!(timeout > 0) || timeout > 0xFFFFFFF0u) return Nan::ThrowRangeError("timeoutMs out of range");
  auto* job = new QueryJob();
  HANDLE thread = job->done ? reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, runQuery, job, 0, nullptr)) : nullptr;
  if (!thread) {
    job->references = 1;
    job->release();
    return Nan::ThrowError("velora: could not start the device query");
  }
  CloseHandle(thread);
  if (WaitForSingleObject(job->done, static_cast<DWORD>(timeout)) == WAIT_OBJECT_0) {
    info.GetReturnValue().Set(toObject(job->result));
  } else {
    v8::Local<v8::Object> object = Nan::New<v8::Object>();
    Nan::Set(object, Nan::New("timedOut").ToLocalChecked(), Nan::True());
    info.GetReturnValue().Set(object);
  }
  job->release();
}

class QueryWorker final : public Nan::AsyncWorker {
 public:
  explicit QueryWorker(Nan::Callback* callback) : Nan::AsyncWorker(callback, "velora:device-query") {}
  void Execute() override { result_.hr = queryDefaultFormat(&result_.format, &result_.step); }
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[1] = {toObject(result_)};
    callback->Call(1, argv, async_resource);
  }

 private:
  QueryResult result_;
};

NAN_METHOD(QueryAsync) {
  if (!info[0]->IsFunction()) return Nan::ThrowTypeError("callback must be a function");
  Nan::AsyncQueueWorker(new QueryWorker(new Nan::Callback(info[0].As<v8::Function>())));
}

// Hears the platform's endpoint news on its thread and wakes the watcher's
// loop. The watcher is detached under a spin lock before its handle closes,
// so a late call finds nothing to wake.
class NotificationClient final : public IMMNotificationClient {
 public:
  explicit NotificationClient(uv_async_t* wake) : wake_(wake) {}

  void detach() {
    while (busy_.exchange(true, std::memory_order_acquire)) {
    }
    wake_ = nullptr;
    busy_.store(false, std::memory_order_release);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, kIidUnknown) || IsEqualGUID(riid, IID_IMMNotificationClient)) {
      AddRef();
      *ppv = static_cast<IMMNotificationClient*>(this);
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

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    if (flow != eRender || role != eConsole) return S_OK;
    while (busy_.exchange(true, std::memory_order_acquire)) {
    }
    if (wake_) uv_async_send(wake_);
    busy_.store(false, std::memory_order_release);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

 private:
  ~NotificationClient() = default;
  static const GUID kIidUnknown;
  std::atomic<ULONG> references_{1};
  std::atomic<bool> busy_{false};
  uv_async_t* wake_;
};

const GUID NotificationClient::kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// One registration with the enumerator, open until close() or the end of
// the environment. Its handle does not keep the loop alive.
class Watcher final : public Nan::ObjectWrap {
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
      for (int shift = 28; shift >= 0; shift -= 4) message += "0123456789abcdef"[(static_cast<uint32_t>(hr) >> shift) & 0xF];
      return Nan::ThrowError((message + ")").c_str());
    }
    info.GetReturnValue().Set(info.This());
  }

  static NAN_METHOD(Close) { Nan::ObjectWrap::Unwrap<Watcher>(info.Holder())->close(); }

  explicit Watcher(v8::Local<v8::Function> callback) : callback_(callback) {}
  ~Watcher() override { close(); }

  HRESULT open() {
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    uv_async_init(node::GetCurrentEventLoop(isolate), async_, onWake);
    async_->data = this;
    uv_unref(reinterpret_cast<uv_handle_t*>(async_));
    node::AddEnvironmentCleanupHook(isolate, onCleanup, this);
    hooked_ = true;
    client_ = new NotificationClient(async_);
    CoInitialize(nullptr);
    comInitialised_ = true;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator_));
    if (FAILED(hr)) return hr;
    hr = enumerator_->RegisterEndpointNotificationCallback(client_);
    registered_ = SUCCEEDED(hr);
    return hr;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (registered_) enumerator_->UnregisterEndpointNotificationCallback(client_);
    if (enumerator_) enumerator_->Release();
    if (comInitialised_) CoUninitialize();
    client_->detach();
    client_->Release();
    // The handle is freed once libuv has closed it, whatever becomes of us.
    uv_close(reinterpret_cast<uv_handle_t*>(async_), [](uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); });
    async_ = nullptr;
    callback_.Reset();
    if (hooked_) node::RemoveEnvironmentCleanupHook(v8::Isolate::GetCurrent(), onCleanup, this);
    hooked_ = false;
  }

  static void onCleanup(void* raw) {
    auto* watcher = static_cast<Watcher*>(raw);
    watcher->hooked_ = false;
    watcher->close();
  }

  static void onWake(uv_async_t* handle) {
    auto* watcher = static_cast<Watcher*>(handle->data);
    if (watcher->closed_) return;
    Nan::HandleScope scope;
    Nan::AsyncResource resource("velora:device-watch");
    watcher->callback_.Call(0, nullptr, &resource);
  }

  uv_async_t* async_ = new uv_async_t();
  Nan::Callback callback_;
  NotificationClient* client_ = nullptr;
  IMMDeviceEnumerator* enumerator_ = nullptr;
  bool comInitialised_ = false;
  bool registered_ = false;
  bool hooked_ = false;
  bool closed_ = false;
};

void registerAddon(v8::Local<v8::Object> exports, v8::Local<v8::Value>, v8::Local<v8::Context>, void*) {
  Nan::SetMethod(exports, "query", Query);
  Nan::SetMethod(exports, "queryAsync", QueryAsync);
  Watcher::Init(exports);
  initCapture(exports);
}

}  // namespace

NODE_MODULE_CONTEXT_AWARE(velora_device, registerAddon)
