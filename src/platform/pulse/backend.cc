// The audio backend over PulseAudio (and PipeWire's pulse server): the
// default sink is the render endpoint, and loopback capture records its
// monitor source. Every wait on the server is bounded, so a server that is
// gone or hung costs at most one budget per call. Each audio client has a
// connection of its own, opened and run by the thread that activates it: the
// capture thread handles the server's messages at its polls, inside the
// capture client's calls.
#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "connection.h"
#include "fifo.h"
#include "library.h"
#include "platform/backend.h"
#include "platform/com.h"
#include "utf16.h"

using namespace velora_pulse;

namespace {

using platform::ComObject;

// The engine polls every half buffer. Windows' shared-mode buffers run about
// two 10 ms periods, so reporting 20 ms gives the same 10 ms poll here.
constexpr unsigned kReportedBufferMs = 20;
// The stream's fragments, and the packets handed out, are one period long.
constexpr unsigned kPeriodMs = 10;

void releaseStream(const PulseLibrary* pa, pa_stream* stream) {
  pa->pa_stream_disconnect(stream);
  pa->pa_stream_unref(stream);
}

// Windows speaker bits; the top ones are not in the shared declarations.
DWORD speakerOf(pa_channel_position_t position) {
  switch (position) {
    case PA_CHANNEL_POSITION_MONO: return SPEAKER_FRONT_CENTER;
    case PA_CHANNEL_POSITION_FRONT_LEFT: return SPEAKER_FRONT_LEFT;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return SPEAKER_FRONT_RIGHT;
    case PA_CHANNEL_POSITION_FRONT_CENTER: return SPEAKER_FRONT_CENTER;
    case PA_CHANNEL_POSITION_LFE: return SPEAKER_LOW_FREQUENCY;
    case PA_CHANNEL_POSITION_REAR_LEFT: return SPEAKER_BACK_LEFT;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return SPEAKER_BACK_RIGHT;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return SPEAKER_FRONT_LEFT_OF_CENTER;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return SPEAKER_FRONT_RIGHT_OF_CENTER;
    case PA_CHANNEL_POSITION_REAR_CENTER: return SPEAKER_BACK_CENTER;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return SPEAKER_SIDE_LEFT;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return SPEAKER_SIDE_RIGHT;
    case PA_CHANNEL_POSITION_TOP_CENTER: return SPEAKER_TOP_CENTER;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return 0x1000;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return 0x2000;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return 0x4000;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return 0x8000;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return 0x10000;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return 0x20000;
    default: return 0;
  }
}

// No mask (0) when a channel has no speaker of its own: a partial mask
// would name the wrong channels.
DWORD channelMaskOf(const pa_channel_map& map) {
  DWORD mask = 0;
  for (unsigned i = 0; i < map.channels; ++i) {
    const DWORD bit = speakerOf(map.map[i]);
    if (bit == 0 || (mask & bit)) return 0;
    mask |= bit;
  }
  return mask;
}

// 16-bit integer samples, whole frames, the given rate and channel count.
bool isSixteenBitPcm(const WAVEFORMATEX* f, const pa_sample_spec& spec) {
  if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    if (f->cbSize < 22) return false;
    const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
    if (!IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) || x->Samples.wValidBitsPerSample != 16) return false;
  } else if (f->wFormatTag != WAVE_FORMAT_PCM) {
    return false;
  }
  return f->wBitsPerSample == 16 && f->nChannels == spec.channels && f->nSamplesPerSec == spec.rate &&
         f->nBlockAlign == f->nChannels * 2 && f->nAvgBytesPerSec == f->nSamplesPerSec * f->nBlockAlign;
}

UINT64 monotonic100ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<UINT64>(now.tv_sec) * 10000000u + static_cast<UINT64>(now.tv_nsec) / 100u;
}

class Device;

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
    *pNumBufferFrames = (facts_.spec.rate * kReportedBufferMs + 999) / 1000;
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

 private:
  ~AudioClient() override;
  HRESULT health() const;
  HRESULT pull();

  Device* device_;
  SinkFacts facts_;
  const PulseLibrary* pa_;
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  bool initialized_ = false;
  bool started_ = false;
  uint32_t frameBytes_ = 0;
  uint32_t periodFrames_ = 0;
  std::unique_ptr<CaptureFifo> fifo_;
  std::vector<uint8_t> silence_;
  uint32_t outstanding_ = 0;
  // The last release took the fifo's last whole packet.
  bool drained_ = false;
  UINT64 position_ = 0;
};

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
  static bool sameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) { return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid); }
  ~PropertyStore() override = default;
  const SinkFacts facts_;
};

class Device final : public ComObject<IMMDevice> {
 public:
  explicit Device(const SinkFacts& facts) : ComObject(platform::kIidMMDevice), facts_(facts) {}
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppInterface) override {
    if (!ppInterface) return E_POINTER;
    *ppInterface = nullptr;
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

class CaptureClient final : public ComObject<IAudioCaptureClient> {
 public:
  explicit CaptureClient(AudioClient* client) : ComObject(IID_IAudioCaptureClient), client_(client) {
    client_->AddRef();
  }
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags,
                                      UINT64* pu64DevicePosition, UINT64* pu64QPCPosition) override {
    return client_->getBuffer(ppData, pNumFramesToRead, pdwFlags, pu64DevicePosition, pu64QPCPosition);
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesRead) override { return client_->releaseBuffer(NumFramesRead); }
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* pNumFramesInNextPacket) override {
    return client_->nextPacketSize(pNumFramesInNextPacket);
  }

 private:
  ~CaptureClient() override { client_->Release(); }
  AudioClient* client_;
};

AudioClient::AudioClient(Device* device, const SinkFacts& found)
    : ComObject(IID_IAudioClient), device_(device), facts_(found), pa_(pulseLibrary()) {
  device_->AddRef();
}

AudioClient::~AudioClient() {
  if (stream_) releaseStream(pa_, stream_);
  connection_.reset();
  device_->Release();
}

HRESULT AudioClient::activate() {
  if (!pa_) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  const Clock::time_point deadline = Clock::now() + kServerBudget;
  connection_ = std::make_unique<Connection>(pa_);
  if (!connection_->open(deadline)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  // The endpoint is the sink of that name and monitor; its format may have
  // changed since it was found (a sink without a fixed rate follows its
  // players), and the one it has now is the mix format.
  SinkFacts now;
  if (!querySink(*connection_, facts_.name, deadline, &now))
    return connection_->ready() ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_SERVICE_NOT_RUNNING;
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

HRESULT AudioClient::Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME, REFERENCE_TIME,
                                const WAVEFORMATEX* pFormat, LPCGUID) {
  if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (!pFormat) return E_POINTER;
  if (ShareMode != AUDCLNT_SHAREMODE_SHARED)
    return ShareMode == AUDCLNT_SHAREMODE_EXCLUSIVE ? AUDCLNT_E_UNSUPPORTED_FORMAT : E_INVALIDARG;
  if (!(StreamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK)) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  if (!isSixteenBitPcm(pFormat, facts_.spec)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  if (!connection_->ready()) return AUDCLNT_E_SERVICE_NOT_RUNNING;

  const Clock::time_point deadline = Clock::now() + kServerBudget;
  // Should the sink change its rate from here on, the server converts: the
  // stream keeps the format the caller was given.
  const pa_sample_spec spec{PA_SAMPLE_S16LE, facts_.spec.rate, facts_.spec.channels};
  frameBytes_ = facts_.spec.channels * 2u;
  periodFrames_ = (facts_.spec.rate * kPeriodMs + 999) / 1000;
  // The sink's own channel map: any other makes the server remix.
  pa_stream* stream = pa_->pa_stream_new(connection_->context(), "loopback", &spec, &facts_.map);
  if (!stream) return AUDCLNT_E_DEVICE_INVALIDATED;
  pa_buffer_attr attr;
  // Largest read buffer, so nothing is lost while the caller sleeps;
  // fragments of about one 10 ms period.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = periodFrames_ * frameBytes_;
  // Without DONT_MOVE the server would move the stream to some other source,
  // maybe a microphone, when the sink goes; with it the stream fails.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_START_CORKED);
  if (pa_->pa_stream_connect_record(stream, facts_.monitor.c_str(), &attr, flags) < 0) {
    releaseStream(pa_, stream);
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  connection_->waitFor(
      [&] { return pa_->pa_stream_get_state(stream) != PA_STREAM_CREATING || !connection_->ready(); }, deadline);
  if (pa_->pa_stream_get_state(stream) != PA_STREAM_READY) {
    releaseStream(pa_, stream);
    return connection_->ready() ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_SERVICE_NOT_RUNNING;
  }
  stream_ = stream;
  fifo_ = std::make_unique<CaptureFifo>(frameBytes_, periodFrames_);
  silence_.assign(static_cast<size_t>(periodFrames_) * frameBytes_, 0);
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
    return FAILED(now) ? now : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  started_ = true;
  return S_OK;
}

// Waits for nothing: it must be safe at teardown with the server gone.
HRESULT AudioClient::Stop() {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (!started_) return S_FALSE;
  started_ = false;
  if (SUCCEEDED(health())) {
    pa_operation* op = pa_->pa_stream_cork(stream_, 1, nullptr, nullptr);
    if (op) pa_->pa_operation_unref(op);
    // Sends the request; the answer is not waited for.
    connection_->pump();
  }
  return S_OK;
}

HRESULT AudioClient::GetService(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (!IsEqualGUID(riid, IID_IAudioCaptureClient)) return E_NOINTERFACE;
  auto* capture = new (std::nothrow) CaptureClient(this);
  if (!capture) return E_OUTOFMEMORY;
  *ppv = static_cast<IAudioCaptureClient*>(capture);
  return S_OK;
}

// As of the server's messages handled so far.
HRESULT AudioClient::health() const {
  if (!connection_->ready()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  if (pa_->pa_stream_get_state(stream_) != PA_STREAM_READY) return AUDCLNT_E_DEVICE_INVALIDATED;
  return S_OK;
}

// Handles what the server has sent (data, a failed stream, a lost
// connection) and moves what the stream holds into the fifo. Never while a
// packet is out: appending may move the fifo's bytes.
HRESULT AudioClient::pull() {
  connection_->pump();
  HRESULT hr = health();
  if (FAILED(hr)) return hr;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_->pa_stream_peek(stream_, &data, &bytes) < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (bytes == 0) break;
    if (data)
      fifo_->appendData(static_cast<const uint8_t*>(data), bytes);
    else
      fifo_->appendSilence(bytes);
    pa_->pa_stream_drop(stream_);
  }
  return S_OK;
}

HRESULT AudioClient::nextPacketSize(UINT32* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  bool silent = false;
  // The loop runs once per poll: when the fifo has no whole packet left, but
  // not for the question that ends a drain (a release just emptied it), so
  // what arrives meanwhile is taken at the next poll, with its own.
  const bool pump = !outstanding_ && !fifo_->nextFrames(&silent) && !drained_;
  drained_ = false;
  const HRESULT hr = pump ? pull() : health();
  if (FAILED(hr)) return hr;
  *frames = fifo_->nextFrames(&silent);
  return S_OK;
}

HRESULT AudioClient::getBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                               UINT64* qpcPosition) {
  if (!data || !frames || !flags) return E_POINTER;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
  drained_ = false;
  bool silent = false;
  const HRESULT hr = fifo_->nextFrames(&silent) ? health() : pull();
  if (FAILED(hr)) return hr;
  const uint32_t n = fifo_->nextFrames(&silent);
  if (n == 0) return AUDCLNT_S_BUFFER_EMPTY;
  *data = silent ? silence_.data() : const_cast<BYTE*>(fifo_->nextData());
  *frames = n;
  *flags = silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
  if (devicePosition) *devicePosition = position_;
  if (qpcPosition) *qpcPosition = monotonic100ns();
  outstanding_ = n;
  return S_OK;
}

HRESULT AudioClient::releaseBuffer(UINT32 frames) {
  if (!outstanding_) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
  const uint32_t out = outstanding_;
  outstanding_ = 0;
  if (frames == 0) return S_OK;
  if (frames != out) return AUDCLNT_E_INVALID_SIZE;
  fifo_->consume(frames);
  position_ += frames;
  bool silent = false;
  drained_ = fifo_->nextFrames(&silent) == 0;
  return S_OK;
}

}  // namespace

namespace {

// The sink of that name, or the default one for an empty name; E_TIMEOUT
// when the server did not answer within the budget.
HRESULT endpointOf(const std::string& name, IMMDevice** endpoint) {
  *endpoint = nullptr;
  const PulseLibrary* pa = pulseLibrary();
  if (!pa) return E_NOTFOUND;
  const Clock::time_point deadline = Clock::now() + kServerBudget;
  Connection connection(pa);
  SinkFacts facts;
  if (!connection.open(deadline) || !querySink(connection, name, deadline, &facts))
    return connection.stalled(deadline) ? E_TIMEOUT : E_NOTFOUND;
  auto* device = new (std::nothrow) Device(facts);
  if (!device) return E_OUTOFMEMORY;
  *endpoint = device;
  return S_OK;
}

}  // namespace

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
  const Clock::time_point deadline = Clock::now() + kServerBudget;
  Connection connection(pa);
  std::vector<SinkFacts> sinks;
  if (!connection.open(deadline) || !listSinks(connection, deadline, &sinks)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  for (const SinkFacts& facts : sinks) {
    auto* device = new (std::nothrow) Device(facts);
    if (!device) return E_OUTOFMEMORY;
    endpoints->push_back(device);
  }
  return S_OK;
}
