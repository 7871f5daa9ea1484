#include "engine/capture_run.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/com_object.h"
#include "engine/failure.h"
#include "engine/frame_converter.h"
#include "engine/process_loopback.h"

void CaptureRun::log(const char* line) const {
  if (logs()) printf("%s", line);
}

REFERENCE_TIME bufferDurationOf(UINT32 bufferFrames, DWORD samplesPerSec) {
  return static_cast<REFERENCE_TIME>(static_cast<double>(bufferFrames) * 10000000.0 /
                                     static_cast<double>(samplesPerSec));
}

DWORD pollMsOf(DWORD asked) {
  return asked <= kLongestPollMs ? kLongestPollMs : asked < kSlowestPollMs ? asked : kSlowestPollMs;
}

REFERENCE_TIME requestedBufferOf(DWORD pollMs) { return kRequestedBufferDuration / kLongestPollMs * pollMsOf(pollMs); }

DWORD pollIntervalOf(REFERENCE_TIME bufferDuration, DWORD longestMs) {
  const DWORD half = static_cast<DWORD>(static_cast<uint64_t>(bufferDuration / 20000));
  return half < longestMs ? half : longestMs;
}

bool requestSixteenBit(WAVEFORMATEX* format) {
  if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    format->wFormatTag = WAVE_FORMAT_PCM;
  } else if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    auto* extensible = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(format);
    if (IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
      extensible->Samples.wValidBitsPerSample = 16;
      extensible->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
  } else {
    return false;
  }
  const WORD frameBytes = static_cast<WORD>(format->nChannels * 2);
  format->wBitsPerSample = 16;
  format->nBlockAlign = frameBytes;
  format->nAvgBytesPerSec = static_cast<DWORD>(frameBytes) * format->nSamplesPerSec;
  return true;
}

namespace {

template <class T>
void release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// An extensible PCM or float format; the channel mask names the speakers
// where they are known.
WAVEFORMATEXTENSIBLE formatOf(uint32_t rate, uint16_t channels, bool floatSamples, uint32_t mask) {
  WAVEFORMATEXTENSIBLE f;
  std::memset(&f, 0, sizeof f);
  const WORD bits = floatSamples ? 32 : 16;
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = mask;
  f.SubFormat = floatSamples ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

// Silence rendered into the endpoint for as long as the run captures, so
// that an endpoint which stops its clock while idle keeps delivering. Best
// effort: where the endpoint takes no render stream, capture goes on
// without it.
class KeepAlive {
 public:
  ~KeepAlive() {
    if (started_) client_->Stop();
  }

  // `buffer`: the capture's, so that a poll tops it up long before it runs dry.
  void start(IMMDevice* endpoint, const WAVEFORMATEX* mix, REFERENCE_TIME buffer) {
    if (FAILED(endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client_.putVoid())) ||
        FAILED(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, buffer, 0, mix, nullptr)) ||
        FAILED(client_->GetBufferSize(&frames_)) ||
        FAILED(client_->GetService(IID_IAudioRenderClient, render_.putVoid()))) {
      render_.reset();
      client_.reset();
      return;
    }
    topUp();
    started_ = SUCCEEDED(client_->Start());
  }

  // Fills what has played since the last poll.
  bool running() const { return started_; }

  void topUp() {
    if (!render_) return;
    UINT32 queued = 0;
    if (FAILED(client_->GetCurrentPadding(&queued)) || queued >= frames_) return;
    BYTE* data = nullptr;
    const UINT32 room = frames_ - queued;
    if (SUCCEEDED(render_->GetBuffer(room, &data))) render_->ReleaseBuffer(room, AUDCLNT_BUFFERFLAGS_SILENT);
  }

 private:
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> render_;
  UINT32 frames_ = 0;
  bool started_ = false;
};

// With silence rendered into it, an endpoint gives packets every period: a
// run that gets none for this long is stuck (Wine answers every poll of an
// endpoint that went away with no packet, and no failure).
constexpr UINT64 kKeptAliveQuietLimitMs = 250;
constexpr UINT64 kProcessEndGraceMs = 50;
constexpr UINT64 kProcessAskEveryMs = 50;

// What the thread has set up, undone in reverse order whichever way it ends.
class CaptureSession {
 public:
  explicit CaptureSession(CaptureRun& run) : capture_(run) {}

  ~CaptureSession() {
    keepAlive_.reset();
    if (started_) audioClient_->Stop();
    if (hTask_) AvRevertMmThreadCharacteristics(hTask_);
    release(captureClient_);
    if (mix_) CoTaskMemFree(mix_);
    release(audioClient_);
    ownEndpoint_.reset();
    if (comInitialised_) CoUninitialize();
    if (!reachedSetup_) {
      // Nobody waits on the event yet; the start-up wait sees the thread end.
      finish(false);
      return;
    }
    const uint64_t dropped = capture_.queue.dropped();
    if (dropped && capture_.logs())
      printf("node-velora, %llu packets dropped: the script fell behind. \n", static_cast<unsigned long long>(dropped));
    finish(true);
  }

  // The first one also publishes the run's format.
  void polled(bool stagedAny) {
    const bool first = !announced_;
    if (first) capture_.announced.store(true);
    announced_ = true;
    capture_.delivery.polled(stagedAny, first);
  }

  // Each step that fails ends the thread with its result, for streams.
  bool failed(HRESULT hr, const char* step, const char* line = nullptr) {
    if (SUCCEEDED(hr)) return false;
    capture_.endResult = hr;
    capture_.endStep = step;
    if (line) capture_.log(line);
    return true;
  }

  bool run();

 private:
  bool acquireEndpoint();
  bool activateApplication();
  bool setUpFormat();
  bool setUpApplicationFormat();
  bool processEnded();
  bool initialize();
  bool drainPackets();
  bool endpointAlive();
  bool stage(const BYTE* data, UINT32 frames, DWORD flags, UINT64 devicePosition, UINT64 time);
  void commit();
  void finish(bool setUp) {
    capture_.threadEnded.store(true);
    capture_.delivery.ended(setUp);
  }

  CaptureRun& capture_;
  bool comInitialised_ = false;
  bool reachedSetup_ = false;
  // The class's, or one of the thread's own.
  IMMDevice* endpoint_ = nullptr;
  ComPtr<IMMDevice> ownEndpoint_;
  IAudioClient* audioClient_ = nullptr;
  WAVEFORMATEX* mix_ = nullptr;
  // What Initialize was given: the mix format itself, or a request.
  WAVEFORMATEX* request_ = nullptr;
  WAVEFORMATEXTENSIBLE built_;
  IAudioCaptureClient* captureClient_ = nullptr;
  HANDLE hTask_ = nullptr;
  bool started_ = false;
  bool announced_ = false;
  std::unique_ptr<KeepAlive> keepAlive_;
  std::unique_ptr<FrameConverter> converter_;
  // The process an application's capture follows, and when it was first
  // seen ended (GetTickCount64).
  std::unique_ptr<WatchedProcess> process_;
  UINT64 endedAtMs_ = 0;
  UINT64 processAskedMs_ = 0;

  // The poll's open record, and where the stream stands.
  uint8_t* record_ = nullptr;
  uint32_t recordBytes_ = 0;
  uint32_t recordLimit_ = 0;
  uint64_t position_ = 0;
  bool sawPacket_ = false;
  UINT64 nextDevicePosition_ = 0;
  bool stagedThisPoll_ = false;
  // What the last poll showed of the endpoint: whether it answered, and
  // whether it gave a packet; when it last did (GetTickCount64).
  bool answered_ = true;
  bool gotPacket_ = false;
  UINT64 lastPacketMs_ = 0;
};

bool CaptureSession::acquireEndpoint() {
  if (!capture_.isStream) {
    endpoint_ = capture_.endpoint;
    return endpoint_ != nullptr;
  }
  ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT hr =
      CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator.putVoid());
  if (failed(hr, "CoCreateInstance")) return false;
  const std::u16string& id = capture_.request.deviceId;
  if (id.empty()) {
    hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, ownEndpoint_.put());
  } else if (id.find(u'\0') != std::u16string::npos) {
    // GetDevice would see only the part before it: no endpoint's id has one.
    hr = E_NOTFOUND;
  } else {
    std::vector<WCHAR> wide(id.begin(), id.end());
    wide.push_back(0);
    hr = enumerator->GetDevice(wide.data(), ownEndpoint_.put());
  }
  endpoint_ = ownEndpoint_.get();
  if (SUCCEEDED(hr) && !endpoint_) hr = E_NOTFOUND;
  return !failed(hr, id.empty() ? kDefaultEndpointStep : kDeviceStep);
}

bool CaptureSession::activateApplication() {
  const StreamRequest& r = capture_.request;
  process_ = std::make_unique<WatchedProcess>(r.processId);
  if (!process_->found() || !process_->running()) {
    failed(kNoSuchProcess, kProcessStep);
    return false;
  }
  return !failed(activateProcessLoopback(r.processId, r.excludeProcess, &audioClient_), kProcessLoopbackStep);
}

// A process that ended ends its capture, once what it played is drained:
// its last audio may still be on its way for a moment, and after a stop the
// client hands out what it holds.
bool CaptureSession::processEnded() {
  if (!process_) return false;
  // Asked every few polls: on Linux each question reads /proc.
  const UINT64 now = GetTickCount64();
  if (!endedAtMs_) {
    if (now - processAskedMs_ < kProcessAskEveryMs) return false;
    processAskedMs_ = now;
    if (process_->running()) return false;
    endedAtMs_ = now;
  }
  if (now - endedAtMs_ < kProcessEndGraceMs) return false;
  if (started_) audioClient_->Stop();
  started_ = false;
  if (drainPackets() && stagedThisPoll_) polled(true);
  failed(kProcessEnded, kProcessEndedStep);
  return true;
}

// Float at the rate and channels asked for, which the platform converts to:
// there is no mix format to start from.
bool CaptureSession::setUpApplicationFormat() {
  CaptureRun& c = capture_;
  const OutputRequest& want = c.request.output;
  const uint32_t rate = want.sampleRate ? want.sampleRate : kApplicationRate;
  const uint16_t channels = want.channels ? want.channels : kApplicationChannels;
  const std::vector<uint32_t> speakers = defaultSpeakers(channels);
  const uint32_t mask = channelMaskOf(speakers);
  built_ = formatOf(rate, channels, true, mask);
  request_ = &built_.Format;
  converter_ = std::make_unique<FrameConverter>(speakers, true, speakers, want.floatSamples);
  DeviceFormat& device = c.format.device;
  device.sampleRate = rate;
  device.channels = channels;
  device.bitsPerSample = 32;
  device.floatSamples = true;
  device.channelMask = mask;
  device.speakers = speakers;
  c.format.sampleRate = rate;
  c.format.channels = channels;
  c.format.floatSamples = want.floatSamples;
  c.format.frameBytes = static_cast<uint16_t>(converter_->outFrameBytes());
  c.format.speakers = speakers;
  c.blockAlign.store(c.format.frameBytes);
  recordLimit_ = PacketQueue::kMaxPacketBytes - PacketQueue::kMaxPacketBytes % c.format.frameBytes;
  return true;
}

// The request for Initialize, and how the run's frames are converted.
bool CaptureSession::setUpFormat() {
  CaptureRun& c = capture_;
  if (c.request.processId) return setUpApplicationFormat();
  HRESULT hr = audioClient_->GetMixFormat(&mix_);
  if (failed(hr, "GetMixFormat", "GetMixFormat failed. \n")) return false;
  if (!mix_ || mix_->nSamplesPerSec == 0 || mix_->nChannels == 0) {
    failed(AUDCLNT_E_UNSUPPORTED_FORMAT, "GetMixFormat", "Unusable mix format. \n");
    return false;
  }
  if (!c.isStream) {
    // The class's request: the mix format itself, turned 16-bit in place.
    request_ = mix_;
    if (requestSixteenBit(mix_)) {
      if (c.logs()) printf("nSamplesPerSec: %d \n", static_cast<int>(mix_->nSamplesPerSec));
      c.blockAlign.store(mix_->nBlockAlign);
    }
    c.format.sampleRate = mix_->nSamplesPerSec;
    c.format.channels = mix_->nChannels;
    c.format.floatSamples = isFloatFormat(mix_);
    c.format.frameBytes = mix_->nBlockAlign;
  } else {
    describeMix(mix_, endpoint_, &c.format.device);
    const std::vector<uint32_t>& deviceSpeakers = c.format.device.speakers;
    const OutputRequest& want = c.request.output;
    const uint32_t rate = want.sampleRate ? want.sampleRate : mix_->nSamplesPerSec;
    const uint16_t channels = want.channels ? want.channels : mix_->nChannels;
    // The platform converts the rate; the channels are mixed here, in float.
    const bool mixes = channels != mix_->nChannels;
    const bool captureFloat = mixes || want.floatSamples;
    if (rate == mix_->nSamplesPerSec && captureFloat && isFloatFormat(mix_)) {
      request_ = mix_;
    } else {
      built_ = formatOf(rate, mix_->nChannels, captureFloat, c.format.device.channelMask);
      request_ = &built_.Format;
    }
    const std::vector<uint32_t> outSpeakers = mixes ? defaultSpeakers(channels) : deviceSpeakers;
    converter_ = std::make_unique<FrameConverter>(deviceSpeakers, captureFloat, outSpeakers, want.floatSamples);
    c.format.sampleRate = rate;
    c.format.channels = channels;
    c.format.floatSamples = want.floatSamples;
    c.format.frameBytes = static_cast<uint16_t>(converter_->outFrameBytes());
    c.format.speakers = outSpeakers;
    c.blockAlign.store(c.format.frameBytes);
  }
  const uint32_t frameBytes = c.format.frameBytes;
  // A frame must fit a staged packet, or no packet could be cut.
  if (frameBytes == 0 || frameBytes > PacketQueue::kMaxPacketBytes || request_->nBlockAlign == 0) {
    failed(AUDCLNT_E_UNSUPPORTED_FORMAT, "GetMixFormat", "Unusable mix format. \n");
    return false;
  }
  recordLimit_ = PacketQueue::kMaxPacketBytes - PacketQueue::kMaxPacketBytes % frameBytes;
  return true;
}

// The request as it is first; where the endpoint refuses its format, again
// with the platform's converter.
bool CaptureSession::initialize() {
  const REFERENCE_TIME buffer = requestedBufferOf(capture_.request.pollMs);
  HRESULT hr =
      audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, buffer, 0, request_, nullptr);
  if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT) {
    capture_.log("node-velora, format refused: Initialize again with conversion. \n");
    capture_.format.platformConverts = true;
    hr = audioClient_->Initialize(
        AUDCLNT_SHAREMODE_SHARED,
        AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
        buffer, 0, request_, nullptr);
  }
  return !failed(hr, "Initialize", "Initialize failed. \n");
}

bool CaptureSession::run() {
  CaptureRun& c = capture_;
  if (!c.isStream && !c.endpoint) return false;
  reachedSetup_ = true;
  // The activation of an application's capture completes on a thread of
  // the multithreaded apartment.
  if (c.isStream && c.request.processId) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  else CoInitialize(nullptr);
  comInitialised_ = true;
  HRESULT hr = S_OK;
  if (c.isStream && c.request.processId) {
    if (!activateApplication()) return false;
  } else {
    if (!acquireEndpoint()) return false;
    hr = endpoint_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&audioClient_));
    if (failed(hr, "Activate", "Creates object for default speaker failed.")) return false;
  }
  if (!setUpFormat() || !initialize()) return false;
  UINT32 bufferFrames = 0;
  hr = audioClient_->GetBufferSize(&bufferFrames);
  if (FAILED(hr)) {
    if (c.logs()) printf("Unable to get audio client buffer: %x. \n", static_cast<unsigned>(hr));
    failed(hr, "GetBufferSize");
    return false;
  }
  if (bufferFrames == 0) {
    failed(AUDCLNT_E_INVALID_SIZE, "GetBufferSize", "Unusable buffer size. \n");
    return false;
  }
  hr = audioClient_->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&captureClient_));
  if (failed(hr, "GetService", "GetService failed. \n")) return false;
  const REFERENCE_TIME bufferDuration = bufferDurationOf(bufferFrames, request_->nSamplesPerSec);
  const uint64_t bytesPerSecond = static_cast<uint64_t>(c.format.sampleRate) * c.format.frameBytes;
  // Safe here: the queue is empty, and its only reader waits for this
  // thread's first signal.
  c.queue.resize(PacketQueue::capacityFor(bytesPerSecond));
  const uint64_t heldMs = PacketQueue::heldMs(c.queue.capacity(), bytesPerSecond);
  if (heldMs < PacketQueue::kHeldSeconds * 1000 && c.logs())
    printf("node-velora, packet queue capped at %llu ms of audio. \n", static_cast<unsigned long long>(heldMs));

  DWORD taskIndex = 0;
  hTask_ = AvSetMmThreadCharacteristicsA("Capture", &taskIndex);
  if (!hTask_) {
    failed(E_FAIL, "AvSetMmThreadCharacteristicsA");
    return false;
  }
  if (failed(audioClient_->Start(), "Start")) return false;
  started_ = true;
  if (c.request.keepAlive && endpoint_) {
    keepAlive_ = std::make_unique<KeepAlive>();
    // The mix format as the endpoint gave it: the class's is rewritten.
    keepAlive_->start(endpoint_, mix_, requestedBufferOf(c.request.pollMs));
  }
  if (c.capturing.load() != 1) return false;

  const DWORD pollInterval = pollIntervalOf(bufferDuration, pollMsOf(c.request.pollMs));
  lastPacketMs_ = GetTickCount64();
  do {
    Sleep(pollInterval);
    if (keepAlive_) keepAlive_->topUp();
    if (!drainPackets()) return false;
    if (endpointAlive()) c.polls.fetch_add(1, std::memory_order_relaxed);
    polled(stagedThisPoll_);
    if (processEnded()) return false;
  } while (c.capturing.load() == 1);
  // A stream keeps what it captured up to its stop: a backend may have held
  // the last poll's audio back for the next one.
  if (c.isStream && drainPackets() && stagedThisPoll_) polled(true);
  return true;
}

// Whether the last poll showed the endpoint still working, for the
// watchdog.
bool CaptureSession::endpointAlive() {
  const UINT64 now = GetTickCount64();
  if (gotPacket_) lastPacketMs_ = now;
  if (!answered_) return false;
  return !(keepAlive_ && keepAlive_->running()) || now - lastPacketMs_ < kKeptAliveQuietLimitMs;
}

void CaptureSession::commit() {
  if (!record_) return;
  capture_.queue.commit(recordBytes_);
  record_ = nullptr;
  stagedThisPoll_ = true;
  capture_.delivery.staged();
}

// Writes one packet into the poll's record, opening records as they fill. A
// null `data` stages silence.
bool CaptureSession::stage(const BYTE* data, UINT32 frames, DWORD flags, UINT64 devicePosition, UINT64 time) {
  // Frames the endpoint says it lost move the stream on.
  if (sawPacket_ && (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) && devicePosition > nextDevicePosition_) {
    const uint64_t lost = devicePosition - nextDevicePosition_;
    commit();
    position_ += lost;
  }
  sawPacket_ = true;
  nextDevicePosition_ = devicePosition + frames;
  const uint32_t inFrameBytes = converter_ ? converter_->inFrameBytes() : request_->nBlockAlign;
  const uint32_t outFrameBytes = capture_.format.frameBytes;
  uint32_t done = 0;
  while (done < frames) {
    if (!record_) {
      recordBytes_ = 0;
      record_ = capture_.queue.begin(PacketQueue::Meta{position_, time});
      if (!record_) {
        // No room: the rest of the packet is lost to the script.
        position_ += frames - done;
        return false;
      }
    }
    const uint32_t room = (recordLimit_ - recordBytes_) / outFrameBytes;
    const uint32_t n = frames - done < room ? frames - done : room;
    const BYTE* from = data ? data + static_cast<size_t>(done) * inFrameBytes : nullptr;
    uint8_t* to = record_ + recordBytes_;
    if (converter_) converter_->convert(from, n, to);
    else if (from) std::memcpy(to, from, static_cast<size_t>(n) * outFrameBytes);
    else std::memset(to, 0, static_cast<size_t>(n) * outFrameBytes);
    recordBytes_ += n * outFrameBytes;
    done += n;
    position_ += n;
    if (recordBytes_ + outFrameBytes > recordLimit_) commit();
  }
  return true;
}

// Moves the packets the stream holds into the queue, as few records as they
// fit in; false when the stream has failed.
bool CaptureSession::drainPackets() {
  stagedThisPoll_ = false;
  gotPacket_ = false;
  UINT32 packetLength = 0;
  HRESULT hr = captureClient_->GetNextPacketSize(&packetLength);
  // A server that has not answered for a while: the stream is still there.
  answered_ = hr != E_TIMEOUT;
  if (!answered_) hr = S_OK;
  if (failed(hr, "GetNextPacketSize", "pAudioCaptureClient->GetNextPacketSize failed. \n")) return false;
  while (packetLength != 0) {
    BYTE* pData = nullptr;
    UINT32 numFrames = 0;
    DWORD flags = 0;
    UINT64 devicePosition = 0;
    UINT64 time = 0;
    // Only a stream keeps positions and times; the class asks for neither.
    const bool positions = capture_.isStream;
    hr = captureClient_->GetBuffer(&pData, &numFrames, &flags, positions ? &devicePosition : nullptr,
                                   positions ? &time : nullptr);
    if (FAILED(hr)) {
      if (capture_.logs()) printf("pAudioCaptureClient->GetBuffer failed with code: %d \n", static_cast<int>(hr));
      break;
    }
    gotPacket_ = gotPacket_ || numFrames != 0;
    if (numFrames != 0)
      stage((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? nullptr : pData, numFrames, flags, devicePosition, time);
    captureClient_->ReleaseBuffer(numFrames);
    hr = captureClient_->GetNextPacketSize(&packetLength);
    if (FAILED(hr)) {
      capture_.log("pAudioCaptureClient->GetNextPacketSize failed. \n");
      break;
    }
  }
  commit();
  return true;
}

void runThread(void* raw) {
  CaptureRun& run = *static_cast<CaptureRun*>(raw);
  run.log("node-velora, _CaptureThreadProc \n");
  CaptureSession session(run);
  session.run();
}

}  // namespace

bool CaptureRun::start(IMMDevice* given) {
  join();
  endpoint = given;
  threadEnded.store(false);
  announced.store(false);
  endResult = S_OK;
  endStep = nullptr;
  if (thread_.start(runThread, this)) return true;
  threadEnded.store(true);
  return false;
}
