// An application's capture on PulseAudio: a monitor record stream of each of
// its sink inputs (the server's loopback of one stream), converted by the
// server to the caller's float format and mixed here on the clock's
// timeline. The connection's own news keep the lanes up to date: a stream
// that starts later, moves to another sink or ends. Like the endpoint's
// client, it is driven by the capture thread's polls; nothing waits on the
// server once it is started.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "capture_side.h"
#include "connection.h"
#include "formats.h"
#include "lane_mixer.h"
#include "library.h"
#include "platform/backend.h"
#include "platform/posix/com.h"
#include "platform/posix/sleep.h"
#include "players.h"

using namespace velora_pulse;

namespace {

// As the endpoint's client: a 20 ms buffer, polled every 10 ms, and
// fragments of one poll (PipeWire delays the first data by seconds with
// its default fragments).
constexpr unsigned kReportedBufferMs = 20;
constexpr unsigned kPeriodMs = 10;
// A server that says nothing for kAskAfter is asked something; one that has
// not answered for kUnansweredAfter counts as unanswered, as the endpoint's
// client counts it.
constexpr std::chrono::milliseconds kAskAfter{50};
constexpr std::chrono::milliseconds kUnansweredAfter{250};
// The longest the poll waits for the server's answer about a new player.
constexpr std::chrono::milliseconds kQuickAnswer{20};
// The longest packet handed out; a backlog goes as several.
constexpr unsigned kLongestPacketMs = 100;

double monotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct LaneStream {
  uint64_t lane = 0;
  uint32_t input = 0;
  uint32_t sink = 0;
  pa_stream* stream = nullptr;
  // Bytes of a frame split across fragments.
  std::vector<uint8_t> partial;
};

class ProcessClient final : public ComObject<IAudioClient> {
 public:
  ProcessClient(DWORD root, bool exclude)
      : ComObject(IID_IAudioClient), root_(root), exclude_(exclude), pa_(pulseLibrary()) {}

  HRESULT activate();

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME, REFERENCE_TIME,
                                       const WAVEFORMATEX* pFormat, LPCGUID) override;
  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* pNumBufferFrames) override {
    if (!pNumBufferFrames) return E_POINTER;
    if (!mixer_) return AUDCLNT_E_NOT_INITIALIZED;
    *pNumBufferFrames = static_cast<UINT32>((static_cast<uint64_t>(spec_.rate) * kReportedBufferMs + 999) / 1000);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return AUDCLNT_E_NOT_INITIALIZED; }
  // As on Windows: there is no device whose format it could give.
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Start() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) override;

  HRESULT nextPacketSize(UINT32* frames);
  HRESULT getBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpcPosition);
  HRESULT releaseBuffer(UINT32 frames);

 private:
  ~ProcessClient() override;
  static void onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* raw) {
    auto* self = static_cast<ProcessClient*>(raw);
    self->changed_ = true;
    self->heard_ = true;
  }
  static void onServerInfo(pa_context*, const pa_server_info*, void*) {}
  // Read as it arrives, inside the pump: a stream the server ends can no
  // longer be read, and its last fragment would be lost.
  static void onReadable(pa_stream* stream, size_t, void* raw) {
    auto* self = static_cast<ProcessClient*>(raw);
    self->heard_ = true;
    for (LaneStream& lane : self->lanes_)
      if (lane.stream == stream) self->read(lane, monotonicSeconds());
  }
  bool wanted(const Player& player) const {
    const bool ours = player.pid != 0 && inProcessTree(player.pid, root_);
    return ours != exclude_;
  }
  HRESULT pump();
  bool answering();
  void react();
  void serveFor(DWORD ms);
  static void sleepServing(void* self, DWORD ms) { static_cast<ProcessClient*>(self)->serveFor(ms); }
  void follow();
  void openLane(const Player& player);
  void closeLane(size_t at, bool playsOn);
  void read(LaneStream& lane, double now);
  bool prepare();

  const DWORD root_;
  const bool exclude_;
  const PulseLibrary* pa_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<PlayerListing> listing_;
  bool changed_ = false;
  bool served_ = false;
  // Something came from the server since the last poll; when it last did,
  // and the question asked since, if any.
  bool heard_ = false;
  Clock::time_point lastAnswer_{};
  pa_operation* question_ = nullptr;
  bool awaitingAnswer_ = false;
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  uint32_t frameBytes_ = 0;
  std::unique_ptr<LaneMixer> mixer_;
  std::vector<LaneStream> lanes_;
  bool started_ = false;
  // Stopped: the rest is handed out, due or not.
  bool stopped_ = false;
  // The packet due, mixed and not yet released.
  std::vector<float> mix_;
  std::vector<float> scratch_;
  LaneMixer::Block block_;
  bool ready_ = false;
  bool out_ = false;
  bool polling_ = false;
};

ProcessClient::~ProcessClient() {
  if (started_) platform::setSleepRunner(nullptr, nullptr);
  if (question_) {
    pa_->pa_operation_cancel(question_);
    pa_->pa_operation_unref(question_);
  }
  listing_.reset();
  for (LaneStream& lane : lanes_) {
    pa_->pa_stream_set_read_callback(lane.stream, nullptr, nullptr);
    pa_->pa_stream_disconnect(lane.stream);
    pa_->pa_stream_unref(lane.stream);
  }
  if (connection_ && connection_->context())
    pa_->pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
  connection_.reset();
}

// Connects, hears of every change of the sink inputs and sinks from here on,
// and learns what plays now, within the budget.
HRESULT ProcessClient::activate() {
  if (!pa_) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  connection_ = std::make_unique<Connection>(pa_);
  if (!connection_->open(kServerBudget)) return openFailure(*connection_);
  pa_context* context = connection_->context();
  pa_->pa_context_set_subscribe_callback(context, onEvent, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK);
  if (pa_operation* op = pa_->pa_context_subscribe(context, mask, nullptr, nullptr)) pa_->pa_operation_unref(op);
  listing_ = std::make_unique<PlayerListing>(*connection_);
  if (!listing_->ask()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  const Clock::time_point deadline = connection_->deadline();
  connection_->waitFor(
      [&] {
        listing_->collect();
        return !listing_->asking();
      },
      deadline);
  if (listing_->answered()) {
    awaitingAnswer_ = true;
    return S_OK;
  }
  listing_->cancel();
  return connection_->ready() ? E_TIMEOUT : AUDCLNT_E_SERVICE_NOT_RUNNING;
}

HRESULT ProcessClient::Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME, REFERENCE_TIME,
                                  const WAVEFORMATEX* pFormat, LPCGUID) {
  if (mixer_) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (!pFormat) return E_POINTER;
  if (ShareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  if (!(StreamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK)) return AUDCLNT_E_INVALID_STREAM_FLAG;
  // Any format the server converts to: no sink's own to keep.
  SinkFacts none;
  if (!streamFormatOf(pFormat, StreamFlags | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, none, &spec_, &map_))
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  // Mixed in float, and handed out as mixed: the engine converts.
  if (spec_.format != PA_SAMPLE_FLOAT32LE) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  frameBytes_ = static_cast<uint32_t>(pa_->pa_frame_size(&spec_));
  mix_.resize(static_cast<size_t>(spec_.rate) * kLongestPacketMs / 1000 * spec_.channels);
  mixer_ = std::make_unique<LaneMixer>(spec_.rate, spec_.channels);
  return S_OK;
}

HRESULT ProcessClient::Start() {
  if (!mixer_) return AUDCLNT_E_NOT_INITIALIZED;
  if (started_) return AUDCLNT_E_NOT_STOPPED;
  if (!connection_->ready()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  // Once: the timeline goes on where it was.
  if (!stopped_) mixer_->start(monotonicSeconds());
  stopped_ = false;
  started_ = true;
  follow();
  connection_->pump();
  // Started on the thread that polls it, which also sleeps between polls.
  platform::setSleepRunner(sleepServing, this);
  return S_OK;
}

// What the lanes hold can still be read, as on Windows after a stop.
HRESULT ProcessClient::Stop() {
  if (!mixer_) return AUDCLNT_E_NOT_INITIALIZED;
  if (!started_) return S_FALSE;
  started_ = false;
  stopped_ = true;
  platform::setSleepRunner(nullptr, nullptr);
  return S_OK;
}

HRESULT ProcessClient::GetService(REFIID riid, void** ppv) {
  return captureService(this, mixer_ != nullptr, riid, ppv);
}

void ProcessClient::openLane(const Player& player) {
  const auto monitor = listing_->monitors.find(player.sink);
  if (monitor == listing_->monitors.end()) return;
  pa_stream* stream = pa_->pa_stream_new(connection_->context(), "application loopback", &spec_, &map_);
  if (!stream) return;
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>((static_cast<uint64_t>(spec_.rate) * kPeriodMs + 999) / 1000) * frameBytes_;
  // Never moved to some other source: a monitor that goes ends the lane.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  pa_->pa_stream_set_read_callback(stream, onReadable, this);
  if (pa_->pa_stream_set_monitor_stream(stream, player.monitorIndex) < 0 ||
      pa_->pa_stream_connect_record(stream, monitor->second.c_str(), &attr, flags) < 0) {
    pa_->pa_stream_unref(stream);
    return;
  }
  LaneStream lane;
  lane.lane = mixer_->open(player.input);
  lane.input = player.input;
  lane.sink = player.sink;
  lane.stream = stream;
  lanes_.push_back(std::move(lane));
}

void ProcessClient::closeLane(size_t at, bool playsOn) {
  LaneStream& lane = lanes_[at];
  read(lane, monotonicSeconds());
  mixer_->close(lane.lane, playsOn, monotonicSeconds());
  pa_->pa_stream_set_read_callback(lane.stream, nullptr, nullptr);
  pa_->pa_stream_disconnect(lane.stream);
  pa_->pa_stream_unref(lane.stream);
  lanes_.erase(lanes_.begin() + static_cast<std::ptrdiff_t>(at));
}

// The lanes as the last answer says: one per wanted sink input, on its sink.
void ProcessClient::follow() {
  if (!awaitingAnswer_ || !listing_->answered()) return;
  awaitingAnswer_ = false;
  const std::vector<Player>& players = listing_->players;
  for (size_t i = lanes_.size(); i-- > 0;) {
    const auto player =
        std::find_if(players.begin(), players.end(), [&](const Player& p) { return p.input == lanes_[i].input; });
    const bool keeps = player != players.end() && wanted(*player);
    if (!keeps || player->sink != lanes_[i].sink) closeLane(i, keeps);
  }
  uint32_t waited = 0;
  if (mixer_->waitsFor(&waited) &&
      std::none_of(players.begin(), players.end(), [&](const Player& p) { return p.input == waited && wanted(p); }))
    mixer_->playsNoMore(waited);
  for (const Player& player : players) {
    if (!wanted(player)) continue;
    const bool has =
        std::any_of(lanes_.begin(), lanes_.end(), [&](const LaneStream& l) { return l.input == player.input; });
    if (!has) openLane(player);
  }
}

void ProcessClient::read(LaneStream& lane, double now) {
  if (pa_->pa_stream_get_state(lane.stream) != PA_STREAM_READY) return;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_->pa_stream_peek(lane.stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole is silence of its length.
    const auto* from = static_cast<const uint8_t*>(data);
    std::vector<uint8_t>& partial = lane.partial;
    const size_t total = partial.size() + bytes;
    const size_t frames = total / frameBytes_;
    scratch_.resize(frames * spec_.channels);
    auto* to = reinterpret_cast<uint8_t*>(scratch_.data());
    const size_t fromPartial = std::min(partial.size(), frames * frameBytes_);
    if (fromPartial) std::memcpy(to, partial.data(), fromPartial);
    const size_t fromData = frames * frameBytes_ - fromPartial;
    if (fromData && from) std::memcpy(to + fromPartial, from, fromData);
    else if (fromData) std::memset(to + fromPartial, 0, fromData);
    partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(fromPartial));
    if (from) partial.insert(partial.end(), from + fromData, from + bytes);
    else partial.insert(partial.end(), bytes - fromData, 0);
    pa_->pa_stream_drop(lane.stream);
    mixer_->push(lane.lane, scratch_.data(), frames, now);
  }
}

// Handles what the server has sent: news, answers, audio.
HRESULT ProcessClient::pump() {
  // A sleep that served the connection left nothing to handle.
  if (!served_) connection_->pump();
  served_ = false;
  if (!connection_->ready()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  react();
  for (size_t i = lanes_.size(); i-- > 0;) {
    const pa_stream_state_t state = pa_->pa_stream_get_state(lanes_[i].stream);
    // The server ends a monitor stream whose sink input moves or ends; the
    // news that follow tell which, and a moved one gets a new lane.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) closeLane(i, true);
  }
  return S_OK;
}

// Whether the server has shown within kUnansweredAfter that it runs: its
// news, its audio or an answer; asked when it has been quiet, since nothing
// comes while nothing plays.
bool ProcessClient::answering() {
  const Clock::time_point now = Clock::now();
  if (question_ && pa_->pa_operation_get_state(question_) != PA_OPERATION_RUNNING) {
    if (pa_->pa_operation_get_state(question_) == PA_OPERATION_DONE) heard_ = true;
    pa_->pa_operation_unref(question_);
    question_ = nullptr;
  }
  if (heard_ || lastAnswer_ == Clock::time_point{}) {
    heard_ = false;
    lastAnswer_ = now;
  } else if (!question_ && now - lastAnswer_ >= kAskAfter) {
    question_ = pa_->pa_context_get_server_info(connection_->context(), onServerInfo, nullptr);
  }
  return now - lastAnswer_ < kUnansweredAfter;
}

// Follows the news: a new player plays from the moment the server has it,
// and its monitor gets only what is played once the lane's stream exists,
// so the answer and the new lanes are waited for here, briefly.
void ProcessClient::react() {
  listing_->collect();
  if (changed_ && !listing_->asking()) {
    changed_ = false;
    awaitingAnswer_ = listing_->ask();
  }
  const Clock::time_point quick = Clock::now() + kQuickAnswer;
  if (listing_->asking())
    connection_->waitFor(
        [&] {
          listing_->collect();
          return !listing_->asking();
        },
        quick);
  const size_t before = lanes_.size();
  follow();
  if (lanes_.size() > before)
    connection_->waitFor(
        [&] {
          return std::none_of(lanes_.begin(), lanes_.end(), [&](const LaneStream& l) {
            return pa_->pa_stream_get_state(l.stream) == PA_STREAM_CREATING;
          });
        },
        quick);
}

// In place of the capture thread's sleep between polls: news are followed
// as they come, not at the next poll.
void ProcessClient::serveFor(DWORD ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (connection_->ready()) {
    const bool news = connection_->waitFor([&] { return changed_; }, deadline);
    if (!news) {
      served_ = Clock::now() >= deadline;
      break;
    }
    react();
  }
  sleepUntil(deadline);
}

// The next block due, mixed; false when none is.
bool ProcessClient::prepare() {
  if (ready_) return true;
  const auto most = static_cast<uint32_t>(mix_.size() / spec_.channels);
  ready_ = mixer_->next(monotonicSeconds(), mix_.data(), most, &block_, stopped_);
  return ready_;
}

HRESULT ProcessClient::nextPacketSize(UINT32* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  if (!started_ && !stopped_) return S_OK;
  // The server is heard once per poll, at its first question.
  if (!polling_ && !out_) {
    const HRESULT hr = pump();
    if (FAILED(hr)) return hr;
    // Nothing is handed out while the server is silent: once it answers,
    // the timeline goes on where it was.
    if (!answering()) return E_TIMEOUT;
  }
  polling_ = prepare();
  *frames = polling_ ? block_.frames : 0;
  return S_OK;
}

HRESULT ProcessClient::getBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                 UINT64* qpcPosition) {
  if (!data || !frames || !flags) return E_POINTER;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (out_) return AUDCLNT_E_OUT_OF_ORDER;
  if (!connection_->ready()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  if ((!started_ && !stopped_) || !prepare()) return AUDCLNT_S_BUFFER_EMPTY;
  *data = reinterpret_cast<BYTE*>(mix_.data());
  *frames = block_.frames;
  if (block_.silent) *flags |= AUDCLNT_BUFFERFLAGS_SILENT;
  if (block_.discontinuity) *flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  if (devicePosition) *devicePosition = block_.position;
  if (qpcPosition) {
    const double at = mixer_->timeOf(block_.position);
    *qpcPosition = at > 0 ? static_cast<UINT64>(at * 1e7) : 0;
  }
  out_ = true;
  return S_OK;
}

HRESULT ProcessClient::releaseBuffer(UINT32 frames) {
  if (!out_) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
  if (frames == 0) {
    out_ = false;
    return S_OK;
  }
  if (frames != block_.frames) return AUDCLNT_E_INVALID_SIZE;
  out_ = false;
  ready_ = false;
  return S_OK;
}

}  // namespace

HRESULT platform::processLoopbackClient(const AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS& params, IAudioClient** client) {
  *client = nullptr;
  auto* made = new (std::nothrow) ProcessClient(
      params.TargetProcessId, params.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE);
  if (!made) return E_OUTOFMEMORY;
  const HRESULT hr = made->activate();
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *client = made;
  return S_OK;
}
