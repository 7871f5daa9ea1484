// The streams' captures: each its own Capture on the engine, with a thread
// that finds its device and sets up by itself, so that nothing here blocks
// the loop, and a libuv async handle that the thread wakes once per poll
// that staged audio. Silent: no log line.
//   new Capture({ device, sampleRate, channels, float, keepAlive }, onEvent)
//     onEvent('format', format)           once the run is set up
//     onEvent('data', pcm, position, time) audio; position: the first frame's
//                                          place in the run, lost frames
//                                          included; time: its capture time
//                                          as process.hrtime.bigint() gives it
//     onEvent('end', error | null)        the run is over: { step, hr }, or
//                                          null after stop()
//   capture.start(), capture.stop(), capture.polls
#include <nan.h>

#include <cstring>
#include <string>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "capture_engine.h"
#include "device_capture.h"
#include "speakers.h"
#include "utf16.h"

namespace {

// A wake-up delivers at most this much, so that the loop's other work gets
// its turn while a stalled script catches up.
constexpr uint32_t kBytesPerCall = 1u << 20;
constexpr int kCallsPerWake = 16;

v8::Local<v8::Array> numbers(const std::vector<uint32_t>& values) {
  v8::Local<v8::Array> array = Nan::New<v8::Array>(static_cast<int>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) Nan::Set(array, static_cast<uint32_t>(i), Nan::New<v8::Number>(values[i]));
  return array;
}

void setField(v8::Local<v8::Object> object, const char* key, v8::Local<v8::Value> value) {
  Nan::Set(object, Nan::New(key).ToLocalChecked(), value);
}

std::string stringOption(v8::Local<v8::Object> options, const char* key) {
  v8::Local<v8::Value> value = Nan::Get(options, Nan::New(key).ToLocalChecked()).ToLocalChecked();
  if (!value->IsString()) return std::string();
  return *Nan::Utf8String(value);
}

double numberOption(v8::Local<v8::Object> options, const char* key) {
  v8::Local<v8::Value> value = Nan::Get(options, Nan::New(key).ToLocalChecked()).ToLocalChecked();
  return value->IsNumber() ? Nan::To<double>(value).FromJust() : 0;
}

bool booleanOption(v8::Local<v8::Object> options, const char* key) {
  return Nan::To<bool>(Nan::Get(options, Nan::New(key).ToLocalChecked()).ToLocalChecked()).FromJust();
}

// The wake-up handle, and what a teardown waits for: the environment goes,
// and a worker's addons are unloaded with it, only once libuv has closed the
// handle, so the close callback never runs in unloaded code.
struct Wake {
  uv_async_t handle;
  void (*done)(void*) = nullptr;
  void* doneArg = nullptr;

  static void closed(uv_handle_t* handle) {
    Wake* wake = reinterpret_cast<Wake*>(handle);
    void (*done)(void*) = wake->done;
    void* doneArg = wake->doneArg;
    delete wake;
    if (done) done(doneArg);
  }
};

class StreamCapture final : public Nan::ObjectWrap {
 public:
  static void Init(v8::Local<v8::Object> exports) {
    v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
    tpl->SetClassName(Nan::New("Capture").ToLocalChecked());
    tpl->InstanceTemplate()->SetInternalFieldCount(1);
    Nan::SetPrototypeMethod(tpl, "start", Start);
    Nan::SetPrototypeMethod(tpl, "stop", Stop);
    Nan::SetAccessor(tpl->InstanceTemplate(), Nan::New("polls").ToLocalChecked(), Polls);
    Nan::Set(exports, Nan::New("Capture").ToLocalChecked(), Nan::GetFunction(tpl).ToLocalChecked());
  }

 private:
  StreamCapture(const CaptureOptions& options, v8::Local<v8::Function> callback)
      : capture_(options), callback_(callback) {}
  ~StreamCapture() override { close(); }

  static CaptureOptions optionsOf(v8::Local<v8::Object> given, uv_async_t* wake) {
    CaptureOptions options;
    options.logs = false;
    options.emptyPolls = false;
    options.acquire = true;
    options.deviceId = utf16Of(stringOption(given, "device"));
    options.convert = true;
    options.output.sampleRate = static_cast<uint32_t>(numberOption(given, "sampleRate"));
    options.output.channels = static_cast<uint16_t>(numberOption(given, "channels"));
    options.output.floatSamples = booleanOption(given, "float");
    options.keepAlive = booleanOption(given, "keepAlive");
    options.wake = [](void* handle) { uv_async_send(static_cast<uv_async_t*>(handle)); };
    options.wakeContext = wake;
    return options;
  }

  static NAN_METHOD(New) {
    if (!info.IsConstructCall()) return Nan::ThrowTypeError("Capture must be called with new");
    if (!info[0]->IsObject() || !info[1]->IsFunction())
      return Nan::ThrowTypeError("Capture(options, onEvent): an object and a function");
    auto* wake = new Wake();
    const CaptureOptions options = optionsOf(info[0].As<v8::Object>(), &wake->handle);
    auto* capture = new StreamCapture(options, info[1].As<v8::Function>());
    capture->wake_ = wake;
    capture->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  }

  static NAN_METHOD(Start) {
    auto* self = Nan::ObjectWrap::Unwrap<StreamCapture>(info.Holder());
    if (self->started_) return Nan::ThrowError("velora: a capture starts once");
    self->started_ = true;
    self->resource_ = new Nan::AsyncResource("velora:capture");
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    uv_async_init(node::GetCurrentEventLoop(isolate), &self->wake_->handle, onWake);
    self->wake_->handle.data = self;
    self->hook_ = node::AddEnvironmentCleanupHook(isolate, onCleanup, self);
    self->capture_.bCapturing.store(1);
    self->capture_.state = CaptureState::Starting;
    if (!self->startThread()) {
      self->close();
      return Nan::ThrowError("velora: could not start the capture thread");
    }
    // Alive while the thread runs, like any handle with work to do.
    self->Ref();
  }

  static NAN_METHOD(Stop) { Nan::ObjectWrap::Unwrap<StreamCapture>(info.Holder())->capture_.bCapturing.store(0); }

  static NAN_GETTER(Polls) {
    static_cast<void>(property);
    auto* self = Nan::ObjectWrap::Unwrap<StreamCapture>(info.Holder());
    info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(self->capture_.polls.load())));
  }

  v8::Local<v8::Object> formatObject() const {
    const RunFormat& f = capture_.format;
    v8::Local<v8::Object> object = Nan::New<v8::Object>();
    setField(object, "sampleRate", Nan::New<v8::Number>(f.sampleRate));
    setField(object, "channels", Nan::New<v8::Number>(f.channels));
    setField(object, "float", Nan::New(f.floatSamples));
    setField(object, "frameBytes", Nan::New<v8::Number>(f.frameBytes));
    setField(object, "speakers", numbers(f.speakers));
    setField(object, "channelMask", Nan::New<v8::Number>(channelMaskOf(f.speakers)));
    setField(object, "platformConverts", Nan::New(f.platformConverts));
    setField(object, "device", deviceObject(f.device));
    return object;
  }

  void emit(int argc, v8::Local<v8::Value>* argv) {
    if (closed_) return;
    callback_.Call(handle(), argc, argv, resource_);
  }

  // Hands over what is staged, a call per unbroken stretch; false when the
  // budget ran out first.
  bool deliver() {
    PacketQueue& queue = capture_.queue;
    const uint32_t frameBytes = capture_.format.frameBytes;
    for (int call = 0; call < kCallsPerWake && !closed_; ++call) {
      // How far the stretch goes: as long as positions follow on.
      const uint64_t begin = queue.reader();
      uint64_t end = begin;
      uint64_t total = 0;
      PacketMeta first;
      PacketMeta meta;
      const uint8_t* data = nullptr;
      uint32_t bytes = 0;
      for (uint64_t probe = end; total < kBytesPerCall && queue.next(&probe, &data, &bytes, &meta); end = probe) {
        if (end == begin) first = meta;
        else if (meta.position != first.position + total / frameBytes) break;
        total += bytes;
      }
      if (end == begin) return true;
      v8::Local<v8::Object> buffer = Nan::NewBuffer(static_cast<uint32_t>(total)).ToLocalChecked();
      char* out = node::Buffer::Data(buffer);
      for (uint64_t at = begin; at != end && queue.next(&at, &data, &bytes, &meta); out += bytes)
        std::memcpy(out, data, bytes);
      queue.popTo(end);
      v8::Local<v8::Value> argv[4] = {
          Nan::New("data").ToLocalChecked(), buffer, Nan::New<v8::Number>(static_cast<double>(first.position)),
          v8::BigInt::New(v8::Isolate::GetCurrent(), static_cast<int64_t>(first.time * 100))};
      emit(4, argv);
    }
    return queue.empty();
  }

  static void onWake(uv_async_t* handle) {
    auto* self = static_cast<StreamCapture*>(handle->data);
    if (self->closed_ || self->ended_) return;
    Nan::HandleScope scope;
    Capture& c = self->capture_;
    // Read before the queue: nothing staged before the end is missed.
    const bool threadEnded = c.threadEnded.load();
    if (c.state == CaptureState::Starting && c.announced.load()) {
      c.state = CaptureState::On;
      v8::Local<v8::Value> argv[2] = {Nan::New("format").ToLocalChecked(), self->formatObject()};
      self->emit(2, argv);
    }
    // After a stop too: what was captured before it is the stream's.
    if (c.state == CaptureState::On && !self->deliver()) {
      uv_async_send(handle);
      return;
    }
    if (threadEnded) self->end();
  }

  void end() {
    ended_ = true;
    joinThread();
    capture_.bCapturing.store(0);
    capture_.state = CaptureState::Off;
    v8::Local<v8::Value> error = Nan::Null();
    if (FAILED(capture_.endResult)) {
      v8::Local<v8::Object> object = Nan::New<v8::Object>();
      setField(object, "step", Nan::New(capture_.endStep ? capture_.endStep : "").ToLocalChecked());
      setField(object, "hr", Nan::New<v8::Number>(static_cast<uint32_t>(capture_.endResult)));
      error = object;
    }
    v8::Local<v8::Value> argv[2] = {Nan::New("end").ToLocalChecked(), error};
    emit(2, argv);
    close();
    Unref();
  }

  // Capture off and the thread joined; the handle goes once libuv has
  // closed it, and then `done` is called.
  void close(void (*done)(void*) = nullptr, void* doneArg = nullptr) {
    if (closed_) return;
    closed_ = true;
    capture_.bCapturing.store(0);
    joinThread();
    if (hook_) node::RemoveEnvironmentCleanupHook(std::move(hook_));
    callback_.Reset();
    // Here, on the script thread: its end is an async hook event, which a
    // garbage collector's callback must not emit.
    delete resource_;
    resource_ = nullptr;
    Wake* wake = wake_;
    wake_ = nullptr;
    if (started_) {
      wake->done = done;
      wake->doneArg = doneArg;
      uv_close(reinterpret_cast<uv_handle_t*>(&wake->handle), Wake::closed);
    } else {
      delete wake;
      if (done) done(doneArg);
    }
  }

#ifdef _WIN32
  // Windows' wait on a thread returns once the thread has exited.
  bool startThread() {
    capture_.hCaptureThread = beginCaptureThread(capture_);
    return capture_.hCaptureThread != nullptr;
  }
  void joinThread() {
    if (!capture_.hCaptureThread) return;
    WaitForSingleObject(capture_.hCaptureThread, INFINITE);
    CloseHandle(capture_.hCaptureThread);
    capture_.hCaptureThread = nullptr;
  }
#else
  // The emulated thread handle is signalled before its thread has left the
  // addon's code, and a worker's addons are unloaded right after its
  // clean-up: joined here, the thread is gone, not only done.
  bool startThread() {
    // What beginCaptureThread resets for a run.
    capture_.threadEnded.store(false);
    capture_.announced.store(false);
    capture_.endResult = S_OK;
    capture_.endStep = nullptr;
    joinable_ = pthread_create(&thread_, nullptr, runThread, &capture_) == 0;
    if (!joinable_) capture_.threadEnded.store(true);
    return joinable_;
  }
  static void* runThread(void* capture) {
    _CaptureThreadProc(capture);
    return nullptr;
  }
  void joinThread() {
    if (joinable_) pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  pthread_t thread_{};
  bool joinable_ = false;
#endif

  // The environment goes: so does the capture, whatever the script held.
  static void onCleanup(void* raw, void (*done)(void*), void* doneArg) {
    auto* self = static_cast<StreamCapture*>(raw);
    self->close(done, doneArg);
    delete self;
  }

  Capture capture_;
  Nan::Callback callback_;
  // From the start to the close.
  Nan::AsyncResource* resource_ = nullptr;
  Wake* wake_ = nullptr;
  node::AsyncCleanupHookHandle hook_;
  bool started_ = false;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace

v8::Local<v8::Object> deviceObject(const DeviceFormat& f) {
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  setField(object, "sampleRate", Nan::New<v8::Number>(f.sampleRate));
  setField(object, "channels", Nan::New<v8::Number>(f.channels));
  // The device's own sample format is left out: on Linux the server mixes
  // in float whatever the sink's, so it would not say what the sink is.
  setField(object, "channelMask", Nan::New<v8::Number>(channelMaskOf(f.speakers)));
  setField(object, "speakers", numbers(f.speakers));
  setField(object, "id", Nan::New(f.id).ToLocalChecked());
  setField(object, "name", Nan::New(f.name).ToLocalChecked());
  setField(object, "isDefault", Nan::New(f.isDefault));
  return object;
}

void initCapture(v8::Local<v8::Object> exports) { StreamCapture::Init(exports); }
