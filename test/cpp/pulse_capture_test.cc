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

#include <algorithm>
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
#include "platform/pulse/handout.h"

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
  bool start(unsigned rate, unsigned channels, unsigned alternateRate = 0, const char* format = "s16") {
    char tmpl[] = "/tmp/velora-pulse-test-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    setenv("VELORA_SOUND_DIR", dir_.c_str(), 1);
    if (script({"start", "--rate", std::to_string(rate), "--channels", std::to_string(channels), "--alternate-rate",
                std::to_string(alternateRate ? alternateRate : rate), "--format", format}) != 0)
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

// The capture these tests run, as the class's.
Capture gCapture{CaptureOptions::forClass()};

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
  gCapture.queue.clear();
  gCapture.bCapturing.store(1);
  std::atomic<bool> stopDraining{false};
  std::atomic<bool> firstPoll{false};
  std::thread drainer([&] {
    for (;;) {
      const bool last = stopDraining.load();
      const uint8_t* data;
      uint32_t bytes;
      while (gCapture.queue.peek(&data, &bytes)) {
        if (bytes == 0) {
          ++out.emptyPackets;
        } else {
          out.packetSizes.push_back(bytes);
          out.bytes.insert(out.bytes.end(), data, data + bytes);
        }
        gCapture.queue.pop();
        firstPoll.store(true);
      }
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  testing::internal::CaptureStdout();
  gCapture.runEvent.store(gCapture.hDataReady);
  HANDLE thread = beginCaptureThread(gCapture);
  const Clock::time_point begun = Clock::now();
  while (!firstPoll.load() && msSince(begun) < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (firstPoll.load()) during();
  gCapture.bCapturing.store(0);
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
  std::vector<std::string> args{"pacat",
                                "--playback",
                                "--raw",
                                "--format=s16le",
                                "--rate=" + std::to_string(rate),
                                "--channels=" + std::to_string(channels),
                                "--latency-msec=20",
                                file};
  // Without a map pacat takes PulseAudio's default for the count, as the sink did.
  if (channelMap) args.push_back(std::string("--channel-map=") + channelMap);
  return runProgram(args);
}

// Captures while 1.5 s of the pattern plays, and checks what arrived: the
// whole pattern, in order, in packets of whole frames, at the given format.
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
  EXPECT_EQ(gCapture.blockAlign.load(), frameBytes);

  for (size_t i = 0; i < c.packetSizes.size(); ++i) ASSERT_EQ(c.packetSizes[i] % frameBytes, 0u) << "packet " << i;
  const PatternCheck check = checkPattern(server, c.bytes, channels);
  ASSERT_EQ(check.error, "") << "after " << check.leadingSilence << " silent frames";
  EXPECT_EQ(check.patternFrames, static_cast<size_t>(rate * seconds));
}

std::string createDeviceLog() {
  testing::internal::CaptureStdout();
  createDevice(gCapture);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

void releaseDevice() {
  if (gCapture.pDevice) gCapture.pDevice->Release();
  gCapture.pDevice = nullptr;
  if (gCapture.hDataReady) CloseHandle(gCapture.hDataReady);
  gCapture.hDataReady = nullptr;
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
  ASSERT_NE(gCapture.pDevice, nullptr);
  expectPatternCaptured(server_, shape.rate, shape.channels, shape.channelMap);
}

TEST_P(PulseCapture, NothingPlayingCapturesZeros) {
  const ServerShape shape = GetParam();
  ASSERT_EQ(createDeviceLog(), kCreateLine);
  ASSERT_NE(gCapture.pDevice, nullptr);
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

// The mix format describes the sink. Loopback streams take it, or its
// 16-bit PCM twin, once; with AUTOCONVERTPCM any 16-bit or float format
// within PulseAudio's limits; nothing else.
TEST_P(PulseCapture, MixFormatAndInitialize) {
  const ServerShape shape = GetParam();
  ASSERT_EQ(createDeviceLog(), kCreateLine);
  ASSERT_NE(gCapture.pDevice, nullptr);

  IAudioClient* probe = nullptr;
  ASSERT_EQ(gCapture.pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&probe)), S_OK);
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
  auto withMask = [](WAVEFORMATEXTENSIBLE f, DWORD mask) {
    f.dwChannelMask = mask;
    return f;
  };
  auto floatFormat = [&](WORD tag, WORD channels, DWORD rate) {
    WAVEFORMATEXTENSIBLE f = pcm(tag, 32, channels, rate);
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    if (tag == WAVE_FORMAT_PCM) f.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    return f;
  };
  auto broken = [](WAVEFORMATEXTENSIBLE f, int what) {
    if (what == 0) f.Format.nBlockAlign++;
    if (what == 1) f.Format.nAvgBytesPerSec++;
    if (what == 2) f.Samples.wValidBitsPerSample = 12;
    if (what == 3) f.Format.cbSize = 0;
    return f;
  };
  const DWORD shared = AUDCLNT_STREAMFLAGS_LOOPBACK;
  const DWORD convert =
      AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  const auto S = AUDCLNT_SHAREMODE_SHARED;
  const HRESULT no = AUDCLNT_E_UNSUPPORTED_FORMAT;
  const WORD other = static_cast<WORD>(ch + 1);
  const Row rows[] = {
      {"float mix format", floatMix, S, shared, S_OK},
      {"plain float at the mix shape", floatFormat(WAVE_FORMAT_PCM, ch, rate), S, shared, S_OK},
      {"pcm", pcm(WAVE_FORMAT_PCM, 16, ch, rate), S, shared, S_OK},
      {"extensible pcm", pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, rate), S, shared, S_OK},
      {"extensible pcm without a mask", withMask(pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, rate), 0), S, shared, S_OK},
      {"pcm other rate", pcm(WAVE_FORMAT_PCM, 16, ch, rate == 48000 ? 44100 : 48000), S, shared, no},
      {"pcm other channels", pcm(WAVE_FORMAT_PCM, 16, other, rate), S, shared, no},
      {"pcm other mask", withMask(pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, rate), 0x80000000u), S, shared, no},
      {"pcm 24 bits", pcm(WAVE_FORMAT_PCM, 24, ch, rate), S, shared, no},
      {"pcm exclusive", pcm(WAVE_FORMAT_PCM, 16, ch, rate), AUDCLNT_SHAREMODE_EXCLUSIVE, shared, no},
      {"pcm without loopback", pcm(WAVE_FORMAT_PCM, 16, ch, rate), S, 0, AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"converted: pcm 22050 Hz mono", pcm(WAVE_FORMAT_PCM, 16, 1, 22050), S, convert, S_OK},
      {"converted: float 384 kHz 32 ch", floatFormat(WAVE_FORMAT_EXTENSIBLE, 32, 384000), S, convert, S_OK},
      {"converted: plain float 1 Hz", floatFormat(WAVE_FORMAT_PCM, ch, 1), S, convert, S_OK},
      {"converted: extensible pcm, quad mask", withMask(pcm(WAVE_FORMAT_EXTENSIBLE, 16, 4, 48000), 0x33), S, convert,
       S_OK},
      {"converted: a mask that does not fit the count", withMask(pcm(WAVE_FORMAT_EXTENSIBLE, 16, 3, 8000), 0x3), S,
       convert, S_OK},
      {"converted: 384001 Hz", pcm(WAVE_FORMAT_PCM, 16, ch, 384001), S, convert, no},
      {"converted: 33 channels", pcm(WAVE_FORMAT_PCM, 16, 33, 48000), S, convert, no},
      {"converted: 24 bits", pcm(WAVE_FORMAT_PCM, 24, ch, 48000), S, convert, no},
      {"converted: 8 bits", pcm(WAVE_FORMAT_PCM, 8, ch, 48000), S, convert, no},
      {"converted: 64-bit float",
       [&] {
         WAVEFORMATEXTENSIBLE f = floatFormat(WAVE_FORMAT_EXTENSIBLE, ch, 48000);
         f.Format.wBitsPerSample = f.Samples.wValidBitsPerSample = 64;
         f.Format.nBlockAlign = static_cast<WORD>(ch * 8);
         f.Format.nAvgBytesPerSec = 48000u * f.Format.nBlockAlign;
         return f;
       }(),
       S, convert, no},
      {"converted: wrong block align", broken(pcm(WAVE_FORMAT_PCM, 16, ch, 22050), 0), S, convert, no},
      {"converted: wrong byte rate", broken(pcm(WAVE_FORMAT_PCM, 16, ch, 22050), 1), S, convert, no},
      {"converted: 12 valid bits", broken(pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, 22050), 2), S, convert, no},
      {"converted: short extensible", broken(pcm(WAVE_FORMAT_EXTENSIBLE, 16, ch, 22050), 3), S, convert, no},
      {"only the sample-rate flag", pcm(WAVE_FORMAT_PCM, 16, 1, 22050), S,
       AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY, no},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IAudioClient* client = nullptr;
    ASSERT_EQ(gCapture.pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
              S_OK);
    EXPECT_EQ(client->Initialize(row.mode, row.flags, 0, 0, &row.format.Format, nullptr), row.expected);
    if (row.expected == S_OK) {
      EXPECT_EQ(client->Initialize(row.mode, row.flags, 0, 0, &row.format.Format, nullptr),
                AUDCLNT_E_ALREADY_INITIALIZED);
      // 20 ms of the stream's own rate, so that the engine polls every 10 ms.
      const DWORD streamRate = row.format.Format.nSamplesPerSec;
      EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
      EXPECT_EQ(frames, (streamRate + 49) / 50);
      EXPECT_EQ(pollIntervalOf(bufferDurationOf(frames, streamRate)), 10u);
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
    bool switchByPlaying;                          // a 48 kHz player moves the sink from 44.1 to 48 kHz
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
    ASSERT_NE(gCapture.pDevice, nullptr);
    IAudioClient* probe = nullptr;
    ASSERT_EQ(gCapture.pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&probe)),
              S_OK);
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

  // The default endpoint, or the one of that id; the mix format as `shape`
  // leaves it (by default the engine's 16-bit request).
  HRESULT open(const std::function<void(WAVEFORMATEX*)>& shape = {}, DWORD flags = AUDCLNT_STREAMFLAGS_LOOPBACK,
               const char* id = nullptr) {
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) return hr;
    if (id) {
      const std::u16string wide = utf16Of(id);
      hr = enumerator->GetDevice(reinterpret_cast<LPCWSTR>(wide.c_str()), &device);
    } else {
      hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    }
    enumerator->Release();
    if (FAILED(hr)) return hr;
    hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
    if (FAILED(hr)) return hr;
    WAVEFORMATEX* format = nullptr;
    hr = client->GetMixFormat(&format);
    if (FAILED(hr)) return hr;
    if (shape) shape(format);
    else requestSixteenBit(format);
    frameBytes = format->nBlockAlign;
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kRequestedBufferDuration, 0, format, nullptr);
    CoTaskMemFree(format);
    if (FAILED(hr)) return hr;
    hr = client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture));
    if (FAILED(hr)) return hr;
    return client->Start();
  }

  struct Got {
    UINT32 frames;
    DWORD flags;
    UINT64 position;
    Clock::time_point at;
  };
  // Polls as the engine does, for `ms` or until a call fails: that call's
  // result, or S_OK. Where given, every packet's facts go to `got`, its
  // bytes to `bytes`, and the slowest call's time to `slowestCallMs`.
  HRESULT collect(int64_t ms, std::vector<Got>* got, std::vector<uint8_t>* bytes, int64_t* slowestCallMs = nullptr) {
    if (slowestCallMs) *slowestCallMs = 0;
    auto timed = [slowestCallMs](auto call) {
      const Clock::time_point begun = Clock::now();
      const HRESULT hr = call();
      if (slowestCallMs) *slowestCallMs = std::max(*slowestCallMs, msSince(begun));
      return hr;
    };
    const Clock::time_point begun = Clock::now();
    while (msSince(begun) < ms) {
      UINT32 next = 0;
      HRESULT hr = timed([&] { return capture->GetNextPacketSize(&next); });
      if (FAILED(hr)) return hr;
      while (next) {
        BYTE* data;
        UINT32 frames;
        DWORD flags;
        UINT64 position = 0;
        hr = timed([&] { return capture->GetBuffer(&data, &frames, &flags, &position, nullptr); });
        if (FAILED(hr)) return hr;
        if (got) got->push_back(Got{frames, flags, position, Clock::now()});
        if (bytes) {
          const size_t n = static_cast<size_t>(frames) * frameBytes;
          if (flags & AUDCLNT_BUFFERFLAGS_SILENT) bytes->insert(bytes->end(), n, 0);
          else bytes->insert(bytes->end(), data, data + n);
        }
        capture->ReleaseBuffer(frames);
        hr = capture->GetNextPacketSize(&next);
        if (FAILED(hr)) return hr;
      }
      // The platform's sleep, as the engine's: the backend may serve the
      // stream meanwhile.
      Sleep(10);
    }
    return S_OK;
  }

  // Drains until a call fails; that call's result, or S_OK at the deadline.
  HRESULT drainUntilFailure(int64_t withinMs, int64_t* slowestCallMs) {
    return collect(withinMs, nullptr, nullptr, slowestCallMs);
  }

  WORD frameBytes = 0;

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

// Floats as the server converts 16-bit samples (v / 32768), back to 16
// bits; false when one is not such a value, which would mean a conversion
// on the way that the pattern did not come through exactly.
bool floatsAsSixteenBit(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* out) {
  out->clear();
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float f;
    std::memcpy(&f, bytes.data() + i, 4);
    const float scaled = f * 32768.0f;
    if (scaled != static_cast<float>(static_cast<int32_t>(scaled)) || scaled < -32768.0f || scaled > 32767.0f)
      return false;
    const int16_t v = static_cast<int16_t>(scaled);
    out->push_back(static_cast<uint8_t>(v & 0xFF));
    out->push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  return true;
}

// Frames per second by the device positions, from 300 ms in, and whether
// each packet's position follows the one before.
double positionRate(const std::vector<DirectCapture::Got>& got, bool* contiguous) {
  *contiguous = true;
  for (size_t i = 1; i < got.size(); ++i)
    if (got[i].position != got[i - 1].position + got[i - 1].frames) *contiguous = false;
  size_t first = 0;
  while (first < got.size() && got[first].at - got.front().at < std::chrono::milliseconds(300)) ++first;
  if (got.size() < first + 2) return 0;
  const DirectCapture::Got& a = got[first];
  const DirectCapture::Got& b = got.back();
  const double seconds = std::chrono::duration<double>(b.at - a.at).count();
  return static_cast<double>(b.position - a.position) / seconds;
}

// Each format a stream may ask for, on sinks of both sample formats: the
// mix format and the 16-bit twin carry the pattern exactly, converted
// streams deliver the rate they asked for.
TEST(PulseFormats, StreamsDeliverTheFormatAskedFor) {
  auto toFloat = [](WAVEFORMATEX*) {};  // the mix format as it is
  auto converted = [](WORD tag, WORD bits, WORD channels, DWORD rate, DWORD mask) {
    return [=](WAVEFORMATEX* f) {
      auto* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(f);
      f->wFormatTag = tag;
      f->nChannels = channels;
      f->nSamplesPerSec = rate;
      f->wBitsPerSample = bits;
      f->nBlockAlign = static_cast<WORD>(channels * bits / 8);
      f->nAvgBytesPerSec = rate * f->nBlockAlign;
      f->cbSize = tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
      x->Samples.wValidBitsPerSample = bits;
      x->dwChannelMask = mask;
      x->SubFormat = bits == 32 ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
      if (tag == WAVE_FORMAT_PCM && bits == 32) f->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    };
  };
  const DWORD convert =
      AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  const struct {
    const char* name;
    const char* sinkFormat;
    std::function<void(WAVEFORMATEX*)> shape;  // null: the engine's 16-bit request
    DWORD flags;
    bool floats;
    unsigned rate;  // 0: the pattern must arrive exactly; else the rate to arrive at
  } rows[] = {
      {"the float mix format of an s16 sink", "s16", toFloat, AUDCLNT_STREAMFLAGS_LOOPBACK, true, 0},
      {"the float mix format of a float sink", "float32", toFloat, AUDCLNT_STREAMFLAGS_LOOPBACK, true, 0},
      {"the 16-bit twin of a float sink", "float32", nullptr, AUDCLNT_STREAMFLAGS_LOOPBACK, false, 0},
      {"16-bit mono at 22050 Hz", "s16", converted(WAVE_FORMAT_PCM, 16, 1, 22050, 0), convert, false, 22050},
      {"float quad at 96 kHz, by its mask", "float32", converted(WAVE_FORMAT_EXTENSIBLE, 32, 4, 96000, 0x33), convert,
       true, 96000},
      {"16-bit 3 ch at 8 kHz, PulseAudio's map", "s16", converted(WAVE_FORMAT_EXTENSIBLE, 16, 3, 8000, 0), convert,
       false, 8000},
      {"float 8 ch at 192 kHz", "s16", converted(WAVE_FORMAT_PCM, 32, 8, 192000, 0), convert, true, 192000},
  };
  const unsigned sinkRate = 48000, sinkChannels = 2;
  const double seconds = 1.0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SoundServer server;
    ASSERT_TRUE(server.start(sinkRate, sinkChannels, 0, row.sinkFormat));
    DirectCapture c;
    ASSERT_EQ(c.open(row.shape, row.flags), S_OK);
    std::vector<DirectCapture::Got> got;
    std::vector<uint8_t> bytes;
    if (row.rate) {
      // The monitor keeps delivering silence while nothing plays.
      ASSERT_EQ(c.collect(1300, &got, &bytes), S_OK);
      bool contiguous = false;
      const double rate = positionRate(got, &contiguous);
      EXPECT_TRUE(contiguous);
      EXPECT_NEAR(rate, row.rate, row.rate * 0.03);
      EXPECT_EQ(bytes.size() % c.frameBytes, 0u);
      continue;
    }
    const std::string played = writePlayed(server, sinkRate, sinkChannels, seconds);
    ASSERT_NE(played, "");
    int playerStatus = -1;
    std::thread player([&] { playerStatus = playFile(played, sinkRate, sinkChannels, "front-left,front-right"); });
    const HRESULT hr = c.collect(static_cast<int64_t>(seconds * 1000) + 700, &got, &bytes);
    player.join();
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(playerStatus, 0);
    std::vector<uint8_t> sixteen;
    if (row.floats) {
      ASSERT_TRUE(floatsAsSixteenBit(bytes, &sixteen)) << "a float that is no 16-bit value";
    }
    const PatternCheck check = checkPattern(server, row.floats ? sixteen : bytes, sinkChannels);
    ASSERT_EQ(check.error, "");
    EXPECT_EQ(check.patternFrames, static_cast<size_t>(sinkRate * seconds));
  }
}

// Every sink is an endpoint with its own facts; one found by its id and
// then removed fails to activate, and a stream on it fails and stays
// failed rather than moving to the sink that is left.
TEST(PulseEndpoints, ListedFoundByIdAndInvalidatedWhenRemoved) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  ASSERT_EQ(server.script({"add-sink", "other", "--rate", "96000", "--channels", "6", "--format", "float32"}), 0);
  CoInitialize(nullptr);
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&enumerator)),
            S_OK);
  struct Facts {
    DWORD rate;
    WORD channels;
    DWORD mask;
    bool operator==(const Facts& o) const { return rate == o.rate && channels == o.channels && mask == o.mask; }
  };
  auto factsOf = [](IMMDevice* device, std::string* id, std::string* name, Facts* facts) {
    LPWSTR wide = nullptr;
    ASSERT_EQ(device->GetId(&wide), S_OK);
    *id = utf8Of(wide);
    CoTaskMemFree(wide);
    IPropertyStore* store = nullptr;
    ASSERT_EQ(device->OpenPropertyStore(STGM_READ, &store), S_OK);
    PROPVARIANT value;
    ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &value), S_OK);
    ASSERT_EQ(value.vt, VT_LPWSTR);
    *name = utf8Of(value.pwszVal);
    PropVariantClear(&value);
    store->Release();
    DWORD state = 0;
    ASSERT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, static_cast<DWORD>(DEVICE_STATE_ACTIVE));
    IAudioClient* client = nullptr;
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)), S_OK);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
    *facts = Facts{mix->nSamplesPerSec, mix->nChannels, reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix)->dwChannelMask};
    CoTaskMemFree(mix);
    client->Release();
  };

  IMMDeviceCollection* all = nullptr;
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &all), S_OK);
  UINT count = 0;
  ASSERT_EQ(all->GetCount(&count), S_OK);
  ASSERT_EQ(count, 2u);
  std::vector<std::pair<std::string, Facts>> listed;
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* device = nullptr;
    ASSERT_EQ(all->Item(i, &device), S_OK);
    std::string id, name;
    Facts facts{};
    factsOf(device, &id, &name, &facts);
    EXPECT_NE(name, "") << id;
    listed.push_back({id, facts});
    device->Release();
  }
  all->Release();
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(listed[0].first, "other");
  EXPECT_TRUE((listed[0].second == Facts{96000, 6, 0x3F}));
  ASSERT_EQ(listed[1].first, "velora_sink");
  EXPECT_TRUE((listed[1].second == Facts{48000, 2, SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT}));

  auto lookup = [&](const char* id, IMMDevice** device) {
    const std::u16string wide = utf16Of(id);
    return enumerator->GetDevice(reinterpret_cast<LPCWSTR>(wide.c_str()), device);
  };
  IMMDevice* device = nullptr;
  EXPECT_EQ(lookup("no-such-sink", &device), E_NOTFOUND);
  EXPECT_EQ(device, nullptr);
  ASSERT_EQ(lookup("other", &device), S_OK);
  std::string id, name;
  Facts facts{};
  factsOf(device, &id, &name, &facts);
  EXPECT_EQ(id, "other");
  EXPECT_TRUE((facts == Facts{96000, 6, 0x3F}));
  ASSERT_EQ(server.script({"remove-sink", "other"}), 0);
  IAudioClient* client = nullptr;
  EXPECT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
            AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client, nullptr);
  device->Release();

  // A running stream on a sink that is not the default.
  ASSERT_EQ(server.script({"add-sink", "third", "--rate", "44100"}), 0);
  DirectCapture c;
  ASSERT_EQ(c.open({}, AUDCLNT_STREAMFLAGS_LOOPBACK, "third"), S_OK);
  std::vector<DirectCapture::Got> got;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(c.collect(200, &got, &bytes), S_OK);
  EXPECT_FALSE(got.empty());
  ASSERT_EQ(server.script({"remove-sink", "third"}), 0);
  EXPECT_EQ(c.collect(2000, &got, &bytes), AUDCLNT_E_DEVICE_INVALIDATED);
  UINT32 next = 0;
  EXPECT_EQ(c.capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  c.close();
  enumerator->Release();
  CoUninitialize();
}

// A capture thread away for longer than the server's queue holds: the
// server drops the newest audio and says nothing. The first packet after
// the loss must be flagged, and the device position must count the frames
// lost, as the pattern's missing frames show.
TEST(PulseLoss, AnOverrunIsFlaggedAndCountedIntoThePosition) {
  // 12.3 MB/s: PulseAudio's 4 MiB record queue holds 341 ms of it.
  const unsigned rate = 384000, channels = 16;
  const double seconds = 3.0;
  SoundServer server;
  ASSERT_TRUE(server.start(rate, channels));
  DirectCapture c;
  ASSERT_EQ(c.open(), S_OK);
  const std::string played = writePlayed(server, rate, channels, seconds);
  ASSERT_NE(played, "");
  int playerStatus = -1;
  std::thread player([&] { playerStatus = playFile(played, rate, channels, nullptr); });
  std::vector<DirectCapture::Got> got;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(c.collect(900, &got, &bytes), S_OK);
  // Away: no poll, and no sleep of the platform's to serve the stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(c.collect(static_cast<int64_t>(seconds * 1000) - 900 - 1200 + 800, &got, &bytes), S_OK);
  player.join();
  ASSERT_EQ(playerStatus, 0);

  size_t flagged = 0;
  UINT64 jumped = 0;
  for (size_t i = 1; i < got.size(); ++i) {
    const UINT64 expected = got[i - 1].position + got[i - 1].frames;
    ASSERT_GE(got[i].position, expected) << "packet " << i;
    if (got[i].flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) {
      ++flagged;
      jumped += got[i].position - expected;
    } else {
      ASSERT_EQ(got[i].position, expected) << "packet " << i << " moved on without the flag";
    }
  }
  EXPECT_GE(flagged, 1u);
  // The pattern's frames that arrived, whole.
  const size_t frameBytes = channels * 2;
  size_t found = 0;
  for (size_t f = 0; f + 1 <= bytes.size() / frameBytes; ++f) {
    int16_t v0, v1;
    std::memcpy(&v0, bytes.data() + f * frameBytes, 2);
    std::memcpy(&v1, bytes.data() + f * frameBytes + 2, 2);
    if (v0 > 0 && v1 == -v0 + 1) ++found;
  }
  const double missing = rate * seconds - static_cast<double>(found);
  EXPECT_GT(missing, rate * 0.3) << "the stall lost too little to test anything";
  // The clock's count, within 40 ms of the frames really lost.
  EXPECT_NEAR(static_cast<double>(jumped), missing, rate * 0.04);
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
    EXPECT_EQ(gCapture.pDevice, nullptr);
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
  EXPECT_EQ(gCapture.pDevice, nullptr);
  releaseDevice();
  DeviceFormat format;
  const char* step = nullptr;
  EXPECT_EQ(queryDefaultFormat(&format, &step), E_NOTFOUND);
  // And the same server finds one again once a sink is back.
  ASSERT_EQ(server.script({"add-sink", "velora_sink"}), 0);
  EXPECT_EQ(createDeviceLog(), kCreateLine);
  EXPECT_NE(gCapture.pDevice, nullptr);
  releaseDevice();
}

// Fragments as a record stream's peek gives them: a packet is a fragment's
// own bytes, in place; a frame split across fragments (holes included) is
// joined into a packet of one frame; holes come out silent, in pieces of at
// most the zeros' size; nothing is lost, repeated or reordered.
struct ScriptedSource {
  struct Fragment {
    bool hole;
    size_t bytes;
  };
  std::vector<Fragment> fragments;
  std::vector<std::vector<uint8_t>> bytes;  // per fragment, distinct values
  size_t at = 0;
  size_t drops = 0;
  bool fail = false;

  bool peek(const uint8_t** data, size_t* n) {
    if (fail) return false;
    if (at == fragments.size()) {
      *data = nullptr;
      *n = 0;
      return true;
    }
    *data = fragments[at].hole ? nullptr : bytes[at].data();
    *n = fragments[at].bytes;
    return true;
  }
  void drop() {
    ++at;
    ++drops;
  }
};

TEST(PulseHandout, HandsOutFragmentsInPlaceInWholeFrames) {
  struct Expected {
    bool hole;
    uint32_t frames;
    bool inPlace;  // the fragment's own bytes, not a copy
  };
  const struct {
    const char* name;
    std::vector<ScriptedSource::Fragment> fragments;
    std::vector<Expected> packets;
    size_t leftoverBytes;  // a trailing part of a frame that must wait
  } rows[] = {
      {"one fragment is one packet, whatever its size", {{false, 4000}}, {{false, 1000, true}}, 0},
      {"fragments stay apart, not cut at any period",
       {{false, 12}, {false, 20}, {false, 1764}},
       {{false, 3, true}, {false, 5, true}, {false, 441, true}},
       0},
      {"a hole between data is silent",
       {{false, 8}, {true, 48}, {false, 4}},
       {{false, 2, true}, {true, 10, false}, {true, 2, false}, {false, 1, true}},
       0},
      {"a long hole comes in pieces of the zeros' size",
       {{true, 100}},
       {{true, 10, false}, {true, 10, false}, {true, 5, false}},
       0},
      {"a frame split across fragments is joined",
       {{false, 6}, {false, 6}},
       {{false, 1, true}, {false, 1, false}, {false, 1, true}},
       0},
      {"a frame split across three fragments",
       {{false, 1}, {false, 2}, {false, 5}},
       {{false, 1, false}, {false, 1, true}},
       0},
      {"a part of a frame waits for the rest", {{false, 6}}, {{false, 1, true}}, 2},
      {"a frame completed by a hole carries the data",
       {{false, 6}, {true, 10}},
       {{false, 1, true}, {false, 1, false}, {true, 2, false}},
       0},
      {"a frame of hole alone is silent", {{true, 2}, {true, 2}, {false, 4}}, {{true, 1, false}, {false, 1, true}}, 0},
  };
  const uint32_t frameBytes = 4;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSource source;
    source.fragments = row.fragments;
    std::vector<uint8_t> sent;
    uint8_t next = 1;
    for (const auto& f : row.fragments) {
      std::vector<uint8_t> bytes(f.hole ? 0 : f.bytes);
      for (uint8_t& b : bytes) b = next++;
      if (f.hole) sent.insert(sent.end(), f.bytes, 0);
      else sent.insert(sent.end(), bytes.begin(), bytes.end());
      source.bytes.push_back(bytes);
    }
    Handout<ScriptedSource> handout(&source, frameBytes, 40);
    std::vector<uint8_t> received;
    for (const Expected& expected : row.packets) {
      Packet p;
      ASSERT_EQ(handout.next(&p), 1);
      // Asking again gives the same packet.
      Packet again;
      ASSERT_EQ(handout.next(&again), 1);
      ASSERT_EQ(again.data, p.data);
      ASSERT_EQ(p.frames, expected.frames);
      ASSERT_EQ(p.hole, expected.hole);
      bool inPlace = false;
      for (const auto& b : source.bytes)
        inPlace = inPlace || (!b.empty() && p.data >= b.data() && p.data < b.data() + b.size());
      EXPECT_EQ(inPlace, expected.inPlace);
      received.insert(received.end(), p.data, p.data + static_cast<size_t>(p.frames) * frameBytes);
      handout.release();
    }
    Packet p;
    EXPECT_EQ(handout.next(&p), 0);
    EXPECT_EQ(handout.holding(), row.leftoverBytes != 0);
    sent.resize(sent.size() - row.leftoverBytes);
    EXPECT_EQ(received, sent);
  }
}

TEST(PulseHandout, AFailedPeekFailsAndEmptyGivesNothing) {
  ScriptedSource source;
  Handout<ScriptedSource> handout(&source, 4, 64);
  Packet p;
  EXPECT_EQ(handout.next(&p), 0);
  source.fail = true;
  EXPECT_EQ(handout.next(&p), -1);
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
