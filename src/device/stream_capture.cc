// The streams' captures: each its own run of the engine, with a thread
// that finds its device and sets up by itself, so that nothing here blocks
// the loop, and a waker of its environment that the thread wakes once per
// poll that staged audio. Silent: no log line.
//   new Capture({ device, sampleRate, channels, float, keepAlive, pollMs, application, exclude }, onEvent)
//     onEvent('format', format)           once the run is set up
//     onEvent('data', pcm, position, time) audio; position: the first frame's
//                                          place in the run, lost frames
//                                          included; time: its capture time
//                                          as process.hrtime.bigint() gives it
//     onEvent('end', error | null)        the run is over: { step, hr, kind }
//                                          (failure.h), or null after stop()
//   capture.start(), capture.stop(), capture.polls
#include <cstring>
#include <string>

#include "engine/capture_run.h"
#include "engine/failure.h"
#include "device/stream_capture.h"
#include "device/js_values.h"
#include "engine/speakers.h"
#include "engine/utf16.h"
#include "device/waker.h"

namespace {

// A call delivers at most this much, and a wake-up this many calls, so that
// the loop's other work gets its turn while a stalled script catches up.
constexpr uint32_t kBytesPerCall = 1u << 20;
constexpr int kCallsPerWake = 16;

// Deliveries are cut from slabs that Node allocates, each about this many
// polls' worth of the run's audio, within the bounds below; one larger than
// a quarter of a slab gets a buffer of its own. A new buffer per delivery
// costs its allocation and its collection, a slice of a slab a fraction.
constexpr uint64_t kPollsPerSlab = 16;
constexpr uint64_t kSmallestSlab = 64 * 1024;
constexpr uint64_t kLargestSlab = 1024 * 1024;
// Where a slice may start: a Float32Array over it needs 4, and 16 keeps
// every view aligned.
constexpr uint32_t kSliceAlign = 16;

// What every capture of one environment shares: the way to hand the rest of
// a delivery to the loop's next turn (setImmediate, or setTimeout where there
// is none), the function that takes it up there, Buffer's subarray, and the
// data event's name, made once (a reference holds only objects before
// Node-API 10: it is the array's one element).
struct CaptureEnvironment {
  napi_ref later = nullptr;
  napi_ref resume = nullptr;
  napi_ref subarray = nullptr;
  napi_ref names = nullptr;
};

void dropEnvironment(napi_env env, void* data, void*) {
  auto* shared = static_cast<CaptureEnvironment*>(data);
  js::drop(env, &shared->later);
  js::drop(env, &shared->resume);
  js::drop(env, &shared->subarray);
  js::drop(env, &shared->names);
  delete shared;
}

CaptureEnvironment* environmentOf(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<CaptureEnvironment*>(data);
}

class StreamCapture final : private addon_env::Waker::Owner, private Delivery {
 public:
  static bool Init(napi_env env, napi_value exports) {
    const napi_property_descriptor methods[] = {
        {"start", nullptr, Start, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"stop", nullptr, Stop, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"polls", nullptr, nullptr, Polls, nullptr, nullptr, napi_default, nullptr},
    };
    napi_value constructor = nullptr;
    if (napi_define_class(env, "Capture", NAPI_AUTO_LENGTH, New, nullptr, 3, methods, &constructor) != napi_ok)
      return false;
    js::set(env, exports, "Capture", constructor);
    auto* shared = new CaptureEnvironment();
    napi_value global = nullptr, later = nullptr, resume = nullptr;
    napi_get_global(env, &global);
    later = js::field(env, global, "setImmediate");
    if (js::typeOf(env, later) != napi_function) later = js::field(env, global, "setTimeout");
    napi_create_function(env, "resume", NAPI_AUTO_LENGTH, Resume, nullptr, &resume);
    if (js::typeOf(env, later) == napi_function) napi_create_reference(env, later, 1, &shared->later);
    napi_create_reference(env, resume, 1, &shared->resume);
    void* unused = nullptr;
    napi_value empty = nullptr;
    if (napi_create_buffer(env, 0, &unused, &empty) == napi_ok) {
      napi_value subarray = js::field(env, empty, "subarray");
      if (js::typeOf(env, subarray) == napi_function) napi_create_reference(env, subarray, 1, &shared->subarray);
    }
    napi_value names = nullptr;
    if (napi_create_array_with_length(env, 1, &names) == napi_ok &&
        napi_set_element(env, names, 0, js::string(env, "data")) == napi_ok)
      napi_create_reference(env, names, 1, &shared->names);
    return napi_set_instance_data(env, shared, dropEnvironment, nullptr) == napi_ok;
  }

 private:
  StreamCapture(napi_env env, napi_value options) : capture_(requestOf(env, options), *this) {}
  ~StreamCapture() { stopAndJoin(); }

  static StreamRequest requestOf(napi_env env, napi_value given) {
    StreamRequest request;
    request.deviceId = utf16Of(js::stringOf(env, js::field(env, given, "device")));
    request.output.sampleRate = static_cast<uint32_t>(js::numberOf(env, js::field(env, given, "sampleRate")));
    request.output.channels = static_cast<uint16_t>(js::numberOf(env, js::field(env, given, "channels")));
    request.output.floatSamples = js::truthy(env, js::field(env, given, "float"));
    request.keepAlive = js::truthy(env, js::field(env, given, "keepAlive"));
    request.pollMs = static_cast<DWORD>(js::numberOf(env, js::field(env, given, "pollMs")));
    request.processId = static_cast<DWORD>(js::numberOf(env, js::field(env, given, "application")));
    request.excludeProcess = js::truthy(env, js::field(env, given, "exclude"));
    return request;
  }

  // The run's thread, which runs between the waker's opening and its
  // closing, wakes it once per poll that staged something.
  void staged() override {}
  void polled(bool stagedAny, bool first) override {
    if (stagedAny || first) waker_->wake();
  }
  void ended(bool) override { waker_->wake(); }

  static StreamCapture* of(napi_env env, napi_value object) {
    void* self = nullptr;
    if (napi_unwrap(env, object, &self) != napi_ok) return nullptr;
    return static_cast<StreamCapture*>(self);
  }

  // Collected: a running capture holds its object, so it is over, or the
  // environment ends.
  static void finalize(napi_env env, void* self, void*) {
    auto* capture = static_cast<StreamCapture*>(self);
    capture->close(env);
    delete capture;
  }

  static napi_value New(napi_env env, napi_callback_info info) {
    if (!js::isConstructCall(env, info)) return js::throwTypeError(env, "Capture must be called with new");
    js::Args<2> args(env, info);
    if (js::typeOf(env, args.argv[0]) != napi_object || js::typeOf(env, args.argv[1]) != napi_function)
      return js::throwTypeError(env, "Capture(options, onEvent): an object and a function");
    auto* capture = new StreamCapture(env, args.argv[0]);
    if (napi_create_reference(env, args.argv[1], 1, &capture->callback_) != napi_ok ||
        napi_wrap(env, args.self, capture, finalize, nullptr, nullptr) != napi_ok) {
      js::drop(env, &capture->callback_);
      delete capture;
      return nullptr;
    }
    return args.self;
  }

  static napi_value Start(napi_env env, napi_callback_info info) {
    js::Args<0> args(env, info);
    StreamCapture* self = of(env, args.self);
    if (!self) return nullptr;
    if (self->started_) return js::throwError(env, "velora: a capture starts once");
    self->started_ = true;
    self->waker_ = addon_env::Waker::open(env, "velora:capture", self, true);
    if (!self->waker_) {
      self->close(env);
      return js::throwError(env, "velora: could not start the capture thread");
    }
    self->capture_.capturing.store(1);
    if (!self->capture_.start()) {
      self->close(env);
      return js::throwError(env, "velora: could not start the capture thread");
    }
    // Alive while the thread runs, like any handle with work to do, whether
    // or not the script still holds it.
    napi_create_reference(env, args.self, 1, &self->self_);
    return nullptr;
  }

  static napi_value Stop(napi_env env, napi_callback_info info) {
    js::Args<0> args(env, info);
    if (StreamCapture* self = of(env, args.self)) self->capture_.capturing.store(0);
    return nullptr;
  }

  static napi_value Polls(napi_env env, napi_callback_info info) {
    js::Args<0> args(env, info);
    StreamCapture* self = of(env, args.self);
    return self ? js::number(env, static_cast<double>(self->capture_.polls.load())) : nullptr;
  }

  // The rest of a delivery, on a later turn of the loop.
  static napi_value Resume(napi_env env, napi_callback_info info) {
    js::Args<1> args(env, info);
    StreamCapture* self = of(env, args.argv[0]);
    if (self && self->waker_) self->waker_->wake();
    return nullptr;
  }

  napi_value formatObject(napi_env env) const {
    const RunFormat& f = capture_.format;
    napi_value object = js::object(env);
    js::set(env, object, "sampleRate", js::number(env, f.sampleRate));
    js::set(env, object, "channels", js::number(env, f.channels));
    js::set(env, object, "float", js::boolean(env, f.floatSamples));
    js::set(env, object, "frameBytes", js::number(env, f.frameBytes));
    js::set(env, object, "speakers", js::numbers(env, f.speakers));
    js::set(env, object, "channelMask", js::number(env, channelMaskOf(f.speakers)));
    js::set(env, object, "platformConverts", js::boolean(env, f.platformConverts));
    js::set(env, object, "device", deviceObject(env, f.device));
    return object;
  }

  // False when the call threw, or script can run no more: the exception is
  // left pending, to be reported as uncaught once the wake-up returns.
  bool emit(napi_env env, size_t argc, const napi_value* argv) {
    if (closed_) return false;
    napi_value callback = js::valueOf(env, callback_);
    napi_value self = js::valueOf(env, self_);
    if (!self) napi_get_global(env, &self);
    napi_value result = nullptr;
    return callback && napi_call_function(env, self, callback, argc, argv, &result) == napi_ok;
  }

  enum class Delivery { Done, MoreLeft, Failed };

  // Room for `bytes` in memory Node allocates (an external buffer is
  // refused where V8's memory cage is on: Electron): a slice of the current
  // slab, or a buffer of its own; null when Node-API fails.
  napi_value allocate(napi_env env, const CaptureEnvironment* shared, size_t bytes, uint8_t** out) {
    napi_value subarray = shared ? js::valueOf(env, shared->subarray) : nullptr;
    void* data = nullptr;
    napi_value buffer = nullptr;
    if (!subarray || bytes > slabBytes_ / 4) {
      if (napi_create_buffer(env, bytes, &data, &buffer) != napi_ok) return nullptr;
      *out = static_cast<uint8_t*>(data);
      return buffer;
    }
    napi_value slab = js::valueOf(env, slab_);
    if (!slab || slabUsed_ + bytes > slabBytes_) {
      js::drop(env, &slab_);
      if (napi_create_buffer(env, slabBytes_, &data, &slab) != napi_ok ||
          napi_create_reference(env, slab, 1, &slab_) != napi_ok)
        return nullptr;
      slabData_ = static_cast<uint8_t*>(data);
      slabUsed_ = 0;
    }
    const napi_value range[2] = {js::number(env, static_cast<double>(slabUsed_)),
                                 js::number(env, static_cast<double>(slabUsed_ + bytes))};
    if (napi_call_function(env, slab, subarray, 2, range, &buffer) != napi_ok) return nullptr;
    *out = slabData_ + slabUsed_;
    slabUsed_ += (bytes + kSliceAlign - 1) / kSliceAlign * kSliceAlign;
    return buffer;
  }

  // Hands over what is staged, a call per unbroken stretch.
  Delivery deliver(napi_env env) {
    PacketQueue& queue = capture_.queue;
    const uint32_t frameBytes = capture_.format.frameBytes;
    const CaptureEnvironment* shared = environmentOf(env);
    if (!slabBytes_) {
      const uint64_t perPoll =
          static_cast<uint64_t>(capture_.format.sampleRate) * frameBytes * pollMsOf(capture_.request.pollMs) / 1000;
      const uint64_t wanted = perPoll * kPollsPerSlab;
      slabBytes_ = static_cast<size_t>(wanted < kSmallestSlab  ? kSmallestSlab
                                       : wanted > kLargestSlab ? kLargestSlab
                                                               : wanted);
    }
    for (int call = 0; call < kCallsPerWake && !closed_; ++call) {
      // How far the stretch goes: as long as positions follow on.
      const uint64_t begin = queue.reader();
      uint64_t end = begin;
      uint64_t total = 0;
      PacketMeta first;
      PacketMeta meta;
      const uint8_t* data = nullptr;
      uint32_t bytes = 0;
      for (uint64_t probe = end; queue.next(&probe, &data, &bytes, &meta); end = probe) {
        if (end == begin) first = meta;
        else if (meta.position != first.position + total / frameBytes || total + bytes > kBytesPerCall) break;
        total += bytes;
      }
      if (end == begin) return Delivery::Done;
      uint8_t* at = nullptr;
      napi_value buffer = allocate(env, shared, static_cast<size_t>(total), &at);
      if (!buffer) return Delivery::Failed;
      for (uint64_t probe = begin; probe != end && queue.next(&probe, &data, &bytes, &meta); at += bytes)
        std::memcpy(at, data, bytes);
      queue.popTo(end);
      napi_value names = shared ? js::valueOf(env, shared->names) : nullptr;
      napi_value event = nullptr;
      if (!names || napi_get_element(env, names, 0, &event) != napi_ok) event = js::string(env, "data");
      napi_value position = js::number(env, static_cast<double>(first.position));
      napi_value time = nullptr;
      napi_create_bigint_int64(env, static_cast<int64_t>(first.time * 100), &time);
      const napi_value argv[4] = {event, buffer, position, time};
      if (!emit(env, 4, argv)) return Delivery::Failed;
    }
    return queue.empty() ? Delivery::Done : Delivery::MoreLeft;
  }

  void later(napi_env env) {
    const CaptureEnvironment* shared = environmentOf(env);
    napi_value schedule = shared ? js::valueOf(env, shared->later) : nullptr;
    napi_value resume = shared ? js::valueOf(env, shared->resume) : nullptr;
    napi_value global = nullptr, result = nullptr;
    napi_get_global(env, &global);
    const napi_value argv[2] = {resume, js::valueOf(env, self_)};
    if (!schedule || !resume || napi_call_function(env, global, schedule, 2, argv, &result) != napi_ok) waker_->wake();
  }

  void woken(napi_env env) override {
    if (closed_ || ended_) return;
    CaptureRun& c = capture_;
    // Read before the queue: nothing staged before the end is missed.
    const bool threadEnded = c.threadEnded.load();
    if (!formatSent_ && c.announced.load()) {
      formatSent_ = true;
      const napi_value argv[2] = {js::string(env, "format"), formatObject(env)};
      if (!emit(env, 2, argv)) return retry();
    }
    // After a stop too: what was captured before it is the stream's.
    if (formatSent_) {
      const Delivery delivery = deliver(env);
      if (delivery == Delivery::Failed) return retry();
      if (delivery == Delivery::MoreLeft) return later(env);
    }
    if (threadEnded) end(env);
  }

  // A call threw: the rest comes with the next wake-up, after the exception
  // has been reported.
  void retry() {
    if (!closed_) waker_->wake();
  }

  void end(napi_env env) {
    ended_ = true;
    stopAndJoin();
    napi_value error = js::null(env);
    if (FAILED(capture_.endResult)) error = failureObject(env, capture_.endResult, capture_.endStep);
    const napi_value argv[2] = {js::string(env, "end"), error};
    emit(env, 2, argv);
    close(env);
  }

  void stopAndJoin() {
    capture_.capturing.store(0);
    capture_.join();
  }

  // Capture off and the thread joined, so that nothing wakes the waker any
  // more; it closes with no call of ours after. The object is free to go.
  void close(napi_env env) {
    if (closed_) return;
    closed_ = true;
    stopAndJoin();
    js::drop(env, &callback_);
    js::drop(env, &self_);
    js::drop(env, &slab_);
    if (waker_) waker_->close();
    waker_ = nullptr;
  }

  // The environment goes: so does the capture, whatever the script held.
  // The object's finalizer, if it still runs, finds it closed.
  void environmentEnds(napi_env env) override { close(env); }

  CaptureRun capture_;
  napi_ref callback_ = nullptr;
  // From the start until the run is over.
  napi_ref self_ = nullptr;
  addon_env::Waker* waker_ = nullptr;
  // The slab deliveries are cut from, and how much of it is handed out.
  napi_ref slab_ = nullptr;
  uint8_t* slabData_ = nullptr;
  size_t slabBytes_ = 0;
  size_t slabUsed_ = 0;
  bool started_ = false;
  bool formatSent_ = false;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace

napi_value deviceObject(napi_env env, const DeviceFormat& f) {
  napi_value object = js::object(env);
  js::set(env, object, "sampleRate", js::number(env, f.sampleRate));
  js::set(env, object, "channels", js::number(env, f.channels));
  // The device's own sample format is left out: on Linux the server mixes
  // in float whatever the sink's, so it would not say what the sink is.
  js::set(env, object, "channelMask", js::number(env, channelMaskOf(f.speakers)));
  js::set(env, object, "speakers", js::numbers(env, f.speakers));
  js::set(env, object, "id", js::string(env, f.id));
  js::set(env, object, "name", js::string(env, f.name));
  js::set(env, object, "isDefault", js::boolean(env, f.isDefault));
  return object;
}

napi_value failureObject(napi_env env, HRESULT hr, const char* step) {
  napi_value object = js::object(env);
  js::set(env, object, "step", js::string(env, step ? step : ""));
  js::set(env, object, "hr", js::number(env, static_cast<uint32_t>(hr)));
  js::set(env, object, "kind", js::string(env, failureKindName(classifyFailure(hr, step))));
  return object;
}

bool initCapture(napi_env env, napi_value exports) { return StreamCapture::Init(env, exports); }
