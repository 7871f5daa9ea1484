// The streams' captures: each its own Capture on the engine, with a thread
// that finds its device and sets up by itself, so that nothing here blocks
// the loop, and a signal of its environment that the thread wakes once per
// poll that staged audio. Silent: no log line.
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
#include "environment.h"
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
  // Whole: a NUL inside is part of the string, not its end.
  const Nan::Utf8String text(value);
  return std::string(*text, static_cast<size_t>(text.length()));
}

double numberOption(v8::Local<v8::Object> options, const char* key) {
  v8::Local<v8::Value> value = Nan::Get(options, Nan::New(key).ToLocalChecked()).ToLocalChecked();
  return value->IsNumber() ? Nan::To<double>(value).FromJust() : 0;
}

bool booleanOption(v8::Local<v8::Object> options, const char* key) {
  return Nan::To<bool>(Nan::Get(options, Nan::New(key).ToLocalChecked()).ToLocalChecked()).FromJust();
}

class StreamCapture final : public Nan::ObjectWrap, private addon_env::Signal::Owner {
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
  StreamCapture(v8::Local<v8::Object> options, v8::Local<v8::Function> callback)
      : capture_(optionsOf(options, this)), callback_(callback) {}
  ~StreamCapture() override { close(); }

  static CaptureOptions optionsOf(v8::Local<v8::Object> given, StreamCapture* self) {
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
    // The thread runs between the signal's opening and its closing.
    options.wake = [](void* self) { static_cast<StreamCapture*>(self)->signal_->wake(); };
    options.wakeContext = self;
    return options;
  }

  static NAN_METHOD(New) {
    if (!info.IsConstructCall()) return Nan::ThrowTypeError("Capture must be called with new");
    if (!info[0]->IsObject() || !info[1]->IsFunction())
      return Nan::ThrowTypeError("Capture(options, onEvent): an object and a function");
    auto* capture = new StreamCapture(info[0].As<v8::Object>(), info[1].As<v8::Function>());
    capture->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  }

  static NAN_METHOD(Start) {
    auto* self = Nan::ObjectWrap::Unwrap<StreamCapture>(info.Holder());
    if (self->started_) return Nan::ThrowError("velora: a capture starts once");
    self->started_ = true;
    self->resource_ = new Nan::AsyncResource("velora:capture");
    self->signal_ = addon_env::Signal::open(self, true);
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

  void signalled() override {
    if (closed_ || ended_) return;
    Nan::HandleScope scope;
    Capture& c = capture_;
    // Read before the queue: nothing staged before the end is missed.
    const bool threadEnded = c.threadEnded.load();
    if (c.state == CaptureState::Starting && c.announced.load()) {
      c.state = CaptureState::On;
      v8::Local<v8::Value> argv[2] = {Nan::New("format").ToLocalChecked(), formatObject()};
      emit(2, argv);
    }
    // After a stop too: what was captured before it is the stream's.
    if (c.state == CaptureState::On && !deliver()) {
      signal_->wake();
      return;
    }
    if (threadEnded) end();
  }

  void end() {
    ended_ = true;
    joinThread();
    capture_.bCapturing.store(0);
    capture_.state = CaptureState::Off;
    v8::Local<v8::Value> error = Nan::Null();
    if (FAILED(capture_.endResult)) error = failureObject(capture_.endResult, capture_.endStep);
    v8::Local<v8::Value> argv[2] = {Nan::New("end").ToLocalChecked(), error};
    emit(2, argv);
    close();
    Unref();
  }

  // Capture off and the thread joined, so that nothing wakes the signal
  // any more; it closes with no call of ours after.
  void close() {
    if (closed_) return;
    closed_ = true;
    capture_.bCapturing.store(0);
    joinThread();
    callback_.Reset();
    // Here, on the script thread: its end is an async hook event, which a
    // garbage collector's callback must not emit.
    delete resource_;
    resource_ = nullptr;
    if (signal_) signal_->close();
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
    prepareRun(capture_);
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
  // The script's object goes with the isolate, which never collects it.
  void environmentEnds() override {
    close();
    delete this;
  }

  Capture capture_;
  Nan::Callback callback_;
  // From the start to the close.
  Nan::AsyncResource* resource_ = nullptr;
  addon_env::Signal* signal_ = nullptr;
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

v8::Local<v8::Object> failureObject(HRESULT hr, const char* step) {
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  setField(object, "step", Nan::New(step ? step : "").ToLocalChecked());
  setField(object, "hr", Nan::New<v8::Number>(static_cast<uint32_t>(hr)));
  return object;
}

void initCapture(v8::Local<v8::Object> exports) { StreamCapture::Init(exports); }
