// Faults of the server, the sink and the connection: the next call fails,
// nothing hangs, and a stream never moves on to another source; no server,
// a stopped one, or one without sinks, gives no endpoint within the bound,
// each with a result of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/device_query.h"
#include "engine/failure.h"

#include "pulse_support.h"

namespace {

using namespace pulse_test;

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
  const auto stopped = Clock::now();
  const HRESULT hr = c.drainUntilFailure(2000, &slowest);
  const auto told = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
  // Its silence is told, once it has lasted a quarter second, as a stall.
  EXPECT_EQ(hr, E_TIMEOUT) << std::hex << hr;
  EXPECT_GE(told, 250);
  EXPECT_LT(told, 1000);
  // Told, not ended: once the server answers again, so does the stream.
  kill(pid, SIGCONT);
  const auto resumed = Clock::now();
  HRESULT after = E_TIMEOUT;
  while (after == E_TIMEOUT && msSince(resumed) < 1000) after = c.drainUntilFailure(100, &slowest);
  EXPECT_EQ(after, S_OK) << std::hex << after;
  EXPECT_EQ(c.drainUntilFailure(300, &slowest), S_OK);
  const int64_t closing = c.close();
  EXPECT_LT(slowest, 20);
  EXPECT_LT(closing, 100);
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
  DeviceFormat unknown;
  const char* step = nullptr;
  EXPECT_EQ(queryFormat("no-such-sink", &unknown, &step), E_NOTFOUND);
  EXPECT_TRUE(classifyFailure(E_NOTFOUND, step) == FailureKind::NotFound);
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

// The format query and the device list tell a server that did not answer
// from one that is not there, and both from a missing device: the first
// costs the backend's whole budget.
TEST(PulseNoServer, CreateDeviceFindsNoEndpointWithinTheBound) {
  const std::string silentPath = "/tmp/velora-silent-" + std::to_string(getpid());
  SilentListener silent(silentPath);
  ASSERT_TRUE(silent.ok());
  const struct {
    const char* name;
    std::string server;
    HRESULT query;
    FailureKind kind;
    int64_t queryAtLeastMs;
  } rows[] = {
      {"no socket", "unix:/nonexistent/velora/no-server", AUDCLNT_E_SERVICE_NOT_RUNNING, FailureKind::NoServer, 0},
      {"socket that never answers", "unix:" + silentPath, E_TIMEOUT, FailureKind::NoAnswer, 500},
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
    EXPECT_STREQ(failureKindName(classifyFailure(row.query, step)), failureKindName(row.kind));
    EXPECT_GE(elapsed, row.queryAtLeastMs);
    EXPECT_LT(elapsed, 700);

    std::vector<DeviceFormat> devices;
    begun = Clock::now();
    EXPECT_EQ(listDevices(&devices, &step), row.query) << std::hex << row.query;
    elapsed = msSince(begun);
    EXPECT_STREQ(step, "EnumAudioEndpoints");
    EXPECT_GE(elapsed, row.queryAtLeastMs);
    EXPECT_LT(elapsed, 700);
  }
}

// A server that is there but stopped (SIGSTOP) is no server that is gone,
// and no missing sink: every lookup says it did not answer, in its budget.
TEST(PulseNoServer, StoppedServerDidNotAnswer) {
  SoundServer server;
  ASSERT_TRUE(server.start(48000, 2));
  const pid_t pid = server.pid();
  ASSERT_GT(pid, 0);
  CoInitialize(nullptr);
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&enumerator)),
            S_OK);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const std::u16string id = utf16Of("velora_sink");
  const struct {
    const char* name;
    std::function<HRESULT()> call;
  } calls[] = {
      {"the default endpoint",
       [&] {
         IMMDevice* device = nullptr;
         return enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
       }},
      {"an endpoint by id",
       [&] {
         IMMDevice* device = nullptr;
         return enumerator->GetDevice(reinterpret_cast<LPCWSTR>(id.c_str()), &device);
       }},
      {"every endpoint",
       [&] {
         IMMDeviceCollection* all = nullptr;
         return enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &all);
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const Clock::time_point begun = Clock::now();
    EXPECT_EQ(c.call(), E_TIMEOUT);
    const int64_t elapsed = msSince(begun);
    EXPECT_GE(elapsed, 500);
    EXPECT_LT(elapsed, 700);
  }
  kill(pid, SIGCONT);
  enumerator->Release();
  CoUninitialize();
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
  EXPECT_TRUE(classifyFailure(E_NOTFOUND, step) == FailureKind::NotFound);
  // And the same server finds one again once a sink is back.
  ASSERT_EQ(server.script({"add-sink", "velora_sink"}), 0);
  EXPECT_EQ(createDeviceLog(), kCreateLine);
  EXPECT_NE(gCapture.pDevice, nullptr);
  releaseDevice();
}

}  // namespace
