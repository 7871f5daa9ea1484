// Registration, the Velora class, the capture control, the delivery pump and
// the delivery into the registered function.
#include <nan.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture_engine.h"

static Nan::Persistent<v8::Function> constructor;
static Nan::Callback* pCallback = nullptr;
static HANDLE hCaptureThread = nullptr;
static uv_signal_t sigintHandle;
static uv_signal_t sigtermHandle;
static uv_work_t* workReq = nullptr;

// The event of the current run: what hDataReady held when it started. The
// capture thread takes the same one, so both ends of the pump agree even when
// a construction replaces hDataReady mid-run.
static std::atomic<HANDLE> hRunEvent{nullptr};
// Events that constructions replaced, closed once no thread or pump turn can
// still be using them.
static std::vector<HANDLE> retiredEvents;
static bool bWatchersReady = false;
// Counts starts, so that a pump turn notices a run begun from inside one of
// its own deliveries.
static unsigned runNumber = 0;
// Bounds one pump turn so that a script slower than the audio still gets its
// timers and I/O in; the rest waits in the queue for the next turn.
static const int kPacketsPerTurn = 256;

class Velora : public Nan::ObjectWrap {
 public:
  static NAN_MODULE_INIT(Init);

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

static v8::Local<v8::Int32> result200() {
  return Nan::New<v8::Integer>(200)->ToInt32(Nan::GetCurrentContext()).ToLocalChecked();
}

static void closeRetiredEvents() {
  if (hCaptureThread || workReq) return;
  for (HANDLE event : retiredEvents)
    if (event != hDataReady) CloseHandle(event);
  retiredEvents.clear();
}

static void retireEvent(HANDLE event) {
  if (event == hRunEvent.load() && (hCaptureThread || workReq))
    retiredEvents.push_back(event);
  else
    CloseHandle(event);
}

// Waits for a capture thread that has ended or is about to: it ends by itself
// within one poll once capture is off or its set-up failed.
static void joinCaptureThread() {
  if (!hCaptureThread) return;
  WaitForSingleObject(hCaptureThread, INFINITE);
  CloseHandle(hCaptureThread);
  hCaptureThread = nullptr;
}

static void cbSignal(uv_signal_t*, int);
static void cbWork(uv_work_t*);
static void cbAfter(uv_work_t*, int);

static void stopWatchers() {
  if (!bWatchersReady) return;
  uv_signal_stop(&sigintHandle);
  uv_signal_stop(&sigtermHandle);
}

static void startWatchers() {
  if (!bWatchersReady) {
    uv_signal_init(uv_default_loop(), &sigtermHandle);
    uv_signal_init(uv_default_loop(), &sigintHandle);
    bWatchersReady = true;
  }
  uv_signal_start(&sigintHandle, cbSignal, SIGINT);
  uv_signal_start(&sigtermHandle, cbSignal, SIGTERM);
}

static void queuePump() { uv_queue_work(uv_default_loop(), workReq, cbWork, cbAfter); }

static void stopRun() {
  printf("node-velora, stopCapture \n");
  if (bCapturing.load() == 0) return;
  bCapturing.store(0);
  stopWatchers();
}

static void startRun() {
  // An earlier run may still be finishing its last poll.
  joinCaptureThread();
  ++runNumber;
  captureQueue.clear();
  bCaptureEnded.store(0);
  hRunEvent.store(hDataReady);

  bCapturing.store(1);
  hCaptureThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _CaptureThreadProc, nullptr, 0, nullptr));
  if (!hCaptureThread) return;

  HANDLE waitList[2] = {hDataReady, hCaptureThread};
  const DWORD woken = WaitForMultipleObjects(2, waitList, FALSE, INFINITE);
  // The thread's final set also wakes the wait; it is an end, not data.
  if (woken != WAIT_OBJECT_0 || bCaptureEnded.load()) {
    joinCaptureThread();
    closeRetiredEvents();
    return;
  }
  startWatchers();
  // A pump still winding down from the earlier run carries on for this one.
  if (workReq) return;
  workReq = new uv_work_t();
  queuePump();
}

// Delivers the oldest staged packet; false when none is staged.
static bool deliverPacket() {
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  if (!captureQueue.peek(&data, &bytes)) return false;
  const uint32_t frameBytes = blockAlign.load();
  if (!pCallback) {
    captureQueue.pop();
    return true;
  }
  Nan::HandleScope scope;
  v8::Local<v8::Object> buffer = Nan::CopyBuffer(reinterpret_cast<const char*>(data), bytes).ToLocalChecked();
  captureQueue.pop();
  v8::Local<v8::Context> context = Nan::GetCurrentContext();
  v8::Local<v8::Value> argv[3] = {Nan::Null(), Nan::New<v8::Integer>(frameBytes)->ToInt32(context).ToLocalChecked(),
                                  buffer};
  // Held locally, so that the function may register another one while it runs.
  v8::Local<v8::Function> callback = pCallback->GetFunction();
  Nan::AsyncResource async("nan:Callback:Call");
  async.runInAsyncScope(context->Global(), callback, 3, argv);
  return true;
}

static void cbWork(uv_work_t*) {
  HANDLE event = hRunEvent.load();
  // Staged packets need no wait while on; once stopping they are dropped, and
  // the pump only waits for the thread's end.
  if ((bCapturing.load() == 1 && !captureQueue.empty()) || bCaptureEnded.load()) return;
  WaitForSingleObject(event, INFINITE);
}

static void cbAfter(uv_work_t*, int) {
  const unsigned run = runNumber;
  const bool threadEnded = bCaptureEnded.load() != 0;
  for (int n = 0; n < kPacketsPerTurn && bCapturing.load() == 1 && deliverPacket(); ++n) {
  }
  // Until the capture thread has ended, stay queued: while on, to deliver;
  // while stopping, to see its end without blocking this thread. A run
  // started during this turn takes the pump over.
  if (!threadEnded || run != runNumber || (bCapturing.load() == 1 && !captureQueue.empty())) {
    queuePump();
    return;
  }
  if (bCapturing.load() == 1) {
    // The capture thread ended on its own: the run is failed until a stop.
    stopWatchers();
  } else {
    printf("cbAfter is not running. \n");
  }
  joinCaptureThread();
  delete workReq;
  workReq = nullptr;
  closeRetiredEvents();
}

static void cbSignal(uv_signal_t*, int) { stopRun(); }

// The host is going away: the capture thread must not outlive the module.
static void shutdownCapture(void*) {
  bCapturing.store(0);
  joinCaptureThread();
}
static void shutdownCaptureAtExit() { shutdownCapture(nullptr); }

NAN_MODULE_INIT(Velora::Init) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("Velora").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "value", value);
  Nan::SetPrototypeMethod(tpl, "startCapture", startCapture);
  Nan::SetPrototypeMethod(tpl, "stopCapture", stopCapture);
  Nan::SetPrototypeMethod(tpl, "registerCapture", registerCapture);

  v8::Local<v8::Function> function = Nan::GetFunction(tpl).ToLocalChecked();
  constructor.Reset(function);
  Nan::Set(target, Nan::New("Velora").ToLocalChecked(), function);

  node::AddEnvironmentCleanupHook(v8::Isolate::GetCurrent(), shutdownCapture, nullptr);
  // process.exit() skips the clean-up hooks.
  static bool atExitRegistered = false;
  if (!atExitRegistered) atExitRegistered = std::atexit(shutdownCaptureAtExit) == 0;
}

NAN_METHOD(Velora::New) {
  if (info.IsConstructCall()) {
    double number = 0;
    if (!info[0]->IsUndefined()) {
      Nan::Maybe<double> converted = Nan::To<double>(info[0]);
      if (converted.IsNothing()) return;
      number = converted.FromJust();
    }
    Velora* object = new Velora(number);
    HANDLE previous = hDataReady;
    createDevice();
    if (previous && previous != hDataReady) retireEvent(previous);
    object->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
    return;
  }
  v8::Local<v8::Value> argv[1] = {info[0]};
  v8::Local<v8::Function> cons = Nan::New(constructor);
  Nan::MaybeLocal<v8::Object> instance = Nan::NewInstance(cons, 1, argv);
  if (!instance.IsEmpty()) info.GetReturnValue().Set(instance.ToLocalChecked());
}

NAN_METHOD(Velora::value) {
  Velora* object = Nan::ObjectWrap::Unwrap<Velora>(info.Holder());
  info.GetReturnValue().Set(object->value_);
}

NAN_METHOD(Velora::startCapture) {
  Nan::ObjectWrap::Unwrap<Velora>(info.Holder());
  if (bCapturing.load() == 0) startRun();
  info.GetReturnValue().Set(result200());
}

NAN_METHOD(Velora::stopCapture) {
  Nan::ObjectWrap::Unwrap<Velora>(info.Holder());
  stopRun();
  info.GetReturnValue().Set(result200());
}

NAN_METHOD(Velora::registerCapture) {
  Nan::ObjectWrap::Unwrap<Velora>(info.Holder());
  if (info.Length() >= 2) return;
  if (info.Length() == 0 || !info[0]->IsFunction()) {
    Nan::ThrowTypeError("First argument must be a function");
    return;
  }
  delete pCallback;
  pCallback = new Nan::Callback(info[0].As<v8::Function>());
}

static void registerAddon(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) { Velora::Init(exports); }

NODE_MODULE(addon, registerAddon)
