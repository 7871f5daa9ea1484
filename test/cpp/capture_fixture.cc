#include "capture_fixture.h"

#include <cstdio>
#include <memory>

namespace {

std::vector<Wake> gWakes;
HANDLE gRunEvent = nullptr;
std::unique_ptr<Capture> gCapture;

void drainIntoWakes() {
  Wake wake{{}, cap().threadEnded.load(), {}};
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  PacketMeta meta;
  while (cap().queue.peek(&data, &bytes, &meta)) {
    wake.packets.emplace_back(data, data + bytes);
    wake.metas.push_back(meta);
    cap().queue.pop();
  }
  gWakes.push_back(std::move(wake));
}

void collect(HANDLE event) {
  if (event == gRunEvent) drainIntoWakes();
}

}  // namespace

Capture& cap() { return *gCapture; }

void CaptureTest::SetUp() { gCapture = std::make_unique<Capture>(CaptureOptions::forClass()); }

void CaptureTest::TearDown() {
  sim::setEventObserver(nullptr);
  if (cap().pDevice) cap().pDevice->Release();
  if (cap().hDataReady) CloseHandle(cap().hDataReady);
  gRunEvent = nullptr;
  gWakes.clear();
  // A fresh one, for a test that tears down between its own runs.
  gCapture = std::make_unique<Capture>(CaptureOptions::forClass());
  sim::reset(sim::Script{});
}

void CaptureTest::prepare(const sim::Script& script, bool observe) {
  sim::reset(script);
  testing::internal::CaptureStdout();
  createDevice(cap());
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(cap().pDevice, nullptr);
  ASSERT_NE(cap().hDataReady, nullptr);
  gRunEvent = cap().hDataReady;
  gWakes.clear();
  sim::clearRecord();
  if (observe) sim::setEventObserver(collect);
}

void CaptureTest::prepareStream(const sim::Script& script, CaptureOptions options) {
  sim::reset(script);
  options.wake = [](void*) { drainIntoWakes(); };
  gCapture = std::make_unique<Capture>(options);
  gRunEvent = nullptr;
  gWakes.clear();
}

std::string CaptureTest::run(Ending ending, uint8_t capturing) {
  Capture& c = cap();
  c.queue.clear();
  c.bCapturing.store(capturing);
  c.runEvent.store(c.hDataReady);
  testing::internal::CaptureStdout();
  HANDLE thread = beginCaptureThread(c);
  EXPECT_NE(thread, nullptr);
  if (ending == Ending::StopAfterScript) {
    EXPECT_TRUE(sim::waitExhausted(1, 5000)) << "the scripted polls were not all served";
    c.bCapturing.store(0);
  }
  if (thread && WaitForSingleObject(thread, 10000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the capture thread did not end";
    c.bCapturing.store(0);
    WaitForSingleObject(thread, INFINITE);
  }
  if (thread) CloseHandle(thread);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::vector<uint64_t> CaptureTest::countedPolls(const std::vector<unsigned>& extraPolls) {
  Capture& c = cap();
  c.queue.clear();
  c.bCapturing.store(1);
  HANDLE thread = beginCaptureThread(c);
  EXPECT_NE(thread, nullptr);
  std::vector<uint64_t> counted;
  for (const unsigned extra : extraPolls) {
    EXPECT_TRUE(sim::waitExhausted(extra, 10000)) << "not " << extra << " polls past the script";
    counted.push_back(c.polls.load());
  }
  c.bCapturing.store(0);
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  return counted;
}

const std::vector<Wake>& CaptureTest::wakes() const { return gWakes; }

std::vector<Bytes> CaptureTest::drainQueue() {
  std::vector<Bytes> out;
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  while (cap().queue.peek(&data, &bytes)) {
    out.emplace_back(data, data + bytes);
    cap().queue.pop();
  }
  return out;
}

namespace fmt {
Bytes floatStereo(DWORD rate) { return sim::waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, rate, 32, 8); }
Bytes extensibleFloat(WORD channels, DWORD rate) {
  return sim::extensibleFormat(channels, rate, 32, 32, 0, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}
Bytes pcm(WORD channels, DWORD rate, WORD bits) {
  return sim::waveFormat(WAVE_FORMAT_PCM, channels, rate, bits, static_cast<WORD>(channels * bits / 8));
}
}  // namespace fmt

sim::Packet packet(UINT32 frames, DWORD flags) {
  sim::Packet p;
  p.frames = frames;
  p.flags = flags;
  return p;
}

Bytes expectedStream(const sim::Record& record) {
  Bytes out;
  for (const sim::Handout& h : record.handouts) {
    if (h.flags & AUDCLNT_BUFFERFLAGS_SILENT) out.insert(out.end(), h.bytes.size(), 0);
    else out.insert(out.end(), h.bytes.begin(), h.bytes.end());
  }
  return out;
}

Bytes concat(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const Bytes& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Bytes> stagedPackets(const std::vector<Wake>& wakes) {
  std::vector<Bytes> out;
  for (const Wake& w : wakes) out.insert(out.end(), w.packets.begin(), w.packets.end());
  return out;
}

void expectCleanedUp(const sim::Record& r) {
  using sim::Call;
  unsigned started = 0;
  unsigned scheduled = 0;
  for (const sim::TraceEntry& e : r.trace) {
    if (e.call == Call::Start && SUCCEEDED(e.hr)) ++started;
    if (e.call == Call::Scheduler && SUCCEEDED(e.hr)) ++scheduled;
  }
  EXPECT_EQ(r.count(Call::Stop), started);
  EXPECT_EQ(r.count(Call::RevertScheduler), scheduled);
  EXPECT_EQ(r.captureClientRefs, 0);
  EXPECT_EQ(r.audioClientRefs, 0);
  EXPECT_EQ(r.count(Call::FreeFormat), r.formatHandedOut ? 1u : 0u);
  EXPECT_EQ(r.count(Call::CoInitialize), 1u);
  EXPECT_EQ(r.count(Call::CoUninitialize), 1u);
  // A construction's reference stays; a stream's own endpoint goes with it.
  EXPECT_EQ(r.deviceRefs, cap().pDevice ? 1 : 0) << "a reference was left behind";
  EXPECT_TRUE(r.protocolErrors.empty()) << r.protocolErrors.front();
  EXPECT_TRUE(cap().threadEnded.load());
  if (cap().options.wake) {
    EXPECT_TRUE(!gWakes.empty() && gWakes.back().ended) << "the stream's last wake-up marks the end";
    return;
  }
  // The thread's last act: mark the end, then set the event.
  ASSERT_FALSE(r.trace.empty());
  EXPECT_EQ(r.trace.back().call, Call::SetEvent);
  EXPECT_EQ(r.trace.back().value, reinterpret_cast<uintptr_t>(cap().hDataReady));
}
