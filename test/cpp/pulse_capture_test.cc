// The real PulseAudio backend against private servers started through
// scripts/sound-server.sh, one per case: the engine's capture thread must
// deliver exactly what was played, and the backend must fail, not hang or
// fall back to another source, when the server or the sink goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_engine.h"
#include "device_query.h"
#include "platform/pulse/fifo.h"

extern char** environ;

// libpulse is not instrumented: its own lock-free publication of lazily
// made mutexes looks like a race to ThreadSanitizer. Only reports with a
// libpulse frame are waived; races in our code still show.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon\n"
         "race:libpulse.so\n";
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs argv to completion; its exit status, or -1. With `out`, what it
// wrote to stdout.
int runProgram(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (out && pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  }
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    while (spawned == 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
      if (n > 0) out->append(buffer, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    close(pipeFds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private server in a directory of its own; this process's PULSE_SERVER
// points at it while it lives.
class SoundServer {
 public:
  bool start(unsigned rate, unsigned channels, unsigned alternateRate = 0) {
    char tmpl[] = "/tmp/velora-pulse-test-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    setenv("VELORA_SOUND_DIR", dir_.c_str(), 1);
    if (script({"start", "--rate", std::to_string(rate), "--channels", std::to_string(channels), "--alternate-rate",
                std::to_string(alternateRate ? alternateRate : rate)}) != 0)
      return false;
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/runtime/pulse/native").c_str(), 1);
    running_ = true;
    return true;
  }
  int script(std::vector<std::string> args) {
    args.insert(args.begin(), {"bash", VELORA_SOURCE_DIR "/scripts/sound-server.sh"});
    setenv("VELORA_SOUND_DIR", dir_.c_str(), 1);
    return runProgram(args);
  }
  pid_t pid() const {
    std::ifstream in(dir_ + "/server.pid");
    pid_t p = -1;
    in >> p;
    return p;
  }
  void stop() {
    if (running_) script({"stop"});
    running_ = false;
  }
  const std::string& dir() const { return dir_; }
  ~SoundServer() {
    stop();
    if (!dir_.empty()) runProgram({"rm", "-rf", dir_});
  }

 private:
  std::string dir_;
  bool running_ = false;
};

// The test pattern has one definition, test/fixtures/pattern.js, which
// writes and checks it for the suites in other languages too.
std::vector<std::string> patternCommand(std::vector<std::string> args) {
  args.insert(args.begin(), {VELORA_NODE, VELORA_SOURCE_DIR "/test/fixtures/pattern.js"});
  return args;
}

struct PatternCheck {
  size_t leadingSilence = 0;
  size_t patternFrames = 0;
  std::string error;
};

// The raw text of `key`'s value in a flat JSON object, or "".
std::string jsonValue(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  const size_t at = json.find(quoted);
  if (at == std::string::npos) return "";
  size_t end = at + quoted.size();
  if (end < json.size() && json[end] == '"') {
    for (++end; end < json.size() && json[end] != '"'; ++end)
      if (json[end] == '\\') ++end;
    ++end;
  } else {
    end = json.find_first_of(",}", end);
  }
  return end > json.size() ? "" : json.substr(at + quoted.size(), end - at - quoted.size());
}

// Leading silence, then the pattern from its first frame without a break,
// then silence to the end, as pattern.js reads `bytes`.
PatternCheck checkPattern(const SoundServer& server, const std::vector<uint8_t>& bytes, unsigned channels) {
  PatternCheck r;
  const std::string file = server.dir() + "/captured.raw";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      r.error = "could not write " + file;
      return r;
    }
  }
  std::string json;
  // "0": the pattern must begin at its first frame.
  const int status = runProgram(patternCommand({"check", file, std::to_string(channels), "0"}), &json);
  const std::string leading = jsonValue(json, "leadingSilence");
  const std::string frames = jsonValue(json, "patternFrames");
  const std::string error = jsonValue(json, "error");
  if (status != 0 || leading.empty() || frames.empty() || error.empty()) {
    r.error = "pattern.js check exited with " + std::to_string(status) + ", printing: " + json;
    return r;
  }
  r.leadingSilence = std::stoul(leading);
  r.patternFrames = std::stoul(frames);
  if (error != "null") {
    // Its messages hold no escapes but quotes and backslashes.
    for (size_t i = 1; i + 1 < error.size(); ++i) r.error += error[i] == '\\' ? error[++i] : error[i];
  }
  return r;
}

struct Captured {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> packetSizes;  // non-empty packets only
  size_t emptyPackets = 0;
  bool threadEnded = false;
  std::string log;
};

// Runs the engine's capture thread as the module does and drains its queue
// concurrently; `during` runs once the first poll has been staged.
Captured runCapture(const std::function<void()>& during) {
  Captured out;
  captureQueue.clear();
  bCapturing.store(1);
  std::atomic<bool> stopDraining{false};
  std::atomic<bool> firstPoll{false};
  std::thread drainer([&] {
    for (;;) {
      const bool last = stopDraining.load();
      const uint8_t* data;
      uint32_t bytes;
      while (captureQueue.peek(&data, &bytes)) {
        if (bytes == 0) {
          ++out.emptyPackets;
        } else {
          out.packetSizes.push_back(bytes);
          out.bytes.insert(out.bytes.end(), data, data + bytes);
        }
        captureQueue.pop();
        firstPoll.store(true);
      }
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  testing::internal::CaptureStdout();
  HANDLE thread = beginCaptureThread(RunSignals{newRunNumber(), hDataReady, nullptr});
  const Clock::time_point begun = Clock::now();
  while (!firstPoll.load() && msSince(begun) < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (firstPoll.load()) during();
  bCapturing.store(0);
  out.threadEnded = thread && WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0;
  if (thread) CloseHandle(thread);
  fflush(stdout);
  out.log = testing::internal::GetCapturedStdout();
  stopDraining.store(true);
  drainer.join();
  return out;
}

// Writes `seconds` of the pattern (or of silence) for pacat; the file, or ""
// if it could not.
std::string writePlayed(const SoundServer& server, unsigned rate, unsigned channels, double seconds,
                        bool silent = false) {
  const size_t frames = static_cast<size_t>(rate * seconds);
  const std::string file = server.dir() + "/played.raw";
  if (!silent) {
    const int status = runProgram(patternCommand({"write", file, std::to_string(frames), std::to_string(channels)}));
    return status == 0 ? file : "";
  }
  const std::vector<int16_t> zeros(frames * channels);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size() * 2));
  return out ? file : "";
}

// Plays a file of writePlayed's into the default sink and waits for the
// player; its exit status.
int playFile(const std::string& file, unsigned rate, unsigned channels, const char* channelMap) {
  return runProgram({"pacat", "--playback", "--raw", "--format=s16le", "--rate=" + std::to_string(rate),
                     "--channels=" + std::to_string(channels), std::string("--channel-map=") + channelMap,
                     "--latency-msec=20", file});
}

// Captures while 1.5 s of the pattern plays, and checks what arrived: the
// whole pattern, in order, in packets of whole frames of at most 10 ms, at
// the given format.
void expectPatternCaptured(const SoundServer& server, unsigned rate, unsigned channels, const char* channelMap) {
  const double seconds = 1.5;
  // Written before the capture, so that the player starts at once.
  const std::string played = writePlayed(server, rate, channels, seconds);
  ASSERT_NE(played, "") << "could not write the pattern";
  int playerStatus = -2;
  const Captured c = runCapture([&] {
    playerStatus = playFile(played, rate, channels, channelMap);
    // The monitor runs a little behind the sink.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  EXPECT_EQ(c.log, "node-velora, _CaptureThreadProc \nnSamplesPerSec: " + std::to_string(rate) + " \n");
  ASSERT_EQ(playerStatus, 0) << "pacat failed, or the capture never polled";
  EXPECT_TRUE(c.threadEnded);
  const unsigned frameBytes = channels * 2;
  EXPECT_EQ(blockAlign.load(), frameBytes);

  const uint32_t periodBytes = (rate + 99) / 100 * frameBytes;
  for (size_t i = 0; i < c.packetSizes.size(); ++i) {
    ASSERT_EQ(c.packetSizes[i] % frameBytes, 0u) << "packet " << i;
    ASSERT_LE(c.packetSizes[i], periodBytes) << "packet " << i;
  }
  const PatternCheck check = checkPattern(server, c.bytes, channels);
  ASSERT_EQ(check.error, "") << "after " << check.leadingSilence << " silent frames";
  EXPECT_EQ(check.patternFrames, static_cast<size_t>(rate * seconds));
}

std::string createDeviceLog() {
  testing::internal::CaptureStdout();
  createDevice();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

void releaseDevice() {
  if (pDevice) pDevice->Release();
  pDevice = nullptr;
  if (hDataReady) CloseHandle(hDataReady);
  hDataReady = nullptr;
}

const std::string kCreateLine = "node-velora, createDevice. \n";

struct ServerShape {
  unsigned rate;
  unsigned channels;
  const char* channelMap;  // the sink's, as pacat names it
  DWORD channelMask;
};

const ServerShape kShapes[] = {
    {48000, 2, "front-left,front-right", SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT},
    {48000, 6, "surround-51", 0x3F},
    {44100, 2, "front-left,front-right", SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT},
};

void PrintTo(const ServerShape& s, std::ostream* os) { *os << s.rate << " Hz, " << s.channels << " channels"; }

std::string shapeName(const testing::TestParamInfo<ServerShape>& info) {
  return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
}

class PulseCapture : public testing::TestWithParam<ServerShape> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(GetParam().rate, GetParam().channels)) << "could not start a private server";
  }
  void TearDown() override { releaseDevice(); }
  SoundServer server_;
};

TEST_P(PulseCapture, PlayedPatternArrivesExactlyOnce) {
  const ServerShape shape = GetParam();
  ASSERT_EQ(createDeviceLog(), kCreateLine);
  ASSERT_NE(pDevice, nullptr);
  expectPatternCaptured(server_, shape.rate, shape.channels, shape.channelMap);
}

TEST_P(PulseCapture, NothingPlayingCapturesZeros) {
  const ServerShape shape = GetParam();
  ASSERT_EQ(createDeviceLog(), kCreateLine);
  ASSERT_NE(pDevice, nullptr);
  Clock::time_point begun;
  int64_t elapsed = 0;
  const Captured c = runCapture([&] {
    begun = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    elapsed = msSince(begun);
  });
  EXPECT_TRUE(c.threadEnded);
  const size_t frames = c.bytes.size() / (shape.channels * 2);
  // The monitor keeps delivering silence at the sink's pace.
  EXPECT_GE(frames, static_cast<size_t>(elapsed - 100) * shape.rate / 1000);
  EXPECT_LE(frames, static_cast<size_t>(elapsed + 300) * shape.rate / 1000);
  size_t nonZero = 0;
  for (uint8_t b : c.bytes) nonZero += b != 0;
  EXPECT_EQ(nonZero, 0u);
}

// The mix format describes the sink; only its 16-bit PCM twin with the
// loopback flag is accepted, once.
TEST_P(PulseCapture, MixFormatAndInitialize) {
  const ServerShape shape = GetParam();
  ASSERT_EQ(createDeviceLog(), kCreateLine);
  ASSERT_NE(pDevice, nullptr);

  IAudioClient* probe = nullptr;
  ASSERT_EQ(pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&probe)), S_OK);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(probe->GetMixFormat(&mix), S_OK);
  ASSERT_NE(mix, nullptr);
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(mix->cbSize, 22);
  EXPECT_EQ(mix->nChannels, shape.channels);
  EXPECT_EQ(mix->nSamplesPerSec, shape.rate);
  EXPECT_EQ(mix->wBitsPerSample, 32);
  EXPECT_EQ(mix->nBlockAlign, shape.channels * 4);
  EXPECT_EQ(mix->nAvgBytesPerSec, shape.rate * shape.channels * 4);
  EXPECT_EQ(x->Samples.wValidBitsPerSample, 32);
  EXPECT_EQ(x->dwChannelMask, shape.channelMask);
  EXPECT_TRUE(IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  UINT32 frames = 0;
  EXPECT_EQ(probe->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(probe->Start(), AUDCLNT_E_NOT_INITIALIZED);

  auto pcm = [&](WORD tag, WORD bits, WORD channels, DWORD rate) {
    WAVEFORMATEXTENSIBLE f;
    std::memcpy(&f, mix, sizeof f);
    f.Format.wFormatTag = tag;
    f.Format.wBitsPerSample = bits;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
    f.Samples.wValidBitsPerSample = bits;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
  };
  const WORD ch = static_cast<WORD>(shape.channels);
  const DWORD rate = shape.rate;
  WAVEFORMATEXTENSIBLE floatMix;
  std::memcpy(&floatMix, mix, sizeof floatMix);
  struct Row {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    AUDCLNT_SHAREMODE mode;
    DWORD flags;
    HRESULT expected;
  };
  const Row rows[] = {
      {"float mix format", floatMix, AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"pcm other rate", pcm(WAVE_FORMAT_PCM, 16, ch, rate == 48000 ? 44100 : 48000), AUDCLNT_SHAREMODE_SHARED,
       AUDCLNT_STREAMFLAGS_LOOPBACK, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"pcm other channels", pcm(WAVE_FORMAT_PCM, 16, static_cast<WORD>(ch + 1), rate), AUDCLNT_SHAREMODE_SHARED,
       AUDCLNT_STREAMFLAGS_LOOPBACK, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"pcm 24 bits", pcm(WAVE_FORMAT_PCM, 24, ch, rate), AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"pcm exclusive", pcm(WAVE_FORMAT_PCM, 16, ch, rate), AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_LOOPBACK,
       AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"pcm without loopback", pcm(WAVE_FORMAT_PCM, 16, ch, rate), AUDCLNT_SHAREMODE_SHARED, 0,
       AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"pcm", pcm(WAVE_FORMAT_PCM, 16, ch, rate), AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, S_OK},
      {"extensible pcm", pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, rate), AUDCLNT_SHAREMODE_SHARED,
       AUDCLNT_STREAMFLAGS_LOOPBACK, S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IAudioClient* client = nullptr;
    ASSERT_EQ(pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)), S_OK);
    EXPECT_EQ(client->Initialize(row.mode, row.flags, 0, 0, &row.format.Format, nullptr), row.expected);
    if (row.expected == S_OK) {
      EXPECT_EQ(client->Initialize(row.mode, row.flags, 0, 0, &row.format.Format, nullptr),
                AUDCLNT_E_ALREADY_INITIALIZED);
      // 20 ms, so that the engine polls every 10 ms.
      EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
      EXPECT_EQ(frames, (rate + 49) / 50);
      EXPECT_EQ(pollIntervalOf(bufferDurationOf(frames, rate)), 10u);
      IAudioCaptureClient* capture = nullptr;
      EXPECT_EQ(client->GetService(IID_IAudioClient, reinterpret_cast<void**>(&capture)), E_NOINTERFACE);
      ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture)), S_OK);
      EXPECT_EQ(client->Stop(), S_FALSE);
      EXPECT_EQ(client->Start(), S_OK);
      EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
      EXPECT_EQ(client->Stop(), S_OK);
      capture->Release();
    }
    client->Release();
  }
  CoTaskMemFree(mix);
  probe->Release();
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseCapture, testing::ValuesIn(kShapes), shapeName);

// The endpoint's format is the one the sink has when the capture thread
// activates it, not the one it had at construction.
TEST(PulseFormatChange, CaptureRunsAtTheSinksFormatAtStart) {
  const char* stereo = "front-left,front-right";
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> before;  // sound-server.sh steps before the construction
    std::vector<std::vector<std::string>> after;   // and between construction and start
    bool switchByPlaying;  // a 48 kHz player moves the sink from 44.1 to 48 kHz
  } rows[] = {
      {"a sink without a rate of its own follows its player",
       {{"add-sink", "follow", "--rate", "follow"}, {"set-default", "follow"}},
       {},
       true},
      {"the sink made again at another rate under its name",
       {},
       {{"remove-sink", "velora_sink"}, {"add-sink", "velora_sink", "--rate", "48000"}, {"set-default", "velora_sink"}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SoundServer server;
    ASSERT_TRUE(server.start(44100, 2, 48000));
    for (const auto& step : row.before) ASSERT_EQ(server.script(step), 0);
    ASSERT_EQ(createDeviceLog(), kCreateLine);
    ASSERT_NE(pDevice, nullptr);
    IAudioClient* probe = nullptr;
    ASSERT_EQ(pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&probe)), S_OK);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(probe->GetMixFormat(&mix), S_OK);
    EXPECT_EQ(mix->nSamplesPerSec, 44100u) << "the sink should start out at 44.1 kHz";
    CoTaskMemFree(mix);
    probe->Release();

    for (const auto& step : row.after) ASSERT_EQ(server.script(step), 0);
    if (row.switchByPlaying) {
      const std::string silence = writePlayed(server, 48000, 2, 0.2, true);
      ASSERT_NE(silence, "");
      ASSERT_EQ(playFile(silence, 48000, 2, stereo), 0);
    }
    expectPatternCaptured(server, 48000, 2, stereo);
    releaseDevice();
  }
}

// Opens the default endpoint's capture client directly, started.
struct DirectCapture {
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  IAudioCaptureClient* capture = nullptr;

  HRESULT open() {
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) return hr;
    hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    enumerator->Release();
    if (FAILED(hr)) return hr;
    hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
    if (FAILED(hr)) return hr;
    WAVEFORMATEX* format = nullptr;
    hr = client->GetMixFormat(&format);
    if (FAILED(hr)) return hr;
    requestSixteenBit(format);
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, kRequestedBufferDuration, 0, format,
                            nullptr);
    CoTaskMemFree(format);
    if (FAILED(hr)) return hr;
    hr = client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture));
    if (FAILED(hr)) return hr;
    return client->Start();
  }

  // Drains until a call fails; that call's result, or S_OK at the deadline.
  HRESULT drainUntilFailure(int64_t withinMs, int64_t* slowestCallMs) {
    const Clock::time_point begun = Clock::now();
    *slowestCallMs = 0;
    while (msSince(begun) < withinMs) {
      UINT32 next = 0;
      Clock::time_point call = Clock::now();
      HRESULT hr = capture->GetNextPacketSize(&next);
      *slowestCallMs = std::max(*slowestCallMs, msSince(call));
      if (FAILED(hr)) return hr;
      while (next) {
        BYTE* data;
        UINT32 frames;
        DWORD flags;
        call = Clock::now();
        hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        *slowestCallMs = std::max(*slowestCallMs, msSince(call));
        if (FAILED(hr)) return hr;
        capture->ReleaseBuffer(frames);
        hr = capture->GetNextPacketSize(&next);
        if (FAILED(hr)) return hr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return S_OK;
  }

  // Everything goes, whatever the server's state; the time it took.
  int64_t close() {
    const Clock::time_point begun = Clock::now();
    if (client) client->Stop();
    if (capture) capture->Release();
    if (client) client->Release();
    if (device) device->Release();
    capture = nullptr;
    client = nullptr;
    device = nullptr;
    return msSince(begun);
  }
  ~DirectCapture() { close(); }
};

// Faults during a capture: the next call fails, nothing hangs, and the
// stream never moves on to another source.
TEST(PulseFaults, SinkRemovedInvalidatesTheStream) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  ASSERT_EQ(server.script({"add-sink", "second", "--rate", "48000"}), 0);
  ASSERT_EQ(server.script({"set-default", "second"}), 0);
  DirectCapture c;
  ASSERT_EQ(c.open(), S_OK);
  int64_t slowest = 0;
  ASSERT_EQ(c.drainUntilFailure(100, &slowest), S_OK);
  ASSERT_EQ(server.script({"remove-sink", "second"}), 0);
  EXPECT_EQ(c.drainUntilFailure(2000, &slowest), AUDCLNT_E_DEVICE_INVALIDATED);
  // It stays failed: the stream was not moved to the remaining sink.
  UINT32 next = 0;
  EXPECT_EQ(c.capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_LT(c.close(), 100);
}

TEST(PulseFaults, ServerStoppedFailsTheNextCall) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  DirectCapture c;
  ASSERT_EQ(c.open(), S_OK);
  int64_t slowest = 0;
  ASSERT_EQ(c.drainUntilFailure(100, &slowest), S_OK);
  server.stop();
  const HRESULT hr = c.drainUntilFailure(2000, &slowest);
  EXPECT_TRUE(hr == AUDCLNT_E_SERVICE_NOT_RUNNING || hr == AUDCLNT_E_DEVICE_INVALIDATED) << std::hex << hr;
  EXPECT_LT(c.close(), 100);
}

TEST(PulseFaults, HungServerNeverBlocksTheCaptureCalls) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  DirectCapture c;
  ASSERT_EQ(c.open(), S_OK);
  const pid_t pid = server.pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  int64_t slowest = 0;
  const HRESULT hr = c.drainUntilFailure(300, &slowest);
  const int64_t closing = c.close();
  kill(pid, SIGCONT);
  EXPECT_EQ(hr, S_OK);
  EXPECT_LT(slowest, 20);
  EXPECT_LT(closing, 100);
}

// A listening socket that never answers, as a hung server looks to a client.
class SilentListener {
 public:
  explicit SilentListener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The format query tells a server that did not answer from one that is not
// there: the first costs the backend's whole budget.
TEST(PulseNoServer, CreateDeviceFindsNoEndpointWithinTheBound) {
  const std::string silentPath = "/tmp/velora-silent-" + std::to_string(getpid());
  SilentListener silent(silentPath);
  ASSERT_TRUE(silent.ok());
  const struct {
    const char* name;
    std::string server;
    HRESULT query;
    int64_t queryAtLeastMs;
  } rows[] = {
      {"no socket", "unix:/nonexistent/velora/no-server", E_NOTFOUND, 0},
      {"socket that never answers", "unix:" + silentPath, E_TIMEOUT, 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    setenv("PULSE_SERVER", row.server.c_str(), 1);
    Clock::time_point begun = Clock::now();
    const std::string log = createDeviceLog();
    int64_t elapsed = msSince(begun);
    EXPECT_EQ(log, kCreateLine + "Get default device failed.");
    EXPECT_EQ(pDevice, nullptr);
    EXPECT_LT(elapsed, 700);
    releaseDevice();

    DeviceFormat format;
    const char* step = nullptr;
    begun = Clock::now();
    EXPECT_EQ(queryDefaultFormat(&format, &step), row.query) << std::hex << row.query;
    elapsed = msSince(begun);
    EXPECT_STREQ(step, "GetDefaultAudioEndpoint");
    EXPECT_GE(elapsed, row.queryAtLeastMs);
    EXPECT_LT(elapsed, 700);
  }
}

TEST(PulseNoServer, ServerWithoutSinksGivesNoEndpoint) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  ASSERT_EQ(server.script({"remove-sink", "velora_sink"}), 0);
  const Clock::time_point begun = Clock::now();
  EXPECT_EQ(createDeviceLog(), kCreateLine + "Get default device failed.");
  EXPECT_LT(msSince(begun), 700);
  EXPECT_EQ(pDevice, nullptr);
  releaseDevice();
  DeviceFormat format;
  const char* step = nullptr;
  EXPECT_EQ(queryDefaultFormat(&format, &step), E_NOTFOUND);
  // And the same server finds one again once a sink is back.
  ASSERT_EQ(server.script({"add-sink", "velora_sink"}), 0);
  EXPECT_EQ(createDeviceLog(), kCreateLine);
  EXPECT_NE(pDevice, nullptr);
  releaseDevice();
}

// Fragments as a record stream may deliver them: not multiples of the
// period, holes, and defensively even partial frames. Packets must come out
// whole-framed, at most one period, in order, silence flagged.
TEST(PulseFifo, CutsFragmentsIntoWholeFramePackets) {
  struct Append {
    bool hole;
    size_t bytes;
  };
  struct Packet {
    bool silent;
    uint32_t frames;
  };
  const struct {
    const char* name;
    std::vector<Append> appends;
    std::vector<Packet> packets;
    size_t leftoverBytes;  // a trailing partial frame that must wait
  } rows[] = {
      {"one period", {{false, 40}}, {{false, 10}}, 0},
      {"fragments merge up to a period", {{false, 12}, {false, 20}, {false, 16}}, {{false, 10}, {false, 2}}, 0},
      {"fragment of several periods", {{false, 100}}, {{false, 10}, {false, 10}, {false, 5}}, 0},
      {"hole between data", {{false, 8}, {true, 48}, {false, 4}},
       {{false, 2}, {true, 10}, {true, 2}, {false, 1}}, 0},
      {"partial frame waits for the rest", {{false, 6}}, {{false, 1}}, 2},
      {"partial frame completed by data", {{false, 6}, {false, 2}}, {{false, 2}}, 0},
      {"partial frame completed by a hole", {{false, 6}, {true, 10}}, {{false, 2}, {true, 2}}, 0},
      {"hole ending mid-frame", {{true, 10}, {false, 2}}, {{true, 2}, {false, 1}}, 0},
  };
  const uint32_t frameBytes = 4, period = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureFifo fifo(frameBytes, period);
    // Distinct byte values, so that reordering or loss shows.
    std::vector<uint8_t> sent;
    uint8_t next = 1;
    for (const Append& a : row.appends) {
      if (a.hole) {
        fifo.appendSilence(a.bytes);
        sent.insert(sent.end(), a.bytes, 0);
      } else {
        std::vector<uint8_t> bytes(a.bytes);
        for (uint8_t& b : bytes) b = next++;
        fifo.appendData(bytes.data(), bytes.size());
        sent.insert(sent.end(), bytes.begin(), bytes.end());
      }
    }
    std::vector<uint8_t> received;
    for (const Packet& expected : row.packets) {
      bool silent = !expected.silent;
      const uint32_t frames = fifo.nextFrames(&silent);
      ASSERT_EQ(frames, expected.frames);
      ASSERT_EQ(silent, expected.silent);
      if (silent)
        received.insert(received.end(), static_cast<size_t>(frames) * frameBytes, 0);
      else
        received.insert(received.end(), fifo.nextData(), fifo.nextData() + static_cast<size_t>(frames) * frameBytes);
      fifo.consume(frames);
    }
    bool silent = false;
    EXPECT_EQ(fifo.nextFrames(&silent), 0u);
    EXPECT_EQ(fifo.empty(), row.leftoverBytes == 0);
    sent.resize(sent.size() - row.leftoverBytes);
    EXPECT_EQ(received, sent);
  }
}

// News of the default endpoint through the enumerator: a client hears the
// default once the backend has reached the server, each change of it, and
// again once a server that went away is back; nothing after unregistering,
// which returns at once even while the server hangs.
class NewsClient final : public IMMNotificationClient {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    if (flow != eRender || role != eConsole) return S_OK;
    std::lock_guard<std::mutex> guard(mutex_);
    ids_.push_back(utf8Of(id));
    changed_.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

  // True once `id` is the latest default heard.
  bool hears(const std::string& id, int ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return !ids_.empty() && ids_.back() == id; });
  }
  size_t heard() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ids_.size();
  }

  std::atomic<ULONG> references{1};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ids_;
};

TEST(PulseDefaultNews, ReachesARegisteredClientUntilItUnregisters) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  CoInitialize(nullptr);
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&enumerator)),
            S_OK);
  NewsClient client;
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
  EXPECT_TRUE(client.hears("velora_sink", 2000));
  ASSERT_EQ(server.script({"add-sink", "other"}), 0);
  ASSERT_EQ(server.script({"set-default", "other"}), 0);
  EXPECT_TRUE(client.hears("other", 2000));
  ASSERT_EQ(server.script({"stop"}), 0);
  ASSERT_EQ(server.script({"start"}), 0);
  EXPECT_TRUE(client.hears("velora_sink", 3000));

  // While the server hangs the backend's thread waits in its loop; it is
  // woken, not waited out.
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
  EXPECT_LT(msSince(start), 100);
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_EQ(client.references.load(), 1u);
  const size_t heard = client.heard();
  ASSERT_EQ(server.script({"add-sink", "third"}), 0);
  ASSERT_EQ(server.script({"set-default", "third"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(client.heard(), heard);
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), E_NOTFOUND);
  enumerator->Release();
  CoUninitialize();
}

}  // namespace
