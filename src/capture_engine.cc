#include "capture_engine.h"

#include <cstdio>
#include <cstring>

std::atomic<uint8_t> bCapturing{0};
IMMDevice* pDevice = nullptr;
HANDLE hDataReady = nullptr;
std::atomic<uint16_t> blockAlign{4};
PacketQueue captureQueue;
RunSignals nextRun;
std::atomic<unsigned> endedRun{0};

void createDevice() {
  printf("node-velora, createDevice. \n");
  CoInitialize(nullptr);

  IMMDeviceEnumerator* pEnumerator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&pEnumerator));
  IMMDevice* previous = pDevice;
  if (FAILED(hr)) {
    printf("node-velora:GetDefaultDevice hr: %x \n", static_cast<unsigned>(hr));
    pDevice = nullptr;
    if (previous) previous->Release();
    printf("Get default device failed.");
    return;
  }

  IMMDevice* endpoint = nullptr;
  pEnumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint);
  pEnumerator->Release();

  // A running capture holds its own client of the earlier endpoint, and no
  // capture thread is setting up now (startCapture blocks for that), so the
  // module's reference can go.
  pDevice = endpoint;
  if (previous) previous->Release();
  if (!endpoint) {
    printf("Get default device failed.");
    return;
  }
  hDataReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

REFERENCE_TIME bufferDurationOf(UINT32 bufferFrames, DWORD samplesPerSec) {
  return static_cast<REFERENCE_TIME>(static_cast<double>(bufferFrames) * 10000000.0 /
                                     static_cast<double>(samplesPerSec));
}

DWORD pollIntervalOf(REFERENCE_TIME bufferDuration) {
  const DWORD half = static_cast<DWORD>(static_cast<uint64_t>(bufferDuration / 20000));
  return half < kLongestPollMs ? half : kLongestPollMs;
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

// The run's request, and the frame size the pump reads for it.
void forceSixteenBit(WAVEFORMATEX* format) {
  if (!requestSixteenBit(format)) return;
  printf("nSamplesPerSec: %d \n", static_cast<int>(format->nSamplesPerSec));
  blockAlign.store(format->nBlockAlign);
}

// Stages one packet as pieces of at most the queue's packet size, cut on
// frame boundaries. A null `data` stages silence.
void stagePacket(const BYTE* data, uint64_t bytes, WORD frameBytes) {
  const uint32_t piece = PacketQueue::kMaxPacketBytes - PacketQueue::kMaxPacketBytes % frameBytes;
  uint64_t done = 0;
  do {
    const uint32_t n = static_cast<uint32_t>(bytes - done < piece ? bytes - done : piece);
    captureQueue.push(data ? data + done : nullptr, n);
    done += n;
  } while (done < bytes);
}

// Sizes the queue for this run's audio before its first packet. Safe here:
// the queue is empty, and its only reader, the script thread, waits in
// startCapture for this thread's first signal.
void sizeQueueFor(uint64_t bytesPerSecond) {
  captureQueue.resize(PacketQueue::capacityFor(bytesPerSecond));
  const uint64_t heldMs = PacketQueue::heldMs(captureQueue.capacity(), bytesPerSecond);
  if (heldMs < PacketQueue::kHeldSeconds * 1000)
    printf("node-velora, packet queue capped at %llu ms of audio. \n", static_cast<unsigned long long>(heldMs));
}

// What the thread has set up, undone in reverse order whichever way it ends.
struct CaptureSession {
  bool comInitialised = false;
  IAudioClient* pAudioClient = nullptr;
  WAVEFORMATEX* pFormat = nullptr;
  IAudioCaptureClient* pAudioCaptureClient = nullptr;
  HANDLE hTask = nullptr;
  bool started = false;
  const RunSignals signals = nextRun;
  bool announced = false;

  // A data-ready set; the first one of the run also ends the start-up wait.
  void signal() {
    SetEvent(signals.hDataReady);
    if (announced) return;
    announced = true;
    SetEvent(signals.hStarted);
  }

  ~CaptureSession() {
    if (started) pAudioClient->Stop();
    if (hTask) AvRevertMmThreadCharacteristics(hTask);
    if (pAudioCaptureClient) pAudioCaptureClient->Release();
    if (pFormat) CoTaskMemFree(pFormat);
    if (pAudioClient) pAudioClient->Release();
    if (comInitialised) CoUninitialize();
    const uint64_t dropped = captureQueue.dropped();
    if (dropped) printf("node-velora, %llu packets dropped: the script fell behind. \n",
                        static_cast<unsigned long long>(dropped));
    endedRun.store(signals.run);
    SetEvent(signals.hDataReady);
  }
};

// Drains the packets the stream holds; false when the stream has failed.
bool drainPackets(IAudioCaptureClient* client, CaptureSession& session, WORD frameBytes) {
  UINT32 packetLength = 0;
  bool staged = false;
  HRESULT hr = client->GetNextPacketSize(&packetLength);
  if (FAILED(hr)) {
    printf("pAudioCaptureClient->GetNextPacketSize failed. \n");
    return false;
  }
  while (packetLength != 0) {
    BYTE* pData = nullptr;
    UINT32 numFrames = 0;
    DWORD flags = 0;
    hr = client->GetBuffer(&pData, &numFrames, &flags, nullptr, nullptr);
    if (FAILED(hr)) {
      printf("pAudioCaptureClient->GetBuffer failed with code: %d \n", static_cast<int>(hr));
      break;
    }
    const uint64_t bytes = static_cast<uint64_t>(numFrames) * frameBytes;
    if (bytes != 0) {
      stagePacket((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? nullptr : pData, bytes, frameBytes);
      staged = true;
      session.signal();
    }
    client->ReleaseBuffer(numFrames);
    hr = client->GetNextPacketSize(&packetLength);
    if (FAILED(hr)) {
      printf("pAudioCaptureClient->GetNextPacketSize failed. \n");
      break;
    }
  }
  // Scripts rely on one empty buffer for a poll that found nothing.
  if (!staged) captureQueue.push(nullptr, 0);
  return true;
}

}  // namespace

unsigned newRunNumber() {
  static std::atomic<unsigned> last{0};
  return ++last;
}

HANDLE beginCaptureThread(const RunSignals& signals) {
  nextRun = signals;
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _CaptureThreadProc, nullptr, 0, nullptr));
}

unsigned __stdcall _CaptureThreadProc(void*) {
  const unsigned run = nextRun.run;
  printf("node-velora, _CaptureThreadProc \n");
  if (!pDevice || !nextRun.hDataReady) {
    endedRun.store(run);
    return 0;
  }

  // The run keeps its own event even if a construction replaces hDataReady.
  CaptureSession session;
  CoInitialize(nullptr);
  session.comInitialised = true;

  HRESULT hr = pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(&session.pAudioClient));
  if (FAILED(hr)) {
    printf("Creates object for default speaker failed.");
    return 0;
  }
  IAudioClient* client = session.pAudioClient;
  hr = client->GetMixFormat(&session.pFormat);
  if (FAILED(hr)) {
    printf("GetMixFormat failed. \n");
    return 0;
  }
  WAVEFORMATEX* format = session.pFormat;
  if (!format || format->nSamplesPerSec == 0 || format->nChannels == 0) {
    printf("Unusable mix format. \n");
    return 0;
  }
  forceSixteenBit(format);
  const WORD frameBytes = format->nBlockAlign;
  // A frame must fit a staged packet, or no packet could be cut.
  if (frameBytes == 0 || frameBytes > PacketQueue::kMaxPacketBytes) {
    printf("Unusable mix format. \n");
    return 0;
  }

  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, kRequestedBufferDuration, 0, format,
                          nullptr);
  if (FAILED(hr)) {
    printf("Initialize failed. \n");
    return 0;
  }
  UINT32 bufferFrames = 0;
  hr = client->GetBufferSize(&bufferFrames);
  if (FAILED(hr)) {
    printf("Unable to get audio client buffer: %x. \n", static_cast<unsigned>(hr));
    return 0;
  }
  if (bufferFrames == 0) {
    printf("Unusable buffer size. \n");
    return 0;
  }
  hr = client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&session.pAudioCaptureClient));
  if (FAILED(hr)) {
    printf("GetService failed. \n");
    return 0;
  }
  const REFERENCE_TIME bufferDuration = bufferDurationOf(bufferFrames, format->nSamplesPerSec);
  sizeQueueFor(format->nAvgBytesPerSec);

  DWORD taskIndex = 0;
  session.hTask = AvSetMmThreadCharacteristicsA("Capture", &taskIndex);
  if (!session.hTask) return 0;
  if (FAILED(client->Start())) return 0;
  session.started = true;
  if (bCapturing.load() != 1) return 0;

  const DWORD pollInterval = pollIntervalOf(bufferDuration);
  do {
    Sleep(pollInterval);
    if (!drainPackets(session.pAudioCaptureClient, session, frameBytes)) return 0;
    session.signal();
  } while (bCapturing.load() == 1);
  return 0;
}
