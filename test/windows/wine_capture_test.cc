// Runs the capture engine through the real Windows audio stack and checks
// that what it stages from the loopback stream is, sample for sample, the
// counter pattern that another program plays into the default playback device
// once this one prints its "ready" line.
//
// Usage: wine_capture_test.exe [rate, default 48000] [pattern frames, default
// 3 s]. The pattern is 16-bit stereo; frame n is (patternLeft(n),
// patternRight(n)).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture_engine.h"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  printf("%s: %s\n", ok ? "ok" : "NOT OK", what.c_str());
  if (!ok) ++failures;
}

std::string guidText(const GUID& g) {
  char text[64];
  snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
           g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

void checkGuid(const GUID& module, const GUID& sdk, const char* name) {
  check(IsEqualGUID(module, sdk) != 0, std::string(name) + " is " + guidText(module) + ", SDK " + guidText(sdk));
}

// Frame n of the pattern. Never a zero sample, so that it stands out from the
// silence around it; the pair is unique over far longer than a run.
const int kWrap = 32000;
int16_t patternLeft(uint32_t n) { return static_cast<int16_t>(1 + n % kWrap); }
int16_t patternRight(uint32_t n) { return static_cast<int16_t>(-1 - static_cast<int>(n / kWrap)); }

// Sends the process's stdout to a file while the engine runs, so that its log
// lines can be checked byte for byte.
class StdoutCapture {
 public:
  bool begin() {
    char dir[MAX_PATH];
    if (!GetTempPathA(MAX_PATH, dir) || !GetTempFileNameA(dir, "vel", 0, path_)) return false;
    fflush(stdout);
    saved_ = _dup(1);
    fd_ = _open(path_, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (saved_ < 0 || fd_ < 0 || _dup2(fd_, 1) != 0) return false;
    active_ = true;
    return true;
  }

  // The real stdout while a capture is on.
  HANDLE original() const { return reinterpret_cast<HANDLE>(_get_osfhandle(saved_)); }

  std::string end() {
    std::string text;
    if (!active_) return text;
    fflush(stdout);
    _dup2(saved_, 1);
    _close(saved_);
    active_ = false;
    _lseek(fd_, 0, SEEK_SET);
    char chunk[4096];
    int n;
    while ((n = _read(fd_, chunk, sizeof chunk)) > 0) text.append(chunk, n);
    _close(fd_);
    DeleteFileA(path_);
    return text;
  }

 private:
  char path_[MAX_PATH] = {};
  int saved_ = -1;
  int fd_ = -1;
  bool active_ = false;
};

// The endpoint's own mix format, asked for apart from the engine.
bool describeMixFormat(DWORD* rate) {
  IAudioClient* client = nullptr;
  HRESULT hr = pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  check(SUCCEEDED(hr), "the default endpoint gives an audio client");
  if (FAILED(hr)) return false;
  WAVEFORMATEX* mix = nullptr;
  hr = client->GetMixFormat(&mix);
  check(SUCCEEDED(hr) && mix, "GetMixFormat");
  if (FAILED(hr) || !mix) {
    client->Release();
    return false;
  }
  printf("mix format: tag 0x%04X, %u channels, %lu Hz, %u bits\n", mix->wFormatTag, mix->nChannels,
         static_cast<unsigned long>(mix->nSamplesPerSec), mix->wBitsPerSample);
  bool extensibleFloat = mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix->cbSize >= 22 &&
                         IsEqualGUID(reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix)->SubFormat,
                                     KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  check(extensibleFloat && mix->wBitsPerSample == 32, "the mix format is extensible 32-bit float");
  check(mix->nChannels == 2, "the mix format is stereo");
  *rate = mix->nSamplesPerSec;
  CoTaskMemFree(mix);
  client->Release();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  const DWORD expectedRate = argc > 1 ? static_cast<DWORD>(strtoul(argv[1], nullptr, 10)) : 48000;
  const uint32_t patternFrames = argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)) : 3 * expectedRate;
  printf("wine_capture_test: expecting %lu Hz, %u pattern frames\n", static_cast<unsigned long>(expectedRate),
         patternFrames);
  check(patternFrames >= 2 * expectedRate, "the pattern lasts at least 2 s");

  // The module's own definitions against the SDK's.
  checkGuid(CLSID_MMDeviceEnumerator, __uuidof(MMDeviceEnumerator), "CLSID_MMDeviceEnumerator");
  checkGuid(IID_IMMDeviceEnumerator, __uuidof(IMMDeviceEnumerator), "IID_IMMDeviceEnumerator");
  checkGuid(IID_IAudioClient, __uuidof(IAudioClient), "IID_IAudioClient");
  checkGuid(IID_IAudioCaptureClient, __uuidof(IAudioCaptureClient), "IID_IAudioCaptureClient");
  const GUID sdkPcm = {STATIC_KSDATAFORMAT_SUBTYPE_PCM};
  const GUID sdkFloat = {STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT};
  checkGuid(KSDATAFORMAT_SUBTYPE_PCM, sdkPcm, "KSDATAFORMAT_SUBTYPE_PCM");
  checkGuid(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, sdkFloat, "KSDATAFORMAT_SUBTYPE_IEEE_FLOAT");

  StdoutCapture capture;
  const bool capturing = capture.begin();
  createDevice();
  std::string log = capture.end();
  check(capturing, "stdout can be captured");
  check(log == "node-velora, createDevice. \n", "createDevice logs exactly \"node-velora, createDevice. \\n\"");
  check(pDevice != nullptr, "createDevice finds the default playback endpoint");
  check(hDataReady != nullptr, "createDevice makes the data-ready event");
  if (!pDevice || !hDataReady) {
    printf("wine_capture_test: FAIL (no endpoint; log: %s)\n", log.c_str());
    return 1;
  }

  DWORD rate = 0;
  if (!describeMixFormat(&rate)) {
    printf("wine_capture_test: FAIL (no mix format)\n");
    return 1;
  }
  check(rate == expectedRate, "the mix format runs at " + std::to_string(expectedRate) + " Hz");

  // Cleared so that only the run can set it.
  blockAlign.store(0);
  captureQueue.clear();
  // A run number of its own, so that only this thread's end counts.
  const unsigned run = endedRun.load() + 1;
  HANDLE started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  bCapturing.store(1);
  const bool capturingRun = capture.begin();
  HANDLE thread = beginCaptureThread(RunSignals{run, hDataReady, started});
  if (!thread) {
    capture.end();
    check(false, "beginCaptureThread starts the capture thread");
    printf("wine_capture_test: FAIL\n");
    return 1;
  }
  HANDLE waitList[2] = {hDataReady, thread};
  const DWORD woken = WaitForMultipleObjects(2, waitList, FALSE, 10000);
  const bool running = woken == WAIT_OBJECT_0 && endedRun.load() != run;

  std::vector<int16_t> samples;
  uint64_t packets = 0, emptyPackets = 0, oddPackets = 0;
  auto drain = [&]() {
    const uint8_t* data = nullptr;
    uint32_t bytes = 0;
    while (captureQueue.peek(&data, &bytes)) {
      ++packets;
      if (bytes == 0) ++emptyPackets;
      if (bytes % 4) ++oddPackets;
      const size_t at = samples.size();
      samples.resize(at + bytes / 2);
      memcpy(samples.data() + at, data, bytes / 2 * 2);
      captureQueue.pop();
    }
  };
  // Frame index of the pattern's first frame, searched for as data arrives.
  size_t start = SIZE_MAX;
  size_t searched = 0;
  bool ready = false;
  DWORD readyTick = 0;
  while (running) {
    WaitForSingleObject(hDataReady, 100);
    drain();
    const size_t frames = samples.size() / 2;
    // Asks for the pattern once the loopback stream is flowing, so that none
    // of it can fall before the first packet. Written past the capture, to
    // the real stdout.
    if (!ready && frames >= rate / 4) {
      ready = true;
      readyTick = GetTickCount();
      char line[] = "wine_capture_test: ready\n";
      DWORD written = 0;
      WriteFile(capture.original(), line, sizeof line - 1, &written, nullptr);
    }
    for (; start == SIZE_MAX && searched < frames; ++searched)
      if (samples[2 * searched] == patternLeft(0) && samples[2 * searched + 1] == patternRight(0)) start = searched;
    // Half a second past the pattern's end shows whether anything repeats.
    if (start != SIZE_MAX && frames >= start + patternFrames + rate / 2) break;
    if ((ready && GetTickCount() - readyTick > 30000) || endedRun.load() == run) break;
  }
  bCapturing.store(0);
  const bool joined = WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0;
  drain();
  log = capture.end();
  printf("engine log:\n%s", log.c_str());
  printf("captured %llu packets (%llu empty), %llu frames\n", static_cast<unsigned long long>(packets),
         static_cast<unsigned long long>(emptyPackets), static_cast<unsigned long long>(samples.size() / 2));

  check(capturingRun, "stdout can be captured during the run");
  check(running, "the capture thread signals data before it ends");
  check(joined, "the capture thread ends within 5 s of capture going off");
  check(endedRun.load() == run, "the capture thread reports its end");
  check(WaitForSingleObject(started, 0) == WAIT_OBJECT_0, "the first data-ready set also ends the start-up wait");
  CloseHandle(started);
  check(log.find("node-velora, _CaptureThreadProc \n") == 0,
        "the thread logs exactly \"node-velora, _CaptureThreadProc \\n\" first");
  const std::string rateLine = "nSamplesPerSec: " + std::to_string(expectedRate) + " \n";
  check(log.find(rateLine) != std::string::npos,
        "the thread logs exactly \"nSamplesPerSec: " + std::to_string(expectedRate) + " \\n\"");
  check(blockAlign.load() == 4, "blockAlign is 4 for 16-bit stereo (is " + std::to_string(blockAlign.load()) + ")");
  check(captureQueue.dropped() == 0, "no packet was dropped");
  check(packets > 0 && oddPackets == 0, "every packet holds whole frames");

  // From the pattern's first frame on, every frame in order, then silence.
  const size_t frames = samples.size() / 2;
  check(start < frames, "the pattern's first frame is in the capture");
  if (start < frames) {
    printf("pattern starts at captured frame %llu (%.3f s)\n", static_cast<unsigned long long>(start),
           static_cast<double>(start) / rate);
    size_t starts = 0;
    for (size_t i = 0; i < frames; ++i)
      if (samples[2 * i] == patternLeft(0) && samples[2 * i + 1] == patternRight(0)) ++starts;
    check(starts == 1, "the pattern's first frame appears once (seen " + std::to_string(starts) + ")");
    bool silentBefore = true;
    for (size_t i = 0; i < start * 2; ++i) silentBefore = silentBefore && samples[i] == 0;
    check(silentBefore, "only silence comes before the pattern");
    uint32_t matched = 0;
    while (matched < patternFrames && start + matched < frames &&
           samples[2 * (start + matched)] == patternLeft(matched) &&
           samples[2 * (start + matched) + 1] == patternRight(matched))
      ++matched;
    printf("%u of %u pattern frames in order (%.3f s)\n", matched, patternFrames,
           static_cast<double>(matched) / rate);
    if (matched < patternFrames && start + matched < frames)
      printf("first difference at pattern frame %u: got (%d, %d), expected (%d, %d)\n", matched,
             samples[2 * (start + matched)], samples[2 * (start + matched) + 1], patternLeft(matched),
             patternRight(matched));
    check(matched == patternFrames, "the whole pattern arrives sample-exact, no gap or repeat");
    const size_t after = start + matched;
    bool silentAfter = true;
    for (size_t i = after * 2; i < frames * 2; ++i) silentAfter = silentAfter && samples[i] == 0;
    check(matched == patternFrames && frames - after >= rate / 10 && silentAfter,
          "at least 0.1 s of silence, and nothing else, follows the pattern (" + std::to_string(frames - after) +
              " frames)");
  }

  CloseHandle(thread);
  CoUninitialize();
  if (failures) {
    printf("wine_capture_test: FAIL (%d checks failed)\n", failures);
    return 1;
  }
  printf("wine_capture_test: PASS\n");
  return 0;
}
