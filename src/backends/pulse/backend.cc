// The audio backend over PulseAudio (and PipeWire's pulse server): the
// default sink is the render endpoint, and loopback capture records its
// monitor source. Every wait on the server is bounded, so a server that is
// gone or hung costs at most one budget per call. Each audio client has a
// connection of its own, opened and run by the thread that activates it: the
// capture thread handles the server's messages at its polls, inside the
// capture client's calls, and, at rates whose audio would not wait in the
// socket for a whole poll, also while it sleeps between polls.
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "capture_side.h"
#include "connection.h"
#include "formats.h"
#include "handout.h"
#include "library.h"
#include "platform/backend.h"
#include "sessions.h"
#include "platform/posix/com.h"
#include "platform/posix/sleep.h"
#include "engine/utf16.h"

using namespace velora_pulse;

namespace {

// The fragments the server is asked for: one poll's worth. The engine asks
// for a buffer of ten polls, and polls every half of the buffer it is told
// of (at most its own interval), so the buffer reported is two periods.
constexpr unsigned kPeriodMs = 10;
constexpr unsigned kLongestPeriodMs = 100;
// A longer period holds at most this much, an eighth of the server's usual
// record queue (4 MiB): at 32 ch x 384 kHz a 100 ms period (2.4 MB) left
// the server so little room that a slow thread lost audio it never told
// of. The period asked for is a hint; at the highest rates it is shorter.
constexpr uint64_t kLongestPeriodBytes = 512 * 1024;
unsigned periodMsOf(REFERENCE_TIME requested, uint64_t bytesPerSecond) {
  const auto ms = static_cast<unsigned>(requested / 100000);
  const uint64_t fits = bytesPerSecond ? kLongestPeriodBytes * 1000 / bytesPerSecond : kLongestPeriodMs;
  const unsigned longest = fits < kPeriodMs          ? kPeriodMs
                           : fits < kLongestPeriodMs ? static_cast<unsigned>(fits)
                                                     : kLongestPeriodMs;
  return ms <= kPeriodMs ? kPeriodMs : ms < longest ? ms : longest;
}
// Above this much audio per period the socket is served while the thread
// sleeps too: at 8 ch x 384 kHz (61 KiB per period) audio read only at the
// polls was lost, at 8 ch x 192 kHz (31 KiB) it was not, and serving the
// socket costs a wake-up per fragment.
constexpr size_t kSleepServiceBytes = 16 * 1024;
// Holes are handed out from zeros of at most this size.
constexpr size_t kHoleBytes = 64 * 1024;
// libpulse takes the server's audio in pieces of at most a memory pool
// block, and refuses a whole piece that its full queue has no room for.
constexpr size_t kPieceBytes = 64 * 1024;
// A stream whose audio stops (a sink that sleeps, or a server that no longer
// answers) asks the server for its timing after kAskAfter, and counts as
// unanswered once the server has been silent for kUnansweredAfter.
constexpr std::chrono::milliseconds kAskAfter{50};
constexpr std::chrono::milliseconds kUnansweredAfter{250};
void releaseStream(const PulseLibrary* pa, pa_stream* stream) {
  pa->pa_stream_disconnect(stream);
  pa->pa_stream_unref(stream);
}

// A query over an open connection that gave nothing: the server did not
// answer in time, went away, or answered without what was asked (`missing`).
HRESULT queryFailure(const Connection& connection, HRESULT missing) {
  if (connection.stalled(connection.deadline())) return E_TIMEOUT;
  return connection.ready() ? missing : AUDCLNT_E_SERVICE_NOT_RUNNING;
}

UINT64 monotonic100ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<UINT64>(now.tv_sec) * 10000000u + static_cast<UINT64>(now.tv_nsec) / 100u;
}

class Device;

class AudioClient;

// The started client whose connection a thread's sleeps serve. Shared, so
// that a client released elsewhere leaves the thread sleeping plainly.
struct SleepLink {
  AudioClient* client = nullptr;
};
thread_local std::shared_ptr<SleepLink> sleepLink;
void sleepServing(void*, DWORD ms);

class AudioClient final : public ComObject<IAudioClient> {
 public:
  AudioClient(Device* device, const SinkFacts& found);
  // Connects and takes the sink's format as it is now, as Windows gives an
  // endpoint's current mix format.
  HRESULT activate();

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME, REFERENCE_TIME,
                                       const WAVEFORMATEX* pFormat, LPCGUID) override;
  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* pNumBufferFrames) override {
    if (!pNumBufferFrames) return E_POINTER;
    if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
    *pNumBufferFrames = static_cast<UINT32>((static_cast<uint64_t>(spec_.rate) * 2 * periodMs_ + 999) / 1000);
    return S_OK;
  }
  // The monitor gives silence while nothing plays: no render stream needed.
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return AUDCLNT_E_NOT_INITIALIZED; }
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** ppDeviceFormat) override;
  HRESULT STDMETHODCALLTYPE Start() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) override;

  // The capture client's side.
  HRESULT nextPacketSize(UINT32* frames);
  HRESULT getBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpcPosition);
  HRESULT releaseBuffer(UINT32 frames);

  // The handout's source: the stream's current fragment.
  bool peek(const uint8_t** data, size_t* bytes);
  void drop();

  // In place of a sleep of the thread that started the client.
  void serveFor(DWORD ms);

 private:
  ~AudioClient() override;
  HRESULT health() const;
  HRESULT pump();
  bool answering();
  void forgetQuestion();
  void countLoss();
  void countRefused();
  static void onRefusedCount(pa_stream* stream, int success, void* raw);
  void unlinkSleep();

  Device* device_;
  SinkFacts facts_;
  const PulseLibrary* pa_;
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  bool initialized_ = false;
  bool started_ = false;
  bool serveWhileSleeping_ = false;
  unsigned periodMs_ = kPeriodMs;
  std::shared_ptr<SleepLink> link_;
  uint32_t frameBytes_ = 0;
  std::unique_ptr<Handout<AudioClient>> handout_;
  uint32_t outstanding_ = 0;
  // A poll is under way: its first size query ran the loop, and its drain
  // has not yet found nothing left.
  bool polling_ = false;
  bool outHole_ = false;
  bool inHole_ = false;
  bool discontinuity_ = false;
  // The last poll held its audio back.
  bool heldBack_ = false;
  // Bytes in the stream's queue as of the last pump, less those dropped
  // since; the fragment last peeked.
  static constexpr size_t kUnknown = static_cast<size_t>(-1);
  size_t unread_ = kUnknown;
  size_t peeked_ = 0;
  size_t periodBytes_ = 0;
  // Frames handed out and frames counted lost.
  UINT64 position_ = 0;

  // Loss the server does not report. PulseAudio drops what does not fit
  // its record queue (or ours) without a trace: no hole, no index moved. It
  // can only happen once the queue has filled: the thread was away from the
  // stream for about as long as it holds, or the server, stopped and
  // resumed, rendered what its sink had missed in one burst. The loss is
  // then what the clock says should have arrived and did not, counted once
  // the backlog has been read: where the dropped (newest) audio was, after
  // a frozen thread; after the server's burst has ended, later than that.
  // Audio that came late without the queue filling lost nothing: a server
  // whose sink stopped with it (PipeWire's), a suspended sink. The stream's
  // start on the clock moves past such a gap instead.
  double holdSeconds_ = 0;
  size_t queueBytes_ = 0;
  double anchor_ = 0;  // the earliest "now - frames / rate" seen: the stream's start, as the clock sees it
  bool anchored_ = false;
  double lastPump_ = 0;
  UINT64 framesAtLastPump_ = 0;
  // Audio is behind the clock, or the thread was away; `overflowed_`: in a
  // way that can have lost some.
  bool suspect_ = false;
  bool overflowed_ = false;
  // The episode began with audio late, not the thread away; since
  // `settledFrom_` (with `settledArrived_` frames in) it has come at the
  // clock's pace; `lateFrames_` came since it began.
  bool late_ = false;
  bool settling_ = false;
  double settledFrom_ = 0;
  UINT64 settledArrived_ = 0;
  UINT64 lateFrames_ = 0;
  // The time handed out last.
  UINT64 lastTime_ = 0;

  // Loss in libpulse itself, counted exactly. Served between polls but
  // read only at them, our queue can fill: libpulse then refuses what the
  // server sends, without a trace. The server's count of what it sent, less
  // what we read and what is queued, is what was refused; asked for only
  // when the queue is nearly full, the one time it can happen.
  uint64_t readBytes_ = 0;
  uint64_t refusedBytes_ = 0;  // counted into the position so far
  int64_t refusedSeen_ = 0;    // as the last answer had it
  bool refusedAnswered_ = false;
  pa_operation* refusedQuestion_ = nullptr;

  // When the server last showed it runs (audio arrived, or an answer), and
  // the question asked since, if any.
  Clock::time_point lastAnswer_{};
  UINT64 arrivedAtAnswer_ = 0;
  pa_operation* question_ = nullptr;
};

void sleepServing(void*, DWORD ms) {
  SleepLink* link = sleepLink.get();
  if (link && link->client) {
    link->client->serveFor(ms);
    return;
  }
  sleepLink.reset();
  platform::setSleepRunner(nullptr, nullptr);
  Sleep(ms);
}

double monotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The sink's description, and the speakers of its channels in the order of
// the channel map, which is the order of the captured samples.
class PropertyStore final : public ComObject<IPropertyStore> {
 public:
  explicit PropertyStore(const SinkFacts& facts) : ComObject(platform::kIidPropertyStore), facts_(facts) {}
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
    if (!pv) return E_POINTER;
    PropVariantInit(pv);
    if (sameKey(key, PKEY_Device_FriendlyName)) {
      pv->pwszVal = platform::taskString(facts_.description.empty() ? facts_.name : facts_.description);
      if (!pv->pwszVal) return E_OUTOFMEMORY;
      pv->vt = VT_LPWSTR;
    } else if (sameKey(key, kChannelSpeakersKey)) {
      const ULONG bytes = facts_.map.channels * sizeof(DWORD);
      auto* speakers = static_cast<DWORD*>(CoTaskMemAlloc(bytes));
      if (!speakers) return E_OUTOFMEMORY;
      for (unsigned i = 0; i < facts_.map.channels; ++i) speakers[i] = speakerOf(facts_.map.map[i]);
      pv->blob.cbSize = bytes;
      pv->blob.pBlobData = reinterpret_cast<BYTE*>(speakers);
      pv->vt = VT_BLOB;
    }
    return S_OK;
  }

 private:
  static bool sameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) {
    return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid);
  }
  ~PropertyStore() override = default;
  const SinkFacts facts_;
};

class Device final : public ComObject<IMMDevice> {
 public:
  explicit Device(const SinkFacts& facts) : ComObject(platform::kIidMMDevice), facts_(facts) {}
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppInterface) override {
    if (!ppInterface) return E_POINTER;
    *ppInterface = nullptr;
    if (IsEqualGUID(iid, IID_IAudioSessionManager2)) return createSessionManager(facts_.name, ppInterface);
    if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOINTERFACE;
    auto* client = new (std::nothrow) AudioClient(this, facts_);
    if (!client) return E_OUTOFMEMORY;
    const HRESULT hr = client->activate();
    if (FAILED(hr)) {
      client->Release();
      return hr;
    }
    *ppInterface = static_cast<IAudioClient*>(client);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** ppProperties) override {
    if (!ppProperties) return E_POINTER;
    *ppProperties = new (std::nothrow) PropertyStore(facts_);
    return *ppProperties ? S_OK : E_OUTOFMEMORY;
  }
  // The sink's name: what the server's default names.
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* ppstrId) override {
    if (!ppstrId) return E_POINTER;
    *ppstrId = platform::taskString(facts_.name);
    return *ppstrId ? S_OK : E_OUTOFMEMORY;
  }
  // As of when it was found: a sink that has gone since fails at Activate.
  HRESULT STDMETHODCALLTYPE GetState(DWORD* pdwState) override {
    if (!pdwState) return E_POINTER;
    *pdwState = DEVICE_STATE_ACTIVE;
    return S_OK;
  }

 private:
  ~Device() override = default;
  const SinkFacts facts_;
};

AudioClient::AudioClient(Device* device, const SinkFacts& found)
    : ComObject(IID_IAudioClient), device_(device), facts_(found), pa_(pulseLibrary()) {
  device_->AddRef();
}

AudioClient::~AudioClient() {
  unlinkSleep();
  forgetQuestion();
  if (refusedQuestion_) {
    pa_->pa_operation_cancel(refusedQuestion_);
    pa_->pa_operation_unref(refusedQuestion_);
  }
  handout_.reset();
  if (stream_) releaseStream(pa_, stream_);
  connection_.reset();
  device_->Release();
}

void AudioClient::unlinkSleep() {
  if (!link_) return;
  link_->client = nullptr;
  if (sleepLink == link_) {
    sleepLink.reset();
    platform::setSleepRunner(nullptr, nullptr);
  }
  link_.reset();
}

HRESULT AudioClient::activate() {
  if (!pa_) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  connection_ = std::make_unique<Connection>(pa_);
  if (!connection_->open(kServerBudget)) return openFailure(*connection_);
  const Clock::time_point deadline = connection_->deadline();
  // The endpoint is the sink of that name and monitor; its format may have
  // changed since it was found (a sink without a fixed rate follows its
  // players), and the one it has now is the mix format.
  SinkFacts now;
  if (!querySink(*connection_, facts_.name, deadline, &now))
    return queryFailure(*connection_, AUDCLNT_E_DEVICE_INVALIDATED);
  if (now.monitor != facts_.monitor) return AUDCLNT_E_DEVICE_INVALIDATED;
  facts_ = now;
  return S_OK;
}

HRESULT AudioClient::GetMixFormat(WAVEFORMATEX** ppDeviceFormat) {
  if (!ppDeviceFormat) return E_POINTER;
  auto* f = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
  *ppDeviceFormat = nullptr;
  if (!f) return E_OUTOFMEMORY;
  std::memset(f, 0, sizeof *f);
  f->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f->Format.nChannels = facts_.spec.channels;
  f->Format.nSamplesPerSec = facts_.spec.rate;
  f->Format.wBitsPerSample = 32;
  f->Format.nBlockAlign = static_cast<WORD>(facts_.spec.channels * 4);
  f->Format.nAvgBytesPerSec = facts_.spec.rate * f->Format.nBlockAlign;
  f->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f->Samples.wValidBitsPerSample = 32;
  f->dwChannelMask = channelMaskOf(facts_.map);
  f->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  *ppDeviceFormat = &f->Format;
  return S_OK;
}

HRESULT AudioClient::Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME hnsBufferDuration,
                                REFERENCE_TIME, const WAVEFORMATEX* pFormat, LPCGUID) {
  if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (!pFormat) return E_POINTER;
  if (ShareMode != AUDCLNT_SHAREMODE_SHARED)
    return ShareMode == AUDCLNT_SHAREMODE_EXCLUSIVE ? AUDCLNT_E_UNSUPPORTED_FORMAT : E_INVALIDARG;
  if (!(StreamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK)) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  pa_sample_spec spec;
  pa_channel_map map;
  if (!streamFormatOf(pFormat, StreamFlags, facts_, &spec, &map)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  if (!connection_->ready()) return AUDCLNT_E_SERVICE_NOT_RUNNING;

  // Should the sink change its format from here on, the server converts:
  // the stream keeps the format the caller asked for.
  frameBytes_ = static_cast<uint32_t>(pa_->pa_frame_size(&spec));
  const unsigned periodMs = periodMsOf(hnsBufferDuration, static_cast<uint64_t>(spec.rate) * frameBytes_);
  const uint32_t periodFrames = static_cast<uint32_t>((static_cast<uint64_t>(spec.rate) * periodMs + 999) / 1000);
  pa_stream* stream = pa_->pa_stream_new(connection_->context(), "loopback", &spec, &map);
  if (!stream) return AUDCLNT_E_DEVICE_INVALIDATED;
  pa_buffer_attr attr;
  // The server's largest record queue, so that nothing is lost while the
  // thread is late; fragments of about one period.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = periodFrames * frameBytes_;
  // Without DONT_MOVE the server would move the stream to some other source,
  // maybe a microphone, when the sink goes; with it the stream fails.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
  // The server may create streams one at a time: the budget starts with
  // this one's turn.
  SetupTurns& turns = SetupTurns::shared();
  if (!turns.take(kServerBudget)) {
    releaseStream(pa_, stream);
    return E_TIMEOUT;
  }
  if (pa_->pa_stream_connect_record(stream, facts_.monitor.c_str(), &attr, flags) < 0) {
    turns.give(false);
    releaseStream(pa_, stream);
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  connection_->waitFor([&] { return pa_->pa_stream_get_state(stream) != PA_STREAM_CREATING || !connection_->ready(); },
                       Clock::now() + kServerBudget);
  const pa_stream_state_t state = pa_->pa_stream_get_state(stream);
  turns.give(state != PA_STREAM_CREATING);
  if (state != PA_STREAM_READY) {
    releaseStream(pa_, stream);
    if (!connection_->ready()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    return state == PA_STREAM_CREATING ? E_TIMEOUT : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  stream_ = stream;
  spec_ = spec;
  const double bytesPerSecond = static_cast<double>(spec.rate) * frameBytes_;
  // The server's queue and ours are each this long.
  const pa_buffer_attr* granted = pa_->pa_stream_get_buffer_attr(stream);
  queueBytes_ = granted ? granted->maxlength : 4u << 20;
  holdSeconds_ = static_cast<double>(queueBytes_) / bytesPerSecond;
  periodBytes_ = static_cast<size_t>(periodFrames) * frameBytes_;
  periodMs_ = periodMs;
  serveWhileSleeping_ = periodBytes_ > kSleepServiceBytes;
  handout_ = std::make_unique<Handout<AudioClient>>(this, frameBytes_, kHoleBytes);
  initialized_ = true;
  return S_OK;
}

struct CorkQuery {
  bool done = false;
  bool success = false;
};

void onCorked(pa_stream*, int success, void* raw) {
  auto* q = static_cast<CorkQuery*>(raw);
  q->done = true;
  q->success = success != 0;
}

HRESULT AudioClient::Start() {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (started_) return AUDCLNT_E_NOT_STOPPED;
  connection_->pump();
  const HRESULT state = health();
  if (FAILED(state)) return state;
  CorkQuery q;
  const bool finished = runOperation(
      *connection_, [&] { return pa_->pa_stream_cork(stream_, 0, onCorked, &q); }, [&] { return q.done; },
      Clock::now() + kServerBudget);
  if (!finished || !q.success) {
    const HRESULT now = health();
    return FAILED(now) ? now : finished ? AUDCLNT_E_DEVICE_INVALIDATED : E_TIMEOUT;
  }
  started_ = true;
  if (serveWhileSleeping_) {
    unlinkSleep();
    link_ = std::make_shared<SleepLink>();
    link_->client = this;
    sleepLink = link_;
    platform::setSleepRunner(sleepServing, nullptr);
  }
  return S_OK;
}

// Waits for nothing: it must be safe at teardown with the server gone.
HRESULT AudioClient::Stop() {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (!started_) return S_FALSE;
  started_ = false;
  unlinkSleep();
  if (SUCCEEDED(health())) {
    pa_operation* op = pa_->pa_stream_cork(stream_, 1, nullptr, nullptr);
    if (op) pa_->pa_operation_unref(op);
    // Sends the request; the answer is not waited for.
    connection_->pump();
  }
  return S_OK;
}

HRESULT AudioClient::GetService(REFIID riid, void** ppv) { return captureService(this, initialized_, riid, ppv); }

// As of the server's messages handled so far.
HRESULT AudioClient::health() const {
  if (!connection_->ready()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  if (pa_->pa_stream_get_state(stream_) != PA_STREAM_READY) return AUDCLNT_E_DEVICE_INVALIDATED;
  return S_OK;
}

void AudioClient::serveFor(DWORD ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  // Until the deadline, whatever arrives; a loop that cannot run leaves the
  // rest of the sleep plain.
  connection_->waitFor([] { return false; }, deadline);
  sleepUntil(deadline);
}

bool AudioClient::peek(const uint8_t** data, size_t* bytes) {
  const void* d = nullptr;
  *bytes = 0;
  if (unread_ == 0) return true;
  if (pa_->pa_stream_peek(stream_, &d, bytes) < 0) return false;
  *data = static_cast<const uint8_t*>(d);
  peeked_ = *bytes;
  return true;
}

void AudioClient::drop() {
  pa_->pa_stream_drop(stream_);
  readBytes_ += peeked_;
  if (unread_ != kUnknown) unread_ -= peeked_ < unread_ ? peeked_ : unread_;
}

// Handles what the server has sent (data, a failed stream, a lost
// connection); never while a packet is out.
HRESULT AudioClient::pump() {
  connection_->pump();
  const HRESULT hr = health();
  if (SUCCEEDED(hr)) countLoss();
  return hr;
}

void AudioClient::forgetQuestion() {
  if (!question_) return;
  pa_->pa_operation_cancel(question_);
  pa_->pa_operation_unref(question_);
  question_ = nullptr;
}

// Whether the server has shown within kUnansweredAfter that it runs. Judged
// by answers, not audio, so that a sink that gives none is not taken for a
// server that stopped.
bool AudioClient::answering() {
  const Clock::time_point now = Clock::now();
  if (question_ && pa_->pa_operation_get_state(question_) != PA_OPERATION_RUNNING) {
    if (pa_->pa_operation_get_state(question_) == PA_OPERATION_DONE) lastAnswer_ = now;
    pa_->pa_operation_unref(question_);
    question_ = nullptr;
  }
  const UINT64 arrived = position_ + (unread_ == kUnknown ? 0 : unread_ / frameBytes_);
  if (arrived != arrivedAtAnswer_ || lastAnswer_ == Clock::time_point{}) {
    arrivedAtAnswer_ = arrived;
    lastAnswer_ = now;
  } else if (!question_ && now - lastAnswer_ >= kAskAfter) {
    question_ = pa_->pa_stream_update_timing_info(stream_, nullptr, nullptr);
  }
  return now - lastAnswer_ < kUnansweredAfter;
}

void AudioClient::onRefusedCount(pa_stream* stream, int success, void* raw) {
  auto* self = static_cast<AudioClient*>(raw);
  pa_operation* question = self->refusedQuestion_;
  self->refusedQuestion_ = nullptr;
  const pa_timing_info* timing = success ? self->pa_->pa_stream_get_timing_info(stream) : nullptr;
  // Its read index is what the server sent less what our queue holds.
  if (timing && !timing->read_index_corrupt) {
    self->refusedSeen_ = timing->read_index - static_cast<int64_t>(self->readBytes_);
    self->refusedAnswered_ = true;
  }
  if (question) self->pa_->pa_operation_unref(question);
}

// Runs before the clock's estimate, which then sees the refused audio as
// arrived: a loss is counted once.
void AudioClient::countRefused() {
  if (refusedAnswered_) {
    refusedAnswered_ = false;
    if (refusedSeen_ > 0 && static_cast<uint64_t>(refusedSeen_) > refusedBytes_) {
      const uint64_t frames = (static_cast<uint64_t>(refusedSeen_) - refusedBytes_) / frameBytes_;
      refusedBytes_ += frames * frameBytes_;
      // Refused after what the queue held when asked, which the last poll
      // handed out (with the short ends of blocks it still let in): the
      // loss comes before this poll's audio.
      position_ += frames;
      if (frames) discontinuity_ = true;
    }
  }
  const size_t margin = periodBytes_ > kPieceBytes ? periodBytes_ : kPieceBytes;
  if (!refusedQuestion_ && unread_ != kUnknown && unread_ + margin >= queueBytes_)
    refusedQuestion_ = pa_->pa_stream_update_timing_info(stream_, onRefusedCount, this);
}

void AudioClient::countLoss() {
  const double now = monotonicSeconds();
  const double rate = spec_.rate;
  // Everything that arrived so far, lost frames counted in.
  const size_t readable = pa_->pa_stream_readable_size(stream_);
  // Each libpulse call on the stream costs a getpid() system call (its fork
  // check): until the next pump, the queue is known from this.
  unread_ = readable == static_cast<size_t>(-1) ? kUnknown : readable;
  countRefused();
  const UINT64 arrived = position_ + (unread_ == kUnknown ? 0 : unread_) / frameBytes_;
  const double away = now - lastPump_;
  const UINT64 came = arrived - framesAtLastPump_;
  lastPump_ = now;
  framesAtLastPump_ = arrived;
  const double start = now - static_cast<double>(arrived) / rate;
  if (!anchored_) {
    anchored_ = arrived != 0;
    anchor_ = start;
    return;
  }
  // Two periods and 20 ms cover a fragment in flight and a late poll.
  const double slack = 2.0 * periodMs_ / 1000 + 0.02;
  // Later than a busy machine delivers: a stall, maybe a loss.
  constexpr double kLateSeconds = 0.25;
  // A resumed server sends what its sink rendered meanwhile in bursts and
  // trickles faster than the clock, and may send some before the burst
  // that overflows its queue: late audio must come at the clock's pace for
  // this long before what is missing is judged.
  constexpr double kSettleSeconds = 0.1;
  const bool full = unread_ != kUnknown && unread_ + periodBytes_ >= queueBytes_;
  const bool atPace = came != 0 && static_cast<double>(came) <= (away * 1.2 + periodMs_ / 1000.0) * rate;
  // A server that sent a whole queue's worth since the audio fell behind
  // had a full queue at some point, though ours never held it all at once:
  // it sends while it renders.
  lateFrames_ += came;
  if (suspect_ && lateFrames_ + 2 * periodBytes_ / frameBytes_ >= queueBytes_ / frameBytes_) overflowed_ = true;
  if (away > holdSeconds_ / 2 || full) {
    if (!suspect_ || away > holdSeconds_ / 2) late_ = false;
    suspect_ = true;
    overflowed_ = true;
  } else if (!suspect_ && start - anchor_ > kLateSeconds) {
    suspect_ = true;
    late_ = true;
    settling_ = false;
    lateFrames_ = 0;
  } else if (suspect_ && !late_ && atPace && !refusedQuestion_) {
    // Back at the pace of the clock: the backlog is read, and what is
    // still missing was lost right after it, before the audio of this
    // pump, none of which is handed out yet.
    suspect_ = false;
    overflowed_ = false;
    const double missing = start - anchor_;
    if (missing > slack) {
      position_ += static_cast<UINT64>(missing * rate + 0.5);
      discontinuity_ = true;
      return;
    }
  } else if (suspect_ && late_) {
    const double paceLimit = ((now - settledFrom_) * 1.05 + periodMs_ / 1000.0) * rate;
    if (!atPace) {
      settling_ = false;
    } else if (!settling_ || static_cast<double>(arrived - settledArrived_) > paceLimit) {
      settling_ = true;
      settledFrom_ = now;
      settledArrived_ = arrived;
    } else if (now - settledFrom_ >= kSettleSeconds && !refusedQuestion_) {
      // What is still missing was lost while the server's queue was full,
      // before the audio that came since; where it never filled, it was
      // never rendered: the stream starts anew on the clock.
      suspect_ = false;
      late_ = false;
      const bool lost = overflowed_;
      overflowed_ = false;
      const double missing = start - anchor_;
      if (missing > slack) {
        if (lost) {
          position_ += static_cast<UINT64>(missing * rate + 0.5);
          discontinuity_ = true;
        } else {
          anchor_ = start;
        }
        return;
      }
    }
  }
  // Earlier starts mean the first audio arrived late; a slow rise follows
  // a sink whose clock runs slower than this machine's.
  if (start < anchor_) {
    anchor_ = start;
  } else if (!suspect_) {
    const double creep = away * 0.001;
    anchor_ += start - anchor_ < creep ? start - anchor_ : creep;
  }
}

HRESULT AudioClient::nextPacketSize(UINT32* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  // The loop runs once per poll: at its first question, not for the one
  // that ends its drain (nothing left), so that what arrives meanwhile is
  // taken at the next poll, with its own.
  const bool first = !outstanding_ && !polling_;
  const HRESULT hr = first ? pump() : health();
  if (FAILED(hr)) return hr;
  if (first && unread_ == 0 && !handout_->holding() && !answering()) return E_TIMEOUT;
  // Less than a period is held back for one poll, so that the packet it
  // joins is at least a period: the server's fragments need not be.
  if (first && !heldBack_ && !handout_->holding()) {
    if (unread_ != 0 && unread_ < periodBytes_) {
      heldBack_ = true;
      return S_OK;
    }
  }
  if (first) heldBack_ = false;
  Packet p;
  const int got = handout_->next(&p);
  if (got < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
  *frames = got ? p.frames : 0;
  polling_ = got != 0;
  return S_OK;
}

HRESULT AudioClient::getBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpcPosition) {
  if (!data || !frames || !flags) return E_POINTER;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
  HRESULT hr = health();
  if (FAILED(hr)) return hr;
  Packet p;
  int got = handout_->next(&p);
  if (got == 0 && !polling_) {
    hr = pump();
    if (FAILED(hr)) return hr;
    got = handout_->next(&p);
  }
  if (got < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
  polling_ = got != 0;
  if (got == 0) return AUDCLNT_S_BUFFER_EMPTY;
  *data = const_cast<BYTE*>(p.data);
  *frames = p.frames;
  // A hole is audio that did not arrive: lost, so its first packet is a
  // discontinuity too.
  if (p.hole) *flags |= AUDCLNT_BUFFERFLAGS_SILENT;
  if (discontinuity_ || (p.hole && !inHole_)) *flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  if (devicePosition) *devicePosition = position_;
  // On the clock the stream started by: audio read late (a backlog after
  // the thread was away) keeps the time it was captured at.
  if (qpcPosition) {
    const UINT64 at = anchored_ ? static_cast<UINT64>((anchor_ + static_cast<double>(position_) / spec_.rate) * 1e7)
                                : monotonic100ns();
    // The anchor moves back when audio arrives earlier than any before: a
    // time never does.
    lastTime_ = at > lastTime_ ? at : lastTime_;
    *qpcPosition = lastTime_;
  }
  outstanding_ = p.frames;
  outHole_ = p.hole;
  return S_OK;
}

HRESULT AudioClient::releaseBuffer(UINT32 frames) {
  if (!outstanding_) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
  const uint32_t out = outstanding_;
  outstanding_ = 0;
  if (frames == 0) return S_OK;
  if (frames != out) return AUDCLNT_E_INVALID_SIZE;
  inHole_ = outHole_;
  discontinuity_ = false;
  handout_->release();
  position_ += frames;
  return S_OK;
}

}  // namespace
namespace {

// The sink of that name, or the default one for an empty name; E_NOTFOUND
// only when the server answered that it has none.
HRESULT endpointOf(const std::string& name, IMMDevice** endpoint) {
  *endpoint = nullptr;
  const PulseLibrary* pa = pulseLibrary();
  if (!pa) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  Connection connection(pa);
  if (!connection.open(kServerBudget)) return openFailure(connection);
  SinkFacts facts;
  if (!querySink(connection, name, connection.deadline(), &facts)) return queryFailure(connection, E_NOTFOUND);
  auto* device = new (std::nothrow) Device(facts);
  if (!device) return E_OUTOFMEMORY;
  *endpoint = device;
  return S_OK;
}

}  // namespace

const char* platform::backendName() { return "pulse"; }
unsigned platform::serverBudgetMs() { return static_cast<unsigned>(kServerBudget.count()); }

HRESULT platform::defaultRenderEndpoint(IMMDevice** endpoint) { return endpointOf(std::string(), endpoint); }

HRESULT platform::renderEndpoint(LPCWSTR id, IMMDevice** endpoint) {
  const std::string name = utf8Of(id);
  if (name.empty()) {
    *endpoint = nullptr;
    return E_NOTFOUND;
  }
  return endpointOf(name, endpoint);
}

HRESULT platform::renderEndpoints(std::vector<IMMDevice*>* endpoints) {
  const PulseLibrary* pa = pulseLibrary();
  if (!pa) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  Connection connection(pa);
  if (!connection.open(kServerBudget)) return openFailure(connection);
  std::vector<SinkFacts> sinks;
  if (!listSinks(connection, connection.deadline(), &sinks))
    return queryFailure(connection, AUDCLNT_E_SERVICE_NOT_RUNNING);
  for (const SinkFacts& facts : sinks) {
    auto* device = new (std::nothrow) Device(facts);
    if (!device) return E_OUTOFMEMORY;
    endpoints->push_back(device);
  }
  return S_OK;
}
