// How each failure ends the capture thread, or lets it carry on: its log
// line, how far set-up got, and that whatever was set up is undone.
#include "capture_fixture.h"

namespace {

using sim::Call;

// Comes first in every run's log, even when the thread then refuses to start.
const char kStart[] = "node-velora, _CaptureThreadProc \n";
// The thread logs this text both when the size query fails at the top of a poll, which ends the
// run, and when it fails after a packet, which does not. The log alone cannot tell the two apart.
const char kSizeFailed[] = "pAudioCaptureClient->GetNextPacketSize failed. \n";
// Printed once the float mix format has been adjusted.
const std::string kRate = "nSamplesPerSec: 48000 \n";
// Expected only when Initialize refuses the format. Another error from Initialize, such as a lost
// device, ends set-up without a second try.
const std::string kRetry = "node-velora, format refused: Initialize again with conversion. \n";

// Set-up in the order the thread goes through it.
const Call kSetup[] = {Call::Activate,   Call::GetMixFormat, Call::Initialize, Call::GetBufferSize,
                       Call::GetService, Call::Scheduler,    Call::Start,      Call::SizeAtTop};

// `edit` changes a script that would otherwise run, so a row states only what it breaks.
// `capturing` is the flag the thread starts with; 0 plays a stop that came before the first poll.
struct EndCase {
  const char* name;
  void (*edit)(sim::Script&);
  uint8_t capturing;
  Call lastReached;  // the last set-up call made
  std::string log;   // after the start line
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// CaptureTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class EndTest : public CaptureTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndTest, EndsWithItsLineAndUndoesSetUp) {
  const EndCase& c = GetParam();
  sim::Script script;
  script.mixFormat = fmt::floatStereo();
  script.polls = {{packet(10)}};
  // Must come after the defaults above, which would otherwise overwrite the row's change, and
  // before prepare(), which is given the finished script.
  c.edit(script);
  prepare(script);

  const std::string log = run(Ending::OnItsOwn, c.capturing);

  EXPECT_EQ(log, std::string(kStart) + c.log);
  const sim::Record r = sim::record();
  bool past = false;
  // The flag is raised after the check, so the failing step itself counts as reached. With
  // GetService as the last one, Activate to GetService must have been called, and Scheduler, Start
  // and SizeAtTop not at all. At least one call is asked for, not exactly one, because Initialize
  // can be tried twice and polls repeat.
  for (Call step : kSetup) {
    if (past) EXPECT_EQ(r.count(step), 0u) << "went on past the failure";
    else EXPECT_GE(r.count(step), 1u) << "stopped before it";
    if (step == c.lastReached) past = true;
  }
  expectCleanedUp(r);
}

// Fails the first call of its kind; nth counts from one.
sim::Failure fail(Call call, HRESULT hr = E_FAIL) { return {call, 1, hr}; }

// The rows follow the order of set-up. An unusable format is refused before it is adjusted, so
// kRate is missing from the log up to GetMixFormat and leads it from Initialize on. A refusing
// scheduler and a failing Start end the run with no line of their own. The buffer size error is
// logged in hex without a prefix: AUDCLNT_E_NOT_INITIALIZED is 88890001.
const EndCase kEndCases[] = {
    {"ActivateFails", [](sim::Script& s) { s.failures = {fail(Call::Activate)}; }, 1, Call::Activate,
     "Creates object for default speaker failed."},
    {"GetMixFormatFails", [](sim::Script& s) { s.failures = {fail(Call::GetMixFormat)}; }, 1, Call::GetMixFormat,
     "GetMixFormat failed. \n"},
    {"NullMixFormat", [](sim::Script& s) { s.nullMixFormat = true; }, 1, Call::GetMixFormat, "Unusable mix format. \n"},
    {"RateZero", [](sim::Script& s) { s.mixFormat = sim::waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 0, 32, 8); }, 1,
     Call::GetMixFormat, "Unusable mix format. \n"},
    {"NoChannels",
     [](sim::Script& s) { s.mixFormat = sim::extensibleFormat(0, 48000, 32, 32, 0, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT); },
     1, Call::GetMixFormat, "Unusable mix format. \n"},
    {"PcmBlockAlignZero", [](sim::Script& s) { s.mixFormat = sim::waveFormat(WAVE_FORMAT_PCM, 2, 48000, 16, 0); }, 1,
     Call::GetMixFormat, "Unusable mix format. \n"},
    {"FrameLargerThanAPacket",
     [](sim::Script& s) { s.mixFormat = sim::waveFormat(WAVE_FORMAT_PCM, 2, 48000, 16, 40000); }, 1, Call::GetMixFormat,
     "Unusable mix format. \n"},
    {"InitializeFails", [](sim::Script& s) { s.failures = {fail(Call::Initialize, AUDCLNT_E_DEVICE_INVALIDATED)}; }, 1,
     Call::Initialize, kRate + "Initialize failed. \n"},
    {"InitializeRefusesTheFormatTwice",
     [](sim::Script& s) {
       // The first entry refuses the plain attempt, the second the repeat with conversion. A
       // single kRetry in the expected log shows that the repeat is not itself repeated.
       s.failures = {fail(Call::Initialize, AUDCLNT_E_UNSUPPORTED_FORMAT),
                     {Call::Initialize, 2, AUDCLNT_E_UNSUPPORTED_FORMAT}};
     },
     1, Call::Initialize, kRate + kRetry + "Initialize failed. \n"},
    {"GetBufferSizeFails", [](sim::Script& s) { s.failures = {fail(Call::GetBufferSize, AUDCLNT_E_NOT_INITIALIZED)}; },
     1, Call::GetBufferSize, kRate + "Unable to get audio client buffer: 88890001. \n"},
    {"BufferSizeZero", [](sim::Script& s) { s.bufferFrames = 0; }, 1, Call::GetBufferSize,
     kRate + "Unusable buffer size. \n"},
    {"GetServiceFails", [](sim::Script& s) { s.failures = {fail(Call::GetService, E_NOINTERFACE)}; }, 1,
     Call::GetService, kRate + "GetService failed. \n"},
    {"SchedulerRefuses", [](sim::Script& s) { s.failures = {fail(Call::Scheduler)}; }, 1, Call::Scheduler, kRate},
    {"StartFails", [](sim::Script& s) { s.failures = {fail(Call::Start, AUDCLNT_E_NOT_INITIALIZED)}; }, 1, Call::Start,
     kRate},
    {"StoppedBeforeFirstPoll", [](sim::Script&) {}, 0, Call::Start, kRate},
    {"SizeFailsAtTopOfPoll", [](sim::Script& s) { s.failures = {fail(Call::SizeAtTop, AUDCLNT_E_DEVICE_INVALIDATED)}; },
     1, Call::SizeAtTop, kRate + kSizeFailed},
    {"SizeFailsAtTopOfLaterPoll",
     [](sim::Script& s) {
       // The first two polls must pass without a line, so the log is the same as when the very
       // first poll fails.
       s.failures = {{Call::SizeAtTop, 3, AUDCLNT_E_SERVICE_NOT_RUNNING}};
     },
     1, Call::SizeAtTop, kRate + kSizeFailed}};

// These names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Endings, EndTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, StopByTheScriptThreadEndsQuietlyAndCleansUp) {
  sim::Script script;
  script.mixFormat = fmt::floatStereo();
  script.polls = {{packet(10)}, {}};
  prepare(script);
  // A requested stop adds no line after the set-up's, unlike a run that ends by a failed poll.
  EXPECT_EQ(run(Ending::StopAfterScript), kStart + kRate);
  const sim::Record r = sim::record();
  expectCleanedUp(r);
  EXPECT_EQ(concat(stagedPackets(wakes())), expectedStream(r));
  // The end is marked on the last wake, so whoever waits for data learns of it after the staged
  // packets.
  EXPECT_TRUE(wakes().back().ended);
}

// Failures within a poll: logged, and the next polls deliver the rest.
struct CarryOnCase {
  // `failure` hits one call inside a poll. An empty `log` means that the thread passes over it
  // silently.
  const char* name;
  sim::Failure failure;
  const char* log;  // between the start line and the end of the script
};
void PrintTo(const CarryOnCase& c, std::ostream* os) { *os << c.name; }

class CarryOnTest : public CaptureTest, public ::testing::WithParamInterface<CarryOnCase> {};

TEST_P(CarryOnTest, LogsAndKeepsPolling) {
  const CarryOnCase& c = GetParam();
  sim::Script script;
  script.mixFormat = fmt::floatStereo();
  script.polls = {{packet(10), packet(11)}, {packet(20)}};
  script.failures = {c.failure};
  // Gives the run its end: once both polls are used up, the next size query fails, and this adds
  // the kSizeFailed expected after the case's own line.
  script.whenExhausted = AUDCLNT_E_DEVICE_INVALIDATED;
  prepare(script);

  EXPECT_EQ(run(), kStart + kRate + c.log + kSizeFailed);
  const sim::Record r = sim::record();
  // Three packets are scripted, of 10, 11 and 20 frames. A failed GetBuffer must not cost one, so
  // the count is still three, and the staged bytes are then compared with what the backend gave
  // out.
  ASSERT_EQ(r.handouts.size(), 3u) << "every packet is handed out once, failure or not";
  EXPECT_EQ(concat(stagedPackets(wakes())), expectedStream(r));
  expectCleanedUp(r);
}

// GetBuffer's code is logged as signed decimal, unlike the hex of the buffer size error:
// AUDCLNT_E_OUT_OF_ORDER, 0x88890007, reads -2004287481, and E_FAIL, 0x80004005, reads
// -2147467259. A failed ReleaseBuffer logs nothing, and the packet's data still counts.
const CarryOnCase kCarryOnCases[] = {{"FirstGetBufferFails",
                                      {Call::GetBuffer, 1, AUDCLNT_E_OUT_OF_ORDER},
                                      "pAudioCaptureClient->GetBuffer failed with code: -2004287481 \n"},
                                     {"SecondGetBufferFails",
                                      {Call::GetBuffer, 2, E_FAIL},
                                      "pAudioCaptureClient->GetBuffer failed with code: -2147467259 \n"},
                                     {"SizeFailsAfterPacket",
                                      {Call::SizeAfterPacket, 1, AUDCLNT_E_DEVICE_INVALIDATED},
                                      "pAudioCaptureClient->GetNextPacketSize failed. \n"},
                                     {"ReleaseBufferFails", {Call::ReleaseBuffer, 1, AUDCLNT_E_INVALID_SIZE}, ""}};

INSTANTIATE_TEST_SUITE_P(WithinAPoll, CarryOnTest, ::testing::ValuesIn(kCarryOnCases),
                         [](const ::testing::TestParamInfo<CarryOnCase>& info) {
                           return std::string(info.param.name);
                         });

// The thread refuses to start without an endpoint or an event: one line,
// nothing touched, no end marked.
struct MissingCase {
  // The flags say what is present, so false takes the device or the event away before the run.
  const char* name;
  bool device;
  bool event;
};

class MissingTest : public CaptureTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingTest, OnlyTheStartLine) {
  sim::Script script;
  script.mixFormat = fmt::floatStereo();
  prepare(script);
  if (!GetParam().device) {
    // The reference is given up before the pointer is cleared, since nothing could release it
    // afterwards.
    classCap().pDevice->Release();
    classCap().pDevice = nullptr;
  }
  // The event is only set aside, not closed; this local may hold the only copy of the handle until
  // it is put back at the end.
  HANDLE event = classCap().hDataReady;
  if (!GetParam().event) classCap().hDataReady = nullptr;

  EXPECT_EQ(run(), kStart);
  const sim::Record r = sim::record();
  EXPECT_EQ(r.count(Call::CoInitialize), 0u);
  EXPECT_EQ(r.count(Call::Activate), 0u);
  EXPECT_EQ(r.count(Call::SetEvent), 0u);
  // Its end is marked all the same, so that no waiter is left hanging.
  EXPECT_TRUE(cap().threadEnded.load());
  classCap().hDataReady = event;
}

INSTANTIATE_TEST_SUITE_P(Checks, MissingTest,
                         ::testing::Values(MissingCase{"NoDevice", false, true}, MissingCase{"NoEvent", true, false},
                                           MissingCase{"Neither", false, false}),
                         [](const ::testing::TestParamInfo<MissingCase>& info) {
                           return std::string(info.param.name);
                         });

// Acquisition of the default endpoint by a construction.
struct DeviceCase {
  // `found` covers the device and its event together, as a construction must leave either both or
  // neither.
  const char* name;
  void (*edit)(sim::Script&);
  bool found;
  bool asksBackend;  // the request got past the COM runtime
  const char* log;
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class CreateDeviceTest : public CaptureTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(CreateDeviceTest, FindsTheDefaultRenderEndpoint) {
  const DeviceCase& c = GetParam();
  sim::Script script;
  c.edit(script);
  sim::reset(script);
  testing::internal::CaptureStdout();
  control::createDevice(classCap());
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
  const sim::Record r = sim::record();
  EXPECT_EQ(classCap().pDevice != nullptr, c.found);
  EXPECT_EQ(classCap().hDataReady != nullptr, c.found);
  // The runtime refuses a wrong class, interface, context or flow, so
  // reaching the backend shows the request was the right one.
  EXPECT_EQ(r.count(Call::GetDefaultAudioEndpoint), c.asksBackend ? 1u : 0u);
  // Exactly one reference remains, the one held through pDevice; a failed lookup leaves none.
  EXPECT_EQ(r.deviceRefs, c.found ? 1 : 0);
  EXPECT_TRUE(r.protocolErrors.empty());
}

// A missing enumerator logs its code in hex and never reaches the backend. A missing endpoint does
// reach it, and logs only the closing line.
const DeviceCase kDeviceCases[] = {{"Present", [](sim::Script&) {}, true, true, "node-velora, createDevice. \n"},
                                   {"NoEnumerator",
                                    [](sim::Script& s) {
                                      s.failures = {{Call::CoCreateInstance, 1, REGDB_E_CLASSNOTREG}};
                                    },
                                    false, false,
                                    "node-velora, createDevice. \nnode-velora:GetDefaultDevice hr: 80040154 \n"
                                    "Get default device failed."},
                                   {"NoEndpoint", [](sim::Script& s) { s.endpoint = false; }, false, true,
                                    "node-velora, createDevice. \nGet default device failed."}};

INSTANTIATE_TEST_SUITE_P(Endpoints, CreateDeviceTest, ::testing::ValuesIn(kDeviceCases),
                         [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// A new construction gives up the earlier endpoint's reference.
TEST_F(CaptureTest, SecondConstructionReleasesTheEarlierEndpoint) {
  prepare(sim::Script{});
  HANDLE first = classCap().hDataReady;
  testing::internal::CaptureStdout();
  control::createDevice(classCap());
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  // One and not two: the second construction took a new reference and released the one from
  // prepare().
  EXPECT_EQ(sim::record().deviceRefs, 1);
  // The new event is a different one. The first is still open at this point, so its handle value
  // cannot have been handed out again.
  EXPECT_NE(classCap().hDataReady, first);
  // The construction does not close the earlier event, so the test, which kept the handle, does.
  CloseHandle(first);
}

}  // namespace
