// Registration, the Velora class, and the binding of the capture control to
// the host: the pump on the host's loop, the signal watchers and the delivery
// into the registered function.
#include <nan.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "class/capture_control.h"
#include "engine/module_pin.h"

namespace {

// What one environment (the main thread, or a worker) holds of the module:
// while it owns the capture, the registered function, the pump's request
// and the signal watchers, all on its loop.
struct Environment final : PumpHost {
  v8::Isolate* isolate = nullptr;
  uv_loop_t* loop = nullptr;
  Nan::Persistent<v8::Context> context;
  Nan::Persistent<v8::Function> constructor;
  node::AsyncCleanupHookHandle cleanupHook;
  void (*cleanupDone)(void*) = nullptr;
  void* cleanupArg = nullptr;

  Nan::Callback* callback = nullptr;
  uv_signal_t sigint;
  uv_signal_t sigterm;
  bool watchersReady = false;
  int watchersClosing = 0;
  uv_work_t* work = nullptr;

  void queueTurn() override;
  void pumpEnded() override;
  void deliver(const uint8_t* data, uint32_t bytes, uint32_t frameBytes) override;
  void watchSignals(bool on) override;
};

// The class's capture is one per process. It belongs to the environment
// that first constructs a Velora object, until that environment goes away.
std::atomic<Environment*> owner{nullptr};
ClassCapture classCapture;

void cbWork(uv_work_t*) { control::pumpWork(classCapture); }
void cbAfter(uv_work_t*, int) { control::pumpAfter(classCapture); }
void finishCleanup(Environment* env);

void cbSignal(uv_signal_t* handle, int) { control::stop(classCapture, *static_cast<Environment*>(handle->data)); }

void Environment::queueTurn() {
  if (!work) work = new uv_work_t();
  uv_queue_work(loop, work, cbWork, cbAfter);
}

void Environment::pumpEnded() {
  delete work;
  work = nullptr;
  if (cleanupDone) finishCleanup(this);
}

// A packet with no registered function is dropped.
void Environment::deliver(const uint8_t* data, uint32_t bytes, uint32_t frameBytes) {
  if (!callback) return;
  Nan::HandleScope scope;
  v8::Local<v8::Context> local = Nan::New(context);
  v8::Context::Scope contextScope(local);
  v8::Local<v8::Object> buffer = Nan::CopyBuffer(reinterpret_cast<const char*>(data), bytes).ToLocalChecked();
  v8::Local<v8::Value> argv[3] = {Nan::Null(), Nan::New<v8::Integer>(frameBytes)->ToInt32(local).ToLocalChecked(),
                                  buffer};
  // Held locally, so that the function may register another one while it
  // runs.
  v8::Local<v8::Function> function = callback->GetFunction();
  Nan::AsyncResource async("nan:Callback:Call");
  async.runInAsyncScope(local->Global(), function, 3, argv);
}

void Environment::watchSignals(bool on) {
  if (!on) {
    if (!watchersReady) return;
    uv_signal_stop(&sigint);
    uv_signal_stop(&sigterm);
    return;
  }
  if (!watchersReady) {
    uv_signal_init(loop, &sigterm);
    uv_signal_init(loop, &sigint);
    sigint.data = sigterm.data = this;
    watchersReady = true;
  }
  uv_signal_start(&sigint, cbSignal, SIGINT);
  uv_signal_start(&sigterm, cbSignal, SIGTERM);
}

bool claimOwnership(Environment* env) {
  Environment* expected = nullptr;
  return owner.compare_exchange_strong(expected, env) || expected == env;
}

void forget(Environment* env) {
  delete env->callback;
  env->constructor.Reset();
  env->context.Reset();
  void (*done)(void*) = env->cleanupDone;
  void* arg = env->cleanupArg;
  node::AsyncCleanupHookHandle hook = std::move(env->cleanupHook);
  delete env;
  done(arg);
}

void onWatcherClosed(uv_handle_t* handle) {
  auto* env = static_cast<Environment*>(handle->data);
  // Both watchers close together, in either order; the second one finishes.
  if (--env->watchersClosing != 0) return;
  owner.store(nullptr);
  forget(env);
}

// The owner's last step once its pump has ended: the watchers go, and with
// them the capture state's tie to this environment's loop.
void finishCleanup(Environment* env) {
  if (!env->watchersReady) {
    owner.store(nullptr);
    forget(env);
    return;
  }
  env->watchersReady = false;
  env->watchersClosing = 2;
  uv_close(reinterpret_cast<uv_handle_t*>(&env->sigint), onWatcherClosed);
  uv_close(reinterpret_cast<uv_handle_t*>(&env->sigterm), onWatcherClosed);
}

// The environment is going away. The owner stops its run and waits for its
// pump and watchers to wind down on its loop, so that another thread can
// capture afterwards and the loop closes clean.
void cleanupEnvironment(void* arg, void (*done)(void*), void* doneArg) {
  auto* env = static_cast<Environment*>(arg);
  env->cleanupDone = done;
  env->cleanupArg = doneArg;
  if (owner.load() != env) {
    forget(env);
    return;
  }
  control::shutdown(classCapture);
  delete env->callback;
  env->callback = nullptr;
  if (!control::pumpAlive(classCapture)) finishCleanup(env);
}

// process.exit() skips the clean-up hooks: the capture thread must not
// outlive the module.
void shutdownCaptureAtExit() { control::shutdown(classCapture); }

// V8 14 (Node 26) tags external pointers; NAN makes ours with the default tag.
Environment* environmentOf(v8::Local<v8::Value> data) {
#ifdef V8_EXTERNAL_POINTER_TAG_COUNT
  return static_cast<Environment*>(data.As<v8::External>()->Value(v8::kExternalPointerTypeTagDefault));
#else
  return static_cast<Environment*>(data.As<v8::External>()->Value());
#endif
}

v8::Local<v8::Int32> result200() {
  return Nan::New<v8::Integer>(200)->ToInt32(Nan::GetCurrentContext()).ToLocalChecked();
}

}  // namespace

class Velora : public Nan::ObjectWrap {
 public:
  static void Init(v8::Local<v8::Object> exports, v8::Local<v8::Context> context);

 private:
  explicit Velora(double value) : value_(value) {}
  ~Velora() override {}

  static NAN_METHOD(New);
  static NAN_METHOD(value);
  static NAN_METHOD(startCapture);
  static NAN_METHOD(stopCapture);
  static NAN_METHOD(registerCapture);

  double value_;
};

void Velora::Init(v8::Local<v8::Object> exports, v8::Local<v8::Context> context) {
  // Context::GetIsolate() is gone from V8 14 (Node 26); the loading thread's is current.
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  auto* env = new Environment();
  env->isolate = isolate;
  env->loop = node::GetCurrentEventLoop(isolate);
  env->context.Reset(context);

  v8::Local<v8::Value> data = Nan::New<v8::External>(env);
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New, data);
  tpl->SetClassName(Nan::New("Velora").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "value", value, data);
  Nan::SetPrototypeMethod(tpl, "startCapture", startCapture, data);
  Nan::SetPrototypeMethod(tpl, "stopCapture", stopCapture, data);
  Nan::SetPrototypeMethod(tpl, "registerCapture", registerCapture, data);

  v8::Local<v8::Function> function = Nan::GetFunction(tpl).ToLocalChecked();
  env->constructor.Reset(function);
  Nan::Set(exports, Nan::New("Velora").ToLocalChecked(), function);

  env->cleanupHook = node::AddEnvironmentCleanupHook(isolate, cleanupEnvironment, env);
  static bool atExitRegistered = false;
  if (!atExitRegistered) atExitRegistered = std::atexit(shutdownCaptureAtExit) == 0;
  // Its capture thread may outlive the worker that loads the file.
  pinModule();
}

NAN_METHOD(Velora::New) {
  auto* env = environmentOf(info.Data());
  if (!info.IsConstructCall()) {
    v8::Local<v8::Value> argv[1] = {info[0]};
    Nan::MaybeLocal<v8::Object> instance = Nan::NewInstance(Nan::New(env->constructor), 1, argv);
    if (!instance.IsEmpty()) info.GetReturnValue().Set(instance.ToLocalChecked());
    return;
  }
  double number = 0;
  if (!info[0]->IsUndefined()) {
    Nan::Maybe<double> converted = Nan::To<double>(info[0]);
    if (converted.IsNothing()) return;
    number = converted.FromJust();
  }
  if (!claimOwnership(env)) {
    v8::Local<v8::Value> error = Nan::Error(
        "velora: another thread of this process owns the capture; only the thread that first constructed a "
        "Velora object can capture, until it exits");
    Nan::Set(error.As<v8::Object>(), Nan::New("code").ToLocalChecked(),
             Nan::New("ERR_VELORA_OTHER_THREAD").ToLocalChecked());
    Nan::ThrowError(error);
    return;
  }
  Velora* object = new Velora(number);
  control::construct(classCapture);
  object->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

NAN_METHOD(Velora::value) {
  Velora* object = Nan::ObjectWrap::Unwrap<Velora>(info.Holder());
  info.GetReturnValue().Set(object->value_);
}

NAN_METHOD(Velora::startCapture) {
  Nan::ObjectWrap::Unwrap<Velora>(info.Holder());
  control::start(classCapture, *environmentOf(info.Data()));
  info.GetReturnValue().Set(result200());
}

NAN_METHOD(Velora::stopCapture) {
  Nan::ObjectWrap::Unwrap<Velora>(info.Holder());
  control::stop(classCapture, *environmentOf(info.Data()));
  info.GetReturnValue().Set(result200());
}

NAN_METHOD(Velora::registerCapture) {
  Nan::ObjectWrap::Unwrap<Velora>(info.Holder());
  if (info.Length() >= 2) return;
  if (info.Length() == 0 || !info[0]->IsFunction()) {
    Nan::ThrowTypeError("First argument must be a function");
    return;
  }
  Environment* env = environmentOf(info.Data());
  delete env->callback;
  env->callback = new Nan::Callback(info[0].As<v8::Function>());
}

static void registerAddon(v8::Local<v8::Object> exports, v8::Local<v8::Value>, v8::Local<v8::Context> context, void*) {
  Velora::Init(exports, context);
}

NODE_MODULE_CONTEXT_AWARE(addon, registerAddon)
