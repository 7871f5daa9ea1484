/*
 * Gives the tests a private sound server, programs that play to it and record from it, and ways to
 * run a capture against it. SoundServer makes a temporary directory, starts the server through a
 * script and points this process and its later children at it through environment variables, so it
 * must be started before a player, recorder or capture. A pattern written by writePlayed is played
 * by Player, captured by runCapture (through the engine) or DirectCapture (through the audio
 * interfaces), and then checked or counted. Recorder hears the same sink independently, so that
 * whereThePatternBroke can tell a fault of the playing from one of the capture.
 */
#include "pulse_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Handed to each spawned program, so that what setenv changed here (VELORA_SOUND_DIR,
// PULSE_SERVER) reaches it.
extern char** environ;

// libpulse is not instrumented: its own lock-free publication of lazily
// made mutexes looks like a race to ThreadSanitizer. Only reports with a
// libpulse frame are waived; races in our code still show.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon\n"
         "race:libpulse.so\n";
}

namespace pulse_test {

// Whole milliseconds, cut and not rounded: 99.9 ms gives 99.
int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

namespace {

// The pointers borrow the strings of `args`, which must outlive the result and stay unchanged. The
// closing null ends the list for posix_spawnp.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Starts argv with `stdinFd` (where not -1) as its standard input and
// `stdoutFile` (where not empty) as its standard output; its pid, or -1.
pid_t spawnProgram(const std::vector<std::string>& args, int stdinFd, const std::string& stdoutFile) {
  std::vector<char*> argv = argvOf(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy that dup2 makes does not inherit close-on-exec, so a descriptor opened with O_CLOEXEC
  // still arrives as the child's input.
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  if (!stdoutFile.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error instead of setting errno, and `pid` means something only where
  // it returned 0.
  return spawned == 0 ? pid : -1;
}

// Reaps the child and gives its exit code; -1 if a signal ended it or it could not be waited for.
// A wait interrupted by a signal is taken up again.
int waitFor(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Runs a program to its end and returns its exit code, or -1. With `out`, its standard output is
// appended there through a pipe; without, the child shares this process's output.
int runProgram(const std::vector<std::string>& args, std::string* out) {
  std::vector<char*> argv = argvOf(args);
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
    // The parent's write end has to go before the reading: while it is open, read() never reports
    // the end of the output and the loop would hang.
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    // Read to the end before waiting for the child: one that prints more than the pipe holds
    // blocks until it is read, and would never exit.
    while (spawned == 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
      if (n > 0) out->append(buffer, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    close(pipeFds[0]);
  }
  if (spawned != 0) return -1;
  return waitFor(pid);
}

// The directory is kept in dir_ before the script runs, as script() passes it on and the
// destructor removes it even when the start fails. PULSE_SERVER is set only once the script has
// succeeded.
bool SoundServer::start(unsigned rate, unsigned channels, unsigned alternateRate, const char* format) {
  char tmpl[] = "/tmp/velora-pulse-test-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  dir_ = tmpl;
  setenv("VELORA_SOUND_DIR", dir_.c_str(), 1);
  std::vector<std::string> args{"start",    "--rate", std::to_string(rate), "--channels", std::to_string(channels),
                                "--format", format};
  // 0 stands for no alternate rate, and the option is then left out.
  if (alternateRate) args.insert(args.end(), {"--alternate-rate", std::to_string(alternateRate)});
  if (script(args) != 0) return false;
  setenv("PULSE_SERVER", ("unix:" + dir_ + "/runtime/pulse/native").c_str(), 1);
  running_ = true;
  return true;
}

int SoundServer::script(std::vector<std::string> args) {
  args.insert(args.begin(), {"bash", VELORA_SOURCE_DIR "/scripts/sound-server.sh"});
  // Set again for each call, since another SoundServer of this process may have pointed the
  // variable at its own directory.
  setenv("VELORA_SOUND_DIR", dir_.c_str(), 1);
  return runProgram(args);
}

// Read from the file at each call, not remembered; -1 if the file is missing or empty.
pid_t SoundServer::pid() const {
  std::ifstream in(dir_ + "/server.pid");
  pid_t p = -1;
  in >> p;
  return p;
}

void SoundServer::stop() {
  if (running_) script({"stop"});
  running_ = false;
}

// 0 if the script fails or prints no number. strtoul stops at the first character that is no
// digit, so a line end after the rate does no harm.
unsigned SoundServer::sinkRate(const std::string& sink) const {
  std::vector<std::string> args{"bash", VELORA_SOURCE_DIR "/scripts/sound-server.sh", "sink-rate"};
  if (!sink.empty()) args.push_back(sink);
  setenv("VELORA_SOUND_DIR", dir_.c_str(), 1);
  std::string rate;
  if (runProgram(args, &rate) != 0) return 0;
  return static_cast<unsigned>(std::strtoul(rate.c_str(), nullptr, 10));
}

// The server is stopped before its directory goes, as its socket and pid file lie in there. An
// empty dir_ means none was ever made.
SoundServer::~SoundServer() {
  stop();
  if (!dir_.empty()) runProgram({"rm", "-rf", dir_});
}

namespace {

// The test pattern has one definition, test/fixtures/pattern.js, which
// writes and checks it for the suites in other languages too.
std::vector<std::string> patternCommand(std::vector<std::string> args) {
  args.insert(args.begin(), {VELORA_NODE, VELORA_SOURCE_DIR "/test/fixtures/pattern.js"});
  return args;
}

// The raw text of `key`'s value in a flat JSON object, or "".
std::string jsonValue(const std::string& json, const std::string& key) {
  // The colon must follow the key directly. From {"patternFrames":480,"error":"x"} the key
  // patternFrames gives 480, and error gives "x" with its quotes still on.
  const std::string quoted = "\"" + key + "\":";
  const size_t at = json.find(quoted);
  if (at == std::string::npos) return "";
  size_t end = at + quoted.size();
  if (end < json.size() && json[end] == '"') {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    for (++end; end < json.size() && json[end] != '"'; ++end)
      if (json[end] == '\\') ++end;
    ++end;
  } else {
    end = json.find_first_of(",}", end);
  }
  // A value cut short leaves `end` beyond the text, by the last ++end for a string or as npos for
  // the others, and counts as not found.
  return end > json.size() ? "" : json.substr(at + quoted.size(), end - at - quoted.size());
}

// With `first`, the pattern must begin at its first frame.
PatternCheck checkPatternIn(const std::string& file, unsigned channels, bool first) {
  PatternCheck r;
  std::string json;
  std::vector<std::string> args{"check", file, std::to_string(channels)};
  if (first) args.push_back("0");
  const int status = runProgram(patternCommand(args), &json);
  const std::string leading = jsonValue(json, "leadingSilence");
  const std::string frames = jsonValue(json, "patternFrames");
  const std::string error = jsonValue(json, "error");
  // A check that crashed or printed something else must not pass for a whole pattern, so a missing
  // field is an error in itself.
  if (status != 0 || leading.empty() || frames.empty() || error.empty()) {
    r.error = "pattern.js check exited with " + std::to_string(status) + ", printing: " + json;
    return r;
  }
  r.leadingSilence = std::stoul(leading);
  r.patternFrames = std::stoul(frames);
  // A bare null means no error. A message still has its quotes here, which the loop leaves out by
  // running from the second character to the last but one.
  if (error != "null") {
    // Its messages hold no escapes but quotes and backslashes.
    for (size_t i = 1; i + 1 < error.size(); ++i) r.error += error[i] == '\\' ? error[++i] : error[i];
  }
  return r;
}

}  // namespace

PatternCheck checkPattern(const SoundServer& server, const std::vector<uint8_t>& bytes, unsigned channels,
                          bool fromFirst) {
  const std::string file = server.dir() + "/captured.raw";
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test of the stream, so that a failure to write out the last buffered bytes
  // is seen too.
  out.close();
  if (!out) {
    PatternCheck r;
    r.error = "could not write " + file;
    return r;
  }
  return checkPatternIn(file, channels, fromFirst);
}

// Returns the path of 16-bit interleaved audio, or "" on failure. 3 s at 384000 Hz are 1152000
// frames, which with 16 channels make 36864000 bytes. The name is the same for each call on a
// server, so a later call replaces a file not yet played.
std::string writePlayed(const SoundServer& server, unsigned rate, unsigned channels, double seconds, bool silent) {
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

// True means only that pacat was spawned; options it refuses or a server it can't reach show in
// the status wait() returns.
bool Player::start(const std::string& file, unsigned rate, unsigned channels, const char* channelMap,
                   const std::string& sink) {
  std::vector<std::string> args{"pacat",
                                "--playback",
                                "--raw",
                                "--format=s16le",
                                "--rate=" + std::to_string(rate),
                                "--channels=" + std::to_string(channels),
                                "--latency-msec=100"};
  if (channelMap) args.push_back(std::string("--channel-map=") + channelMap);
  if (!sink.empty()) args.push_back("--device=" + sink);
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The name goes while the descriptor stays open: the data lives until the last holder closes it,
  // and the disk space is freed without further care. A file can therefore be played only once.
  unlink(file.c_str());
  pid_ = spawnProgram(args, fd, "");
  close(fd);
  return pid_ > 0;
}

int Player::wait() {
  if (pid_ <= 0) return -1;
  const int status = waitFor(pid_);
  // Forgetting the pid keeps a second wait() or the destructor from touching a process that has
  // been reaped, whose number may be in use again.
  pid_ = -1;
  return status;
}

// A test that leaves early may still have a player running: it is killed, then reaped so that no
// zombie stays. After a wait() both steps do nothing.
Player::~Player() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  wait();
}

int playFile(const std::string& file, unsigned rate, unsigned channels, const char* channelMap) {
  Player player;
  if (!player.start(file, rate, channels, channelMap)) return -1;
  return player.wait();
}

bool Recorder::start(const SoundServer& server, unsigned rate, unsigned channels, const char* channelMap,
                     const std::string& sink) {
  file_ = server.dir() + "/beside.raw";
  std::vector<std::string> args{"parec",
                                "--raw",
                                "--format=s16le",
                                "--rate=" + std::to_string(rate),
                                "--channels=" + std::to_string(channels),
                                "--latency-msec=20",
                                "--device=" + (sink.empty() ? std::string("@DEFAULT_MONITOR@") : sink + ".monitor")};
  if (channelMap) args.push_back(std::string("--channel-map=") + channelMap);
  pid_ = spawnProgram(args, -1, file_);
  return pid_ > 0;
}

std::vector<uint8_t> Recorder::stop() {
  if (pid_ <= 0) return {};
  // On SIGINT parec writes out what it holds before it exits.
  kill(pid_, SIGINT);
  // The file is complete only when parec has exited, so the wait comes before the reading.
  waitFor(pid_);
  pid_ = -1;
  std::ifstream in(file_, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Recorder::~Recorder() { stop(); }

// Puts the capture's break beside what parec heard. A break in parec's recording too is laid to
// the playing, whatever the capture reported; if parec heard all, `reportedLost` decides the
// wording. Below 0 it means a capture that has no way to report losses, as opposed to 0, none
// reported.
std::string whereThePatternBroke(const PatternCheck& captured, int64_t reportedLost, int64_t jumps,
                                 const PatternCheck& beside) {
  std::ostringstream s;
  s << "the capture: " << captured.error << " (after " << captured.leadingSilence << " silent frames and "
    << captured.patternFrames << " of the pattern); ";
  if (reportedLost < 0) s << "this capture reports no losses; ";
  else if (reportedLost == 0) s << "it reported no loss; ";
  else s << "it reported " << reportedLost << " frames lost in " << jumps << " jump(s) of its positions; ";
  s << "parec on the same sink ";
  if (!beside.error.empty())
    s << "heard it broken too (" << beside.error << ", after " << beside.patternFrames
      << " frames): the sink played it so, the player ran dry";
  else if (reportedLost > 0) s << "heard the pattern whole: the capture lost what the sink played, and said so";
  else if (reportedLost == 0) s << "heard the pattern whole: the capture lost what the sink played without a word";
  else s << "heard the pattern whole: the capture lost what the sink played";
  return s.str();
}

ClassCapture gCapture;

// Starts the capture, calls `during` once a first packet has come, then stops it and returns what
// it delivered and printed. A second thread empties the queue throughout. If no packet comes
// within 3 s, `during` is never called, and the caller's variables keep the values they had.
Captured runCapture(CaptureRun& capture, const std::function<void()>& during) {
  Captured out;
  capture.queue.clear();
  capture.capturing.store(1);
  std::atomic<bool> stopDraining{false};
  std::atomic<bool> firstPoll{false};
  std::thread drainer([&] {
    for (;;) {
      // Read before the queue is emptied, not after: once the flag is seen, one more full pass
      // follows, which takes the packets queued before it was set.
      const bool last = stopDraining.load();
      const uint8_t* data;
      uint32_t bytes;
      PacketMeta meta;
      while (capture.queue.peek(&data, &bytes, &meta)) {
        // Empty packets are only counted. Sizes and metas are pushed together, so that one index
        // fits both, as framesSkipped needs. An empty packet still counts as the first sign of
        // life.
        if (bytes == 0) {
          ++out.emptyPackets;
        } else {
          out.packetSizes.push_back(bytes);
          out.packetMeta.push_back(meta);
          out.bytes.insert(out.bytes.end(), data, data + bytes);
        }
        capture.queue.pop();
        firstPoll.store(true);
      }
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // googletest allows one capture of stdout at a time, so `during` must not call createDeviceLog.
  testing::internal::CaptureStdout();
  gCapture.runEvent.store(gCapture.hDataReady);
  const bool started = capture.isStream ? capture.start() : capture.start(gCapture.pDevice);
  const Clock::time_point begun = Clock::now();
  while (!firstPoll.load() && msSince(begun) < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (firstPoll.load()) during();
  capture.capturing.store(0);
  const Clock::time_point stopped = Clock::now();
  while (started && !capture.threadEnded.load() && msSince(stopped) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken before join(), so that it tells whether the thread ended within the 5 s allowed it.
  out.threadEnded = started && capture.threadEnded.load();
  capture.join();
  fflush(stdout);
  out.log = testing::internal::GetCapturedStdout();
  // Only after join(), so that the last packets of the capture thread are still collected.
  stopDraining.store(true);
  drainer.join();
  return out;
}

// Sums the gaps between each packet's position and the end of the one before. With 32-byte frames,
// 3200 bytes at position 1000 end at 1100; a next packet at 1500 adds 400 and one jump. One at
// 1000 would add -100, so gaps can cancel out while `jumps` still counts them. Nothing before the
// first packet is counted.
int64_t framesSkipped(const Captured& c, unsigned frameBytes, int64_t* jumps) {
  int64_t skipped = 0;
  *jumps = 0;
  for (size_t i = 1; i < c.packetMeta.size(); ++i) {
    const uint64_t expected = c.packetMeta[i - 1].position + c.packetSizes[i - 1] / frameBytes;
    if (c.packetMeta[i].position != expected) {
      skipped += static_cast<int64_t>(c.packetMeta[i].position - expected);
      ++*jumps;
    }
  }
  return skipped;
}

StreamRequest streamOptions() { return StreamRequest(); }

Delivery& quietDelivery() {
  struct Quiet final : Delivery {
    void staged() override {}
    void polled(bool, bool) override {}
    void ended(bool) override {}
  };
  // Static, so the reference stays good after the return; it holds no state, so all captures can
  // share it.
  static Quiet quiet;
  return quiet;
}

std::string createDeviceLog() {
  testing::internal::CaptureStdout();
  control::createDevice(gCapture);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The null checks and resets allow a second call, or one after a device that could not be made.
void releaseDevice() {
  if (gCapture.pDevice) gCapture.pDevice->Release();
  gCapture.pDevice = nullptr;
  if (gCapture.hDataReady) CloseHandle(gCapture.hDataReady);
  gCapture.hDataReady = nullptr;
}

const std::string kCreateLine = "node-velora, createDevice. \n";

// Opens the endpoint named by `id`, or the default one, and starts it. On a failure the interfaces
// obtained so far stay in their members, for close() to release.
HRESULT DirectCapture::open(const std::function<void(WAVEFORMATEX*)>& shape, DWORD flags, const char* id) {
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
  // Changes the mix format in place. The frame size and rate are read after this, as collect()
  // measures the data in the format asked for.
  if (shape) shape(format);
  else requestSixteenBit(format);
  frameBytes = format->nBlockAlign;
  rate = format->nSamplesPerSec;
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kRequestedBufferDuration, 0, format, nullptr);
  CoTaskMemFree(format);
  if (FAILED(hr)) return hr;
  hr = client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture));
  if (FAILED(hr)) return hr;
  return client->Start();
}

// Appends to `got` and `bytes`, so that calls in a row build one recording. The time is checked
// only between rounds, so a call may last somewhat longer than `ms`. The slowest call is sought
// among the GetBuffer calls and the size query that opens each round.
HRESULT DirectCapture::collect(int64_t ms, std::vector<Got>* got, std::vector<uint8_t>* bytes, int64_t* slowestCallMs) {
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
        // The contents of a buffer flagged silent are not to be used. Zeros of the same length
        // keep the bytes in step with the frame counts: 480 frames of 4 bytes add 1920.
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT) bytes->insert(bytes->end(), n, 0);
        else bytes->insert(bytes->end(), data, data + n);
      }
      // The data had to be copied by now, as the pointer is not valid after the release. Asking
      // for the next size right away empties all that is queued before the sleep.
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

// Stops the stream before letting go of it, and returns how long it all took. The members are
// cleared, so a second call does nothing.
int64_t DirectCapture::close() {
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
// Counts frames whose first sample v is above 0 and whose second is 1 - v, such as 5 and -4.
// Silence fails the first test, and a frame with only its first sample left, such as 5 and 0, the
// second. Further channels are not looked at, and an incomplete frame at the end is ignored.
size_t patternFramesIn(const std::vector<uint8_t>& bytes, unsigned channels) {
  const size_t frameBytes = channels * 2;
  size_t found = 0;
  for (size_t f = 0; f < bytes.size() / frameBytes; ++f) {
    int16_t v0, v1 = 0;
    std::memcpy(&v0, bytes.data() + f * frameBytes, 2);
    if (channels > 1) std::memcpy(&v1, bytes.data() + f * frameBytes + 2, 2);
    if (v0 > 0 && (channels < 2 || v1 == -v0 + 1)) ++found;
  }
  return found;
}

}  // namespace pulse_test
