// An application's capture on the engine: what it asks the platform to
// activate, the format it gives (there is no mix format to take), what it
// delivers, and how it ends when the process is not there, ends, or the
// platform has no such capture.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "capture_fixture.h"
#include "engine/failure.h"
#include "engine/process_loopback.h"
#include "platform/backend.h"

namespace {

using sim::Call;

// Every stream is expected to be opened with this flag on its first Initialize, and alone.
constexpr DWORD kLoopback = AUDCLNT_STREAMFLAGS_LOOPBACK;
// Added to kLoopback for the second Initialize attempt, which only the test of refused formats
// reaches.
constexpr DWORD kConvert = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
constexpr PROCESS_LOOPBACK_MODE kInclude = PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
constexpr PROCESS_LOOPBACK_MODE kExclude = PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE;

// The test's own process is the target wherever a case needs one that is certain to be running.
DWORD self() { return static_cast<DWORD>(getpid()); }

// An output with zero rate and channels leaves the choice to the engine, and the cases below then
// expect 48000 Hz stereo. Samples are 16-bit unless floatSamples is set.
StreamRequest applicationRequest(DWORD pid, bool exclude = false, OutputRequest output = OutputRequest()) {
  StreamRequest r;
  r.processId = pid;
  r.excludeProcess = exclude;
  r.output = output;
  return r;
}

// Once its polls are used up the client answers with a device error, so a run on this script ends
// by itself and no test has to stop it. A test that needs the stream to go on overrides
// whenExhausted.
sim::Application application(DWORD pid, bool exclude, std::vector<sim::Poll> polls) {
  sim::Application a;
  a.processId = pid;
  a.exclude = exclude;
  a.audio.polls = std::move(polls);
  a.audio.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  return a;
}

// A child that runs until its pipe is closed, then exits.
struct Child {
  pid_t pid = -1;
  int release = -1;

  // Leaves pid at -1 when the pipe or the fork fails, so tests check pid before they use it.
  Child() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The child has to drop its own copy of the write end. While that stayed open, read() would
      // not report the end of the pipe and the child would outlive end().
      close(fds[1]);
      char byte;
      while (read(fds[0], &byte, 1) > 0) {
      }
      // Skips the exit handlers and stdio buffers copied from the test process, which exit() would
      // run and flush a second time.
      _exit(0);
    }
    close(fds[0]);
    release = fds[1];
  }
  // Lets the child exit but does not wait for it, so its pid stays taken by a zombie until reap().
  // Clearing `release` makes a second call harmless; otherwise it could close a descriptor reused
  // in the meantime.
  void end() {
    if (release >= 0) close(release);
    release = -1;
  }
  // The pipe is closed first because waitpid() would block on a child still reading from it.
  // Setting pid to -1 keeps the destructor from waiting twice.
  void reap() {
    end();
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Child() { reap(); }
};

// Checks the result and step the run stored, then the kind classifyFailure() derives from that
// pair. Kinds are compared by name, so a mismatch prints words and not numbers.
void expectEnd(HRESULT hr, const char* step, FailureKind kind) {
  EXPECT_EQ(cap().endResult, hr);
  EXPECT_EQ(cap().endStep, std::string(step));
  EXPECT_EQ(failureKindName(classifyFailure(cap().endResult, cap().endStep)), std::string(failureKindName(kind)));
}

// What is activated, what Initialize is given, and what is delivered.
struct RequestCase {
  const char* name;
  bool exclude;
  // Zero rate or channels stand for the defaults, whose resolved values are in the fields below.
  OutputRequest want;
  DWORD rate;  // given to Initialize and delivered
  WORD channels;
  DWORD mask;
  uint16_t frameBytes;  // delivered
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ApplicationRequestTest : public CaptureTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ApplicationRequestTest, ActivatesTheProcessTreeAndAsksForFloat) {
  const RequestCase& c = GetParam();
  sim::Script script;
  // The same pid in both modes, with polls of their own sizes: the mode
  // picks the client.
  script.applications = {application(self(), c.exclude, {{packet(100)}, {packet(60)}}),
                         application(self(), !c.exclude, {{packet(7)}})};
  prepareStream(script, applicationRequest(self(), c.exclude, c.want));
  run();
  const sim::Record r = sim::record();
  ASSERT_EQ(r.loopbackActivations.size(), 1u);
  EXPECT_EQ(r.loopbackActivations[0].TargetProcessId, self());
  EXPECT_EQ(r.loopbackActivations[0].ProcessLoopbackMode, c.exclude ? kExclude : kInclude);
  EXPECT_EQ(r.count(Call::GetDefaultAudioEndpoint), 0u) << "no endpoint is looked up";
  EXPECT_EQ(r.count(Call::GetMixFormat), 0u) << "there is no mix format";

  // One entry means the first attempt was accepted, without falling back to the platform's
  // conversion.
  EXPECT_EQ(r.initFlags, (std::vector<DWORD>{kLoopback}));
  EXPECT_EQ(r.shareMode, AUDCLNT_SHAREMODE_SHARED);
  // Has to hold before the copy below, which reads a whole WAVEFORMATEXTENSIBLE from these bytes.
  ASSERT_EQ(r.initFormat.size(), sizeof(WAVEFORMATEXTENSIBLE));
  WAVEFORMATEXTENSIBLE asked;
  std::memcpy(&asked, r.initFormat.data(), sizeof asked);
  EXPECT_EQ(asked.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_TRUE(IsEqualGUID(asked.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  EXPECT_EQ(asked.Format.wBitsPerSample, 32);
  EXPECT_EQ(asked.Format.nSamplesPerSec, c.rate);
  EXPECT_EQ(asked.Format.nChannels, c.channels);
  // Four bytes a sample whatever is delivered, since the platform is asked for float even when the
  // output is 16-bit.
  EXPECT_EQ(asked.Format.nBlockAlign, c.channels * 4);
  EXPECT_EQ(asked.dwChannelMask, c.mask);

  const CaptureRun& cp = cap();
  EXPECT_EQ(cp.format.sampleRate, c.rate);
  EXPECT_EQ(cp.format.channels, c.channels);
  EXPECT_EQ(cp.format.floatSamples, c.want.floatSamples);
  EXPECT_EQ(cp.format.frameBytes, c.frameBytes);
  // The device side stays float when the output is 16-bit, so the conversion is the engine's own.
  EXPECT_TRUE(cp.format.device.floatSamples);
  // 100 + 60 frames: 640 bytes for 16-bit stereo at 4 bytes a frame, 1280 for float stereo at 8.
  EXPECT_EQ(concat(stagedPackets(wakes())).size(), 160u * c.frameBytes);
  expectEnd(AUDCLNT_E_DEVICE_INVALIDATED, "GetNextPacketSize", FailureKind::Gone);
  expectCleanedUp(r);
}

constexpr DWORD kStereo = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
// frameBytes is channels times 2 for 16-bit or times 4 for float, so mono 16-bit gives 2 and six
// float channels give 24. The mask 0x3F has six bits set, one for each of its channels.
const RequestCase kRequests[] = {
    {"DefaultsIncluded", false, {}, 48000, 2, kStereo, 4},
    {"DefaultsExcluded", true, {}, 48000, 2, kStereo, 4},
    {"FloatAsFloat", false, {0, 0, true}, 48000, 2, kStereo, 8},
    {"MonoAt16kHz", true, {16000, 1, false}, 16000, 1, SPEAKER_FRONT_CENTER, 2},
    {"SixChannelsFloatAt44k", false, {44100, 6, true}, 44100, 6, 0x3F, 24},
};

// The names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Requests, ApplicationRequestTest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                           return std::string(info.param.name);
                         });

// Builds a stereo packet: two samples make a frame and each takes 4 bytes, so six samples are 3
// frames in 24 bytes. The count has to be even, as the division would drop a last half frame.
sim::Packet floats(const std::vector<float>& samples) {
  sim::Packet p = packet(static_cast<UINT32>(samples.size() / 2));
  p.bytes.resize(samples.size() * 4);
  std::memcpy(p.bytes.data(), samples.data(), p.bytes.size());
  return p;
}

// The platform hands out float at the rate asked for: delivered as it is,
// or as 16-bit samples.
TEST_F(CaptureTest, AnApplicationsFloatIsDeliveredAsAskedFor) {
  // Scaled by 32768, 0.5 becomes 16384 and -0.25 becomes -8192. 1.0 would be 32768, one more than
  // 16 bits hold, so it is clamped to 32767, as is the out-of-range 2.0; -1.0 just fits as -32768.
  const std::vector<float> samples = {0.5f, -0.25f, 1.0f, -1.0f, 0.0f, 2.0f};
  for (const bool asFloat : {false, true}) {
    SCOPED_TRACE(asFloat ? "float" : "16-bit");
    sim::Script script;
    script.applications = {application(self(), false, {{floats(samples)}})};
    prepareStream(script, applicationRequest(self(), false, {0, 0, asFloat}));
    run();
    const Bytes got = concat(stagedPackets(wakes()));
    if (asFloat) {
      Bytes want(samples.size() * 4);
      // Float output has to match bit for bit, so 2.0 passes through without clamping.
      std::memcpy(want.data(), samples.data(), want.size());
      EXPECT_EQ(got, want);
    } else {
      std::vector<int16_t> ints(got.size() / 2);
      std::memcpy(ints.data(), got.data(), got.size());
      EXPECT_EQ(ints, (std::vector<int16_t>{16384, -8192, 32767, -32768, 0, 32767}));
    }
    expectCleanedUp(sim::record());
    // Clears the run and its wakes so the next round starts fresh. The framework calls TearDown
    // again after the test, so it has to bear being repeated.
    TearDown();
  }
}

// A pid with no running process behind it: nothing is activated.
TEST_F(CaptureTest, AProcessThatIsNotRunningIsNotFound) {
  // The two states differ in what the system still knows: a reaped pid is free, while a zombie's
  // still exists and would pass a plain check such as kill(pid, 0). Both have to count as not
  // running.
  for (const bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "gone" : "ended, not yet waited for");
    Child child;
    ASSERT_GT(child.pid, 0);
    // Copied now because reap() sets child.pid to -1.
    const DWORD pid = static_cast<DWORD>(child.pid);
    if (reaped) {
      child.reap();
    } else {
      child.end();
      // Until it is a zombie.
      siginfo_t info;
      // WNOWAIT waits for the exit but leaves the child unreaped, so it is still a zombie during
      // the run. The destructor reaps it at the end of the round.
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    sim::Script script;
    // The script would serve this pid, so an empty activation list shows that the engine turned it
    // down before asking the platform.
    script.applications = {application(pid, false, {{packet(10)}})};
    prepareStream(script, applicationRequest(pid));
    run();
    expectEnd(kNoSuchProcess, kProcessStep, FailureKind::AppNotFound);
    const sim::Record r = sim::record();
    EXPECT_TRUE(r.loopbackActivations.empty());
    EXPECT_FALSE(cap().announced.load());
    expectCleanedUp(r);
    TearDown();
  }
}

// The process ends while it is captured: the run ends with its own kind, and
// what was captured up to then is delivered.
TEST_F(CaptureTest, AProcessThatEndsEndsItsCapture) {
  Child child;
  ASSERT_GT(child.pid, 0);
  const DWORD pid = static_cast<DWORD>(child.pid);
  sim::Script script;
  // 480 + 580 + 0 + 480 frames make 1540. The empty poll in the middle must not end the run.
  sim::Application a = application(pid, false, {{packet(480)}, {packet(480), packet(100)}, {}, {packet(480)}});
  a.audio.whenExhausted = S_OK;  // silence goes on until the process ends
  script.applications = {a};
  prepareStream(script, applicationRequest(pid));
  // run() blocks this thread until the capture ends, so the child has to be ended from another
  // one.
  std::thread ender([&] {
    // Waits for three polls past the script, so that all the scripted packets are handed out
    // before the process ends and the byte count below is exact.
    EXPECT_TRUE(sim::waitExhausted(3, 5000));
    // The child is not reaped here, so the engine has to notice the end while the pid still exists
    // as a zombie.
    child.end();
  });
  run();
  ender.join();
  expectEnd(kProcessEnded, kProcessEndedStep, FailureKind::AppEnded);
  const sim::Record r = sim::record();
  const Bytes got = concat(stagedPackets(wakes()));
  EXPECT_EQ(got.size(), (480u * 3 + 100) * 4);
  // The handouts are float stereo at 8 bytes a frame and the delivery is 16-bit at 4, so 12320
  // bytes become 6160.
  EXPECT_EQ(got.size(), expectedStream(r).size() / 2) << "each frame handed out, as 16-bit";
  EXPECT_TRUE(cap().announced.load());
  expectCleanedUp(r);
}

// Where the platform has no process loopback, or refuses otherwise.
struct ActivationCase {
  const char* name;
  HRESULT hr;
  FailureKind kind;
};
void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }

class ActivationFailureTest : public CaptureTest, public ::testing::WithParamInterface<ActivationCase> {};

// The platform's result has to reach the end of the run unchanged, with the activation named as
// its step, and no stream may be initialized or announced.
TEST_P(ActivationFailureTest, EndsTheRunBeforeSetUp) {
  const ActivationCase& c = GetParam();
  sim::Script script;
  script.applications = {application(self(), false, {{packet(10)}})};
  script.failures = {{Call::ProcessLoopback, 1, c.hr}};
  prepareStream(script, applicationRequest(self()));
  run();
  expectEnd(c.hr, kProcessLoopbackStep, c.kind);
  const sim::Record r = sim::record();
  EXPECT_EQ(r.count(Call::Initialize), 0u);
  EXPECT_FALSE(cap().announced.load());
  expectCleanedUp(r);
}

// Three different results all mean that the platform lacks the feature. Access denied must not
// join them: it says nothing about support, so it stays Other.
const ActivationCase kActivations[] = {
    {"NotImplemented", E_NOTIMPL, FailureKind::Unsupported},
    {"WinesFileNotFound", static_cast<HRESULT>(0x80070002), FailureKind::Unsupported},
    {"NoSuchClass", REGDB_E_CLASSNOTREG, FailureKind::Unsupported},
    {"AccessDenied", static_cast<HRESULT>(0x80070005), FailureKind::Other},
    {"ServiceNotRunning", AUDCLNT_E_SERVICE_NOT_RUNNING, FailureKind::NoServer},
};

INSTANTIATE_TEST_SUITE_P(Activation, ActivationFailureTest, ::testing::ValuesIn(kActivations),
                         [](const ::testing::TestParamInfo<ActivationCase>& info) {
                           return std::string(info.param.name);
                         });

// The pid matches but the mode does not, so the simulated platform refuses with E_INVALIDARG. That
// has to be reported as Other and not as a missing feature.
TEST_F(CaptureTest, AnUnscriptedModeIsNotActivated) {
  sim::Script script;
  script.applications = {application(self(), true, {{packet(10)}})};
  prepareStream(script, applicationRequest(self(), false));
  run();
  expectEnd(E_INVALIDARG, kProcessLoopbackStep, FailureKind::Other);
  expectCleanedUp(sim::record());
}

// The completion comes on another thread, later than the activation's
// return: the run waits for it, up to its bound.
struct CompletionCase {
  const char* name;
  unsigned delayMs;
  bool never;
  HRESULT hr;  // the run's end
  const char* step;
  long long atLeastMs;  // the run's time
  long long underMs;
  // Counts by the activation's return and not by the run's wait, so a completion the run was still
  // waiting for is late too.
  unsigned late;  // completions that came after the call returned
};
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class CompletionTest : public CaptureTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, TheRunWaitsForTheCompletionWithinItsBound) {
  const CompletionCase& c = GetParam();
  sim::Script script;
  script.applications = {application(self(), false, {{packet(10)}})};
  script.completionDelayMs = c.delayMs;
  // Failing the completion call stands for a platform that never answers.
  if (c.never) script.failures = {{Call::ActivateCompleted, 1, E_FAIL}};
  prepareStream(script, applicationRequest(self()));
  const auto began = std::chrono::steady_clock::now();
  run();
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(tookMs, c.atLeastMs);
  EXPECT_LT(tookMs, c.underMs);
  const bool timedOut = c.hr == E_TIMEOUT;
  expectEnd(c.hr, c.step, timedOut ? FailureKind::NoAnswer : FailureKind::Gone);
  // 10 frames of 16-bit stereo are 40 bytes; a run that gave up delivers nothing.
  EXPECT_EQ(concat(stagedPackets(wakes())).size(), timedOut ? 0u : 40u);
  // A completion after the run gave up finds its handler still there.
  sim::finishCompletions();
  // Read only after the outstanding completions are done, or one arriving past the bound would be
  // missing from the late count.
  const sim::Record r = sim::record();
  EXPECT_EQ(r.lateCompletions, c.late);
  EXPECT_EQ(r.loopbackActivations.size(), 1u);
  expectCleanedUp(r);
}

// Held in the type of the table's time limits, so that the sums and differences there are signed.
constexpr long long kWait = kActivationWaitMs;
// AfterTheWait completes 1000 ms past the bound, but its run has to end within 800 ms of it, which
// shows that the run gave up and did not sit out the completion. The lower limits allow a timeout
// to come up to 50 ms early. Later is answered in time and so ends as a normal run does, when its
// script is used up.
const CompletionCase kCompletions[] = {
    {"Later", 150, false, AUDCLNT_E_DEVICE_INVALIDATED, "GetNextPacketSize", 150, kWait, 1},
    {"AfterTheWait", kActivationWaitMs + 1000, false, E_TIMEOUT, kProcessLoopbackStep, kWait - 50, kWait + 800, 1},
    {"Never", 0, true, E_TIMEOUT, kProcessLoopbackStep, kWait - 50, kWait + 1000, 0},
};

INSTANTIATE_TEST_SUITE_P(Completion, CompletionTest, ::testing::ValuesIn(kCompletions),
                         [](const ::testing::TestParamInfo<CompletionCase>& info) {
                           return std::string(info.param.name);
                         });

// Every format refused, with the platform's conversion too.
TEST_F(CaptureTest, AnApplicationsRefusedFormatEndsTheRun) {
  sim::Script script;
  sim::Application a = application(self(), false, {{packet(10)}});
  a.refusesFormats = true;
  script.applications = {a};
  prepareStream(script, applicationRequest(self()));
  run();
  expectEnd(AUDCLNT_E_UNSUPPORTED_FORMAT, "Initialize", FailureKind::Other);
  const sim::Record r = sim::record();
  // The order matters: loopback alone first, then once more with the platform's conversion. When
  // that is refused too, its result ends the run before Start.
  EXPECT_EQ(r.initFlags, (std::vector<DWORD>{kLoopback, kLoopback | kConvert}));
  EXPECT_TRUE(cap().format.platformConverts);
  EXPECT_EQ(r.count(Call::Start), 0u);
  expectCleanedUp(r);
}

// The simulated client holds callers to what Windows' does.
TEST(SimulatedApplication, HasNoMixFormatAndTakesOnlySharedLoopback) {
  sim::Script script;
  script.applications = {application(self(), false, {})};
  sim::reset(script);
  AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS params{self(), kInclude};
  IAudioClient* client = nullptr;
  ASSERT_EQ(platform::processLoopbackClient(params, &client), S_OK);
  WAVEFORMATEX* mix = nullptr;
  EXPECT_EQ(client->GetMixFormat(&mix), E_NOTIMPL);
  EXPECT_EQ(mix, nullptr);
  const Bytes pcm16 = fmt::pcm(2, 44100, 16);
  const Bytes pcm24 = fmt::pcm(2, 44100, 24);
  const auto* format16 = reinterpret_cast<const WAVEFORMATEX*>(pcm16.data());
  const auto* format24 = reinterpret_cast<const WAVEFORMATEX*>(pcm24.data());
  // The three refused calls each differ from the accepted one in a single argument: the missing
  // loopback flag, the exclusive mode, or 24-bit samples. They come first to show that a refusal
  // leaves the client usable. The duration is in units of 100 ns, so 1000000 is 100 ms.
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1000000, 0, format16, nullptr),
            AUDCLNT_E_INVALID_STREAM_FLAG);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kLoopback, 1000000, 0, format16, nullptr),
            AUDCLNT_E_INVALID_STREAM_FLAG);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopback, 1000000, 0, format24, nullptr),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopback, 1000000, 0, format16, nullptr), S_OK);
  client->Release();
  // Zero shows that the activation gave out exactly one reference and that no Initialize kept
  // another.
  EXPECT_EQ(sim::record().audioClientRefs, 0);
  sim::reset(sim::Script{});
}

}  // namespace
