// How long the capture thread's set-up takes against the sound server of
// PULSE_SERVER: the calls from Activate to Start, as the engine makes them,
// without the first poll that follows. startCapture() blocks for this plus
// one poll. Prints {"setupMs":[...]} for `cycles` set-ups (default 50).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/capture_run.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Session {
  IAudioClient* client = nullptr;
  IAudioCaptureClient* capture = nullptr;
  HANDLE task = nullptr;
  bool started = false;
  ~Session() {
    if (started) client->Stop();
    if (task) AvRevertMmThreadCharacteristics(task);
    if (capture) capture->Release();
    if (client) client->Release();
  }
};

bool setUp(IMMDevice* device, Session* s) {
  if (FAILED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&s->client))))
    return false;
  WAVEFORMATEX* format = nullptr;
  if (FAILED(s->client->GetMixFormat(&format))) return false;
  requestSixteenBit(format);
  const HRESULT initialized = s->client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                                    kRequestedBufferDuration, 0, format, nullptr);
  CoTaskMemFree(format);
  UINT32 frames = 0;
  DWORD taskIndex = 0;
  if (FAILED(initialized) || FAILED(s->client->GetBufferSize(&frames)) ||
      FAILED(s->client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&s->capture))))
    return false;
  s->task = AvSetMmThreadCharacteristicsA("Capture", &taskIndex);
  s->started = SUCCEEDED(s->client->Start());
  return s->started;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 50;
  CoInitialize(nullptr);
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* device = nullptr;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                              reinterpret_cast<void**>(&enumerator))) ||
      FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device))) {
    std::fprintf(stderr, "setup_bench: no default playback endpoint\n");
    return 1;
  }
  enumerator->Release();
  std::vector<double> ms;
  for (int i = 0; i <= cycles; ++i) {
    Session session;
    const Clock::time_point begun = Clock::now();
    if (!setUp(device, &session)) {
      std::fprintf(stderr, "setup_bench: set-up %d failed\n", i);
      return 1;
    }
    // The first one also loads libpulse and warms its caches; not counted.
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
  }
  device->Release();
  CoUninitialize();
  std::printf("{\"setupMs\":[");
  for (size_t i = 0; i < ms.size(); ++i) std::printf("%s%.3f", i ? "," : "", ms[i]);
  std::printf("]}\n");
  return 0;
}
