/*
 * Drives one capture at a time on the simulated backend, the class's or a stream's, and gathers
 * what it staged as a list of wakes. A test prepares a script, runs the capture thread to its end,
 * and then reads the wakes and the backend's record. The class's queue is drained by an observer
 * of its event and the stream's by its delivery calls, and both append to the same global list.
 * That list has no lock: the run joins the capture thread before it returns, and the test reads
 * afterwards. Teardown replaces all this shared state, so several runs can follow each other in
 * one test.
 */
#include "capture_fixture.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

std::vector<Wake> gWakes;
// Null for a stream, which is woken through its delivery and has no event here.
HANDLE gRunEvent = nullptr;
std::unique_ptr<ClassCapture> gClass;
// While this is set, cap() gives the stream's run and not the class's.
std::unique_ptr<CaptureRun> gStream;

void drainIntoWakes() {
  // The end flag is read before the queue is drained, so a wake marked as ended also holds
  // everything staged before the flag was set. A wake is added even when the queue is empty.
  Wake wake{{}, cap().threadEnded.load(), {}};
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;
  PacketMeta meta;
  while (cap().queue.peek(&data, &bytes, &meta)) {
    // The bytes are copied before pop(), because `data` points at the queue's own storage.
    wake.packets.emplace_back(data, data + bytes);
    wake.metas.push_back(meta);
    cap().queue.pop();
  }
  gWakes.push_back(std::move(wake));
}

// The observer is told of the backend's events in general, so sets of others are ignored.
void collect(HANDLE event) {
  if (event == gRunEvent) drainIntoWakes();
}

// Wakes as a stream's capture is woken: once the format is out, for each
// poll that staged something, and at the end.
class DrainingDelivery final : public Delivery {
 public:
  void staged() override {}
  void polled(bool stagedAny, bool first) override {
    // The first poll adds a wake even if nothing was staged, which is how the format's
    // announcement shows up.
    if (stagedAny || first) drainIntoWakes();
  }
  void ended(bool) override { drainIntoWakes(); }
};
DrainingDelivery gDraining;

// Runs the thread until it ends by itself or `limitMs` pass; false then.
bool awaitEnd(CaptureRun& c, DWORD limitMs) {
  // Counts sleeps of at least 1 ms and not the clock, so the real wait can be longer than the
  // limit. On false the thread has not been joined, and the caller has to stop and join it.
  for (DWORD waited = 0; !c.threadEnded.load(); waited += 1) {
    if (waited >= limitMs) return false;
    // Not the platform's Sleep, which the backend records.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  c.join();
  return true;
}

}  // namespace

CaptureRun& cap() { return gStream ? *gStream : gClass->run; }
ClassCapture& classCap() { return *gClass; }

void CaptureTest::SetUp() { gClass = std::make_unique<ClassCapture>(); }

// The order matters. The observer goes first so that the stopping thread adds no more wakes, then
// the thread is stopped and joined, and only after that are the run, the endpoint and the event it
// uses let go.
void CaptureTest::TearDown() {
  sim::setEventObserver(nullptr);
  cap().capturing.store(0);
  cap().join();
  gStream.reset();
  if (gClass->pDevice) gClass->pDevice->Release();
  if (gClass->hDataReady) CloseHandle(gClass->hDataReady);
  gRunEvent = nullptr;
  gWakes.clear();
  // A fresh one, for a test that tears down between its own runs.
  gClass = std::make_unique<ClassCapture>();
  sim::reset(sim::Script{});
}

void CaptureTest::prepare(const sim::Script& script, bool observe) {
  sim::reset(script);
  // What the construction prints is captured and dropped, so that it does not mix with the output
  // run() returns.
  testing::internal::CaptureStdout();
  control::createDevice(classCap());
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  // A failed assertion here returns from prepare() only; the calling test goes on.
  ASSERT_NE(classCap().pDevice, nullptr);
  ASSERT_NE(classCap().hDataReady, nullptr);
  gRunEvent = classCap().hDataReady;
  gWakes.clear();
  // Drops the construction's calls, so the record holds just those of the run. The observer is set
  // after this for the same reason.
  sim::clearRecord();
  if (observe) sim::setEventObserver(collect);
}

void CaptureTest::prepareStream(const sim::Script& script, StreamRequest request) {
  sim::reset(script);
  // The run keeps using gDraining from its own thread, which works because that object is static
  // and outlives every run.
  gStream = std::make_unique<CaptureRun>(std::move(request), gDraining);
  gRunEvent = nullptr;
  gWakes.clear();
}

namespace {
bool startRun(CaptureRun& c) {
  if (c.isStream) return c.start();
  classCap().runEvent.store(classCap().hDataReady);
  // As a start does: without an event the run ends before it sets up.
  return c.start(classCap().hDataReady ? classCap().pDevice : nullptr);
}
}  // namespace

// The `capturing` flag is set before the thread starts, as clearing it is what stops the loop.
// With StopAfterScript it is cleared once the backend has served a poll past the script.
std::string CaptureTest::run(Ending ending, uint8_t capturing) {
  CaptureRun& c = cap();
  c.queue.clear();
  c.capturing.store(capturing);
  testing::internal::CaptureStdout();
  const bool started = startRun(c);
  EXPECT_TRUE(started);
  if (ending == Ending::StopAfterScript) {
    EXPECT_TRUE(sim::waitExhausted(1, 5000)) << "the scripted polls were not all served";
    c.capturing.store(0);
  }
  if (started && !awaitEnd(c, 10000)) {
    // Still stops and joins the thread after reporting, so that it cannot run on into the next
    // test.
    ADD_FAILURE() << "the capture thread did not end";
    c.capturing.store(0);
    c.join();
  }
  // Pushes out what is left in the stdio buffer, which the captured text would otherwise lack.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::vector<uint64_t> CaptureTest::countedPolls(const std::vector<unsigned>& extraPolls) {
  CaptureRun& c = cap();
  c.queue.clear();
  c.capturing.store(1);
  EXPECT_TRUE(startRun(c));
  std::vector<uint64_t> counted;
  // Each number counts from the end of the script and not from the previous wait, so they have to
  // rise: {2, 5} reads the counter at the second and fifth poll past it.
  for (const unsigned extra : extraPolls) {
    EXPECT_TRUE(sim::waitExhausted(extra, 10000)) << "not " << extra << " polls past the script";
    counted.push_back(c.polls.load());
  }
  c.capturing.store(0);
  c.join();
  return counted;
}

const std::vector<Wake>& CaptureTest::wakes() const { return gWakes; }

// For a run prepared without the observer, whose packets are still queued when it ends.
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
  // The block size is in bytes: 2 channels of 24 bits give 6.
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
    // A silent packet keeps its length but its bytes are ignored, whatever the buffer held.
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
    // Only a Start that succeeded needs a Stop, and likewise for the scheduler, so failed calls
    // are not counted.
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
  EXPECT_EQ(r.deviceRefs, !cap().isStream && classCap().pDevice ? 1 : 0) << "a reference was left behind";
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(r.protocolErrors.empty()) << r.protocolErrors.front();
  EXPECT_TRUE(cap().threadEnded.load());
  if (cap().isStream) {
    EXPECT_TRUE(!gWakes.empty() && gWakes.back().ended) << "the stream's last wake-up marks the end";
    // The checks below concern the class's event, which a stream does not have.
    return;
  }
  // The thread's last act: mark the end, then set the event.
  ASSERT_FALSE(r.trace.empty());
  EXPECT_EQ(r.trace.back().call, Call::SetEvent);
  EXPECT_EQ(r.trace.back().value, reinterpret_cast<uintptr_t>(classCap().hDataReady));
}
