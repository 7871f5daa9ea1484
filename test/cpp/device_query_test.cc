// The device query against the simulated backend: the format, the speaker
// order and the names it reports, the step that failed and what kind of
// failure that is, and that every object and the mix format are given back
// whichever way it ends.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/device_query.h"
#include "engine/failure.h"
#include "platform/posix/com.h"
#include "simulated.h"

namespace {

using sim::Call;

const GUID& kFloat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
const GUID& kPcm = KSDATAFORMAT_SUBTYPE_PCM;
// Each name is one bit, 0x1 for FL up to 0x20 for BR, so the six ORed together give the 0x3F that
// the 5.1 rows use. The same constants serve as mask bits and as single entries of a speaker list.
constexpr DWORD FL = SPEAKER_FRONT_LEFT, FR = SPEAKER_FRONT_RIGHT, FC = SPEAKER_FRONT_CENTER,
                LFE = SPEAKER_LOW_FREQUENCY, BL = SPEAKER_BACK_LEFT, BR = SPEAKER_BACK_RIGHT;

// Run after the query has returned, on success and failure alike. Zero references and equal
// CoInitialize and CoUninitialize counts hold however early the query gave up. The freeing of the
// format is asked for only when one was handed out, because a query that failed at Activate, say,
// never had one to free.
void expectGivenBack(const sim::Record& r) {
  EXPECT_EQ(r.deviceRefs, 0);
  EXPECT_EQ(r.audioClientRefs, 0);
  EXPECT_EQ(r.count(Call::CoInitialize), r.count(Call::CoUninitialize));
  if (r.formatHandedOut) {
    EXPECT_EQ(r.count(Call::FreeFormat), 1u);
  }
  EXPECT_TRUE(r.protocolErrors.empty());
}

// `mix` is the raw format the backend hands out, and `speakerProperty` the order the endpoint
// itself claims, empty when it has none. `want.speakers` has one entry per channel, in channel
// order.
struct FormatCase {
  const char* name;
  std::vector<uint8_t> mix;
  std::vector<DWORD> speakerProperty;
  DeviceFormat want;
};
// gtest finds this by argument-dependent lookup and prints the case's name in a failure message
// instead of the bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Builds the expected result of a row. The id and name are fixed to those of the simulated
// endpoint, so each row of the table checks the two strings as well.
DeviceFormat format(uint32_t rate, uint16_t channels, uint16_t bits, bool isFloat, uint32_t mask,
                    std::vector<uint32_t> speakers) {
  DeviceFormat f;
  f.sampleRate = rate;
  f.channels = channels;
  f.bitsPerSample = bits;
  f.floatSamples = isFloat;
  f.channelMask = mask;
  f.speakers = std::move(speakers);
  f.id = "sim-endpoint";
  f.name = "Simulated Output";
  return f;
}

class FormatQuery : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatQuery, ReportsTheMixFormat) {
  const FormatCase& c = GetParam();
  sim::Script script;
  script.mixFormat = c.mix;
  script.speakers = c.speakerProperty;
  sim::reset(script);
  DeviceFormat got;
  // Starts non-null on purpose: the null expected below then proves that a successful query clears
  // the step and does not merely leave it alone.
  const char* step = "untouched";
  ASSERT_EQ(queryDefaultFormat(&got, &step), S_OK);
  EXPECT_EQ(step, nullptr);
  EXPECT_EQ(got.sampleRate, c.want.sampleRate);
  EXPECT_EQ(got.channels, c.want.channels);
  EXPECT_EQ(got.bitsPerSample, c.want.bitsPerSample);
  EXPECT_EQ(got.floatSamples, c.want.floatSamples);
  // Mask and speakers are compared separately because they may differ. Mono PCM without a mask
  // must report mask 0 and still name FC as its speaker, so a layout that was filled in must not
  // find its way back into the mask.
  EXPECT_EQ(got.channelMask, c.want.channelMask);
  EXPECT_EQ(got.speakers, c.want.speakers);
  EXPECT_EQ(got.id, c.want.id);
  EXPECT_EQ(got.name, c.want.name);
  expectGivenBack(sim::record());
}

// The rows pin down where the speaker order comes from. A property with one entry per channel
// wins; otherwise the mask's bits are taken from the lowest up; without a mask the channel count
// decides. Four channels with the mask FL | FR give {FL, FR, 0, 0}, zero standing for a channel
// without a speaker. Three property entries for two channels are passed over, and the mask gives
// {FL, FR}.
const FormatCase kFormats[] = {
    {"stereo float at 48 kHz",
     sim::extensibleFormat(2, 48000, 32, 32, FL | FR, kFloat),
     {},
     format(48000, 2, 32, true, FL | FR, {FL, FR})},
    {"5.1 at 44.1 kHz in mask order",
     sim::extensibleFormat(6, 44100, 32, 32, FL | FR | FC | LFE | BL | BR, kFloat),
     {},
     format(44100, 6, 32, true, 0x3F, {FL, FR, FC, LFE, BL, BR})},
    // As the PulseAudio backend reports a surround-51 sink.
    {"5.1 in an order of the platform's own",
     sim::extensibleFormat(6, 44100, 32, 32, 0x3F, kFloat),
     {FL, FR, BL, BR, FC, LFE},
     format(44100, 6, 32, true, 0x3F, {FL, FR, BL, BR, FC, LFE})},
    {"mono PCM without a mask",
     sim::waveFormat(WAVE_FORMAT_PCM, 1, 44100, 16, 2),
     {},
     format(44100, 1, 16, false, 0, {FC})},
    {"stereo float without a mask",
     sim::waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32, 8),
     {},
     format(48000, 2, 32, true, 0, {FL, FR})},
    {"a mask with fewer speakers than channels",
     sim::extensibleFormat(4, 48000, 16, 16, FL | FR, kPcm),
     {},
     format(48000, 4, 16, false, FL | FR, {FL, FR, 0, 0})},
    {"a speaker property of the wrong length is not trusted",
     sim::extensibleFormat(2, 48000, 32, 32, FL | FR, kFloat),
     {FR, FL, FC},
     format(48000, 2, 32, true, 3, {FL, FR})},
};
// No name generator is given, since the case names hold spaces, which gtest does not accept in a
// test name. The tests are numbered, and PrintTo supplies the readable name.
INSTANTIATE_TEST_SUITE_P(Formats, FormatQuery, ::testing::ValuesIn(kFormats));

// A failure is brought about in one of three ways: a scripted `failure`, no `endpoint`, or a
// successful call that yields a null format. `step`, `hr` and `kind` are what the query must then
// report.
struct FailureCase {
  const char* name;
  sim::Failure failure;
  bool endpoint;
  bool nullMixFormat;
  const char* step;
  HRESULT hr;
  FailureKind kind;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedQuery : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedQuery, NamesTheStepAndGivesEverythingBack) {
  const FailureCase& c = GetParam();
  sim::Script script;
  script.mixFormat = sim::extensibleFormat(2, 48000, 32, 32, FL | FR, kFloat);
  script.endpoint = c.endpoint;
  script.nullMixFormat = c.nullMixFormat;
  // Rows written with `{}` have nth 0 and script no failing call; they fail through `endpoint` or
  // `nullMixFormat` instead.
  if (c.failure.nth) script.failures = {c.failure};
  sim::reset(script);
  DeviceFormat got;
  // Null here, the reverse of the success test, so that a name found afterwards can only have been
  // set by the query.
  const char* step = nullptr;
  EXPECT_EQ(queryDefaultFormat(&got, &step), c.hr);
  ASSERT_NE(step, nullptr);
  EXPECT_STREQ(step, c.step);
  // Comparing the names makes a mismatch readable in the log. It is as strict as comparing the
  // kinds only while no two share a name, which EachHasANameOfItsOwn checks.
  EXPECT_STREQ(failureKindName(classifyFailure(c.hr, step)), failureKindName(c.kind));
  // A failed query leaves the result without a sample rate, so a caller cannot mistake it for a
  // usable format.
  EXPECT_EQ(got.sampleRate, 0u);
  expectGivenBack(sim::record());
}

// The rows follow the order of the query's steps. Four of them fail at GetDefaultAudioEndpoint and
// differ only in the code, which alone separates NotFound, NoServer, NoAnswer and Refused. In the
// last row no call reports an error, so the E_FAIL has to come from the query's own check for
// null.
const FailureCase kFailures[] = {
    {"no enumerator",
     {Call::CoCreateInstance, 1, REGDB_E_CLASSNOTREG},
     true,
     false,
     "CoCreateInstance",
     REGDB_E_CLASSNOTREG,
     FailureKind::Other},
    {"no default device", {}, false, false, "GetDefaultAudioEndpoint", E_NOTFOUND, FailureKind::NotFound},
    {"the server is gone",
     {Call::GetDefaultAudioEndpoint, 1, AUDCLNT_E_SERVICE_NOT_RUNNING},
     true,
     false,
     "GetDefaultAudioEndpoint",
     AUDCLNT_E_SERVICE_NOT_RUNNING,
     FailureKind::NoServer},
    {"the server does not answer",
     {Call::GetDefaultAudioEndpoint, 1, E_TIMEOUT},
     true,
     false,
     "GetDefaultAudioEndpoint",
     E_TIMEOUT,
     FailureKind::NoAnswer},
    {"the server is full",
     {Call::GetDefaultAudioEndpoint, 1, E_CONNECTION_REFUSED},
     true,
     false,
     "GetDefaultAudioEndpoint",
     E_CONNECTION_REFUSED,
     FailureKind::Refused},
    {"the device went away",
     {Call::Activate, 1, AUDCLNT_E_DEVICE_INVALIDATED},
     true,
     false,
     "Activate",
     AUDCLNT_E_DEVICE_INVALIDATED,
     FailureKind::Gone},
    {"no mix format",
     {Call::GetMixFormat, 1, E_OUTOFMEMORY},
     true,
     false,
     "GetMixFormat",
     E_OUTOFMEMORY,
     FailureKind::Other},
    {"a null mix format", {}, true, true, "GetMixFormat", E_FAIL, FailureKind::Other},
};
INSTANTIATE_TEST_SUITE_P(Failures, FailedQuery, ::testing::ValuesIn(kFailures));

// Not found means no such device only where an endpoint is looked up.
TEST(FailureKinds, NotFoundOnlyFromALookup) {
  // The step matters only for the codes that can mean "no such device"; the codes for a lost
  // device or server keep their kind at other steps. "GetDeviceX" makes sure the step is compared
  // as a whole and not by its beginning, and the null step that it may be missing.
  const struct {
    HRESULT hr;
    const char* step;
    FailureKind kind;
  } rows[] = {
      {E_NOTFOUND, kDefaultEndpointStep, FailureKind::NotFound},
      {E_NOTFOUND, kDeviceStep, FailureKind::NotFound},
      // Wine's GetDevice for an id it has no endpoint for; elsewhere a bad call.
      {E_INVALIDARG, kDeviceStep, FailureKind::NotFound},
      {E_INVALIDARG, kDefaultEndpointStep, FailureKind::Other},
      {E_NOTFOUND, "Activate", FailureKind::Other},
      {E_NOTFOUND, nullptr, FailureKind::Other},
      {E_NOTFOUND, "GetDeviceX", FailureKind::Other},
      {AUDCLNT_E_DEVICE_INVALIDATED, "GetNextPacketSize", FailureKind::Gone},
      {AUDCLNT_E_SERVICE_NOT_RUNNING, "GetNextPacketSize", FailureKind::NoServer},
      {E_TIMEOUT, "Start", FailureKind::NoAnswer},
      {E_CONNECTION_REFUSED, "Activate", FailureKind::Refused},
      {AUDCLNT_E_UNSUPPORTED_FORMAT, "Initialize", FailureKind::Other},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message. The null check is needed because building a std::string
    // from a null pointer is undefined. The code is shown as unsigned decimal, so E_INVALIDARG,
    // 0x80070057, reads 2147942487.
    SCOPED_TRACE(std::string(row.step ? row.step : "(no step)") + " " + std::to_string(static_cast<uint32_t>(row.hr)));
    EXPECT_STREQ(failureKindName(classifyFailure(row.hr, row.step)), failureKindName(row.kind));
  }
}

TEST(FailureKinds, EachHasANameOfItsOwn) {
  std::set<std::string> names;
  // A set keeps equal names once, so a kind that took over another's name would leave its own
  // missing from the comparison. A kind added to the list needs its name added here too.
  for (FailureKind kind : kFailureKinds) names.insert(failureKindName(kind));
  EXPECT_EQ(names, (std::set<std::string>{"notFound", "gone", "noServer", "noAnswer", "refused", "appNotFound",
                                          "appEnded", "unsupported", "other"}));
}

TEST(DeviceNames, TravelAsUtf16AndBack) {
  // The texts cover the empty string, plain ASCII, and characters of two, three and four UTF-8
  // bytes. The four-byte one needs a surrogate pair in UTF-16, so both directions must handle
  // pairs.
  for (const std::string text :
       {"", "Null Output", "Lautsprecher (Realtek\xC2\xAE Audio)", "\xE9\x9F\xB3 \xF0\x9F\x94\x8A"}) {
    // The string comes from the COM task allocator and belongs to the caller, hence CoTaskMemFree
    // below and not free or delete.
    LPWSTR wide = platform::taskString(text);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(utf8Of(wide), text);
    CoTaskMemFree(wide);
  }
  // 0xD800 is the first half of a surrogate pair with no second half after it. It must become
  // U+FFFD, three bytes in UTF-8, without swallowing the letter that follows.
  const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
  // The literal is split because a hex escape takes every hex digit that follows, and the b would
  // be read as one.
  EXPECT_EQ(utf8Of(lone),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace

namespace {

// Counts what the enumerator's registration hands on.
class Client final : public IMMNotificationClient {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  // Only counts and never deletes: the test keeps the client on its stack.
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  // Flow and role are written as their enum numbers, so a default render device for the console
  // role reads "0 0" and then the id.
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    calls.push_back(std::to_string(flow) + " " + std::to_string(role) + " " + utf8Of(id));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

  // Starts at one for the test's own hold, so a registration shows as two.
  ULONG references = 1;
  std::vector<std::string> calls;
};

TEST(EndpointNotifications, ReachTheClientFromRegistrationToUnregistration) {
  sim::reset(sim::Script());
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&enumerator)),
            S_OK);
  Client client;
  EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(nullptr), E_POINTER);
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
  // The backend holds a reference while registered.
  EXPECT_EQ(client.references, 2u);
  // One announcement arrives as three calls, one for each role, in role order. They are read
  // straight afterwards, so they must have been made before this returns.
  sim::announceDefault("other");
  EXPECT_EQ(client.calls, (std::vector<std::string>{"0 0 other", "0 1 other", "0 2 other"}));
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
  EXPECT_EQ(client.references, 1u);
  EXPECT_EQ(sim::notificationClients(), 0u);
  // Announced with nobody registered: the count must stay at the three calls from before.
  sim::announceDefault("third");
  EXPECT_EQ(client.calls.size(), 3u);
  // A second removal finds no such client and must say so, without dropping a reference it no
  // longer holds.
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), E_NOTFOUND);
  enumerator->Release();
}

}  // namespace
