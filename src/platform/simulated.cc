// The audio backend of the test targets; see simulated.h.
#include "simulated.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace sim {
namespace {

// Plays a scripted WASAPI capture endpoint to the code under test and writes down what that code
// did. CoCreateInstance leads to the enumerator, then the device, the audio client and the capture
// client, all working on one State behind one mutex. A scripted call takes the lock, asks
// injected() for a failure, checks the order of calls and adds a trace entry. reset() loads a
// Script and starts an empty Record before a run; record() copies the result out, also while
// another thread is still polling.
constexpr size_t kCallKinds = static_cast<size_t>(Call::SetEvent) + 1;

// The mutex is not recursive, so the helpers that take a State& expect it held and never lock it
// themselves. poll and packet form the cursor into script.polls: the round being drained and the
// next packet in it.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool active = false;
  Script script;
  Record record;
  // Indexed by Call, so a kind with a value above SetEvent's would fall outside the array.
  unsigned calls[kCallKinds] = {};

  bool initialised = false;
  bool started = false;
  WORD streamBlockAlign = 0;
  size_t poll = 0;
  size_t packet = 0;
  // Size queries made after the last scripted poll was used up; waitExhausted() waits for this to
  // grow.
  unsigned exhaustedPolls = 0;
  // Set by ReleaseBuffer and cleared by the next size query, which is how that query is told from
  // one at the top of a polling round.
  bool afterRelease = false;
  bool holding = false;
  UINT32 heldFrames = 0;
  // Backs the pointer GetBuffer gives out; the next packet overwrites it and may move it.
  std::vector<uint8_t> held;
  uint64_t streamOffset = 0;
  // Keeps its address after the free, so that a second free of the same pointer can be recognised.
  void* format = nullptr;
  bool formatFreed = false;
  void (*observer)(HANDLE) = nullptr;
};

State& state() {
  static State* instance = new State;  // never destroyed: a late call at exit stays safe
  return *instance;
}

using Lock = std::unique_lock<std::mutex>;

void trace(State& s, Call call, HRESULT hr, uint64_t value) { s.record.trace.push_back({call, hr, value}); }

// Counts the call and gives the failure scripted for it, or S_OK.
HRESULT injected(State& s, Call call) {
  // Incremented before the comparison, so nth counts from 1: a failure with nth 2 lets the first
  // call through and hits the second. If two entries match, the earlier one in the script wins.
  const unsigned n = ++s.calls[static_cast<size_t>(call)];
  for (const Failure& f : s.script.failures)
    if (f.call == call && f.nth == n) return f.hr;
  return S_OK;
}

void protocolError(State& s, const std::string& what) { s.record.protocolErrors.push_back(what); }

// Null at the end of a round as well as at the end of the script; an empty round gives null at
// once.
const Packet* currentPacket(State& s) {
  if (s.poll >= s.script.polls.size()) return nullptr;
  const Poll& poll = s.script.polls[s.poll];
  return s.packet < poll.size() ? &poll[s.packet] : nullptr;
}

// Reference counts live in the record, where tests look for leaks and
// over-releases.
template <typename Interface, int Record::*Refs>
struct Object : Interface {
  explicit Object(const char* name) : name_(name) {}

  // Refuses every interface, leaving the counts alone; references come from the calls that hand an
  // object out and from AddRef().
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    State& s = state();
    Lock lock(s.mutex);
    return static_cast<ULONG>(++(s.record.*Refs));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    State& s = state();
    Lock lock(s.mutex);
    int& refs = s.record.*Refs;
    // The count stays at 0 and the mistake goes into the record, so a test can report it after the
    // run.
    if (refs <= 0) {
      protocolError(s, std::string("over-release of ") + name_);
      return 0;
    }
    // Reaching 0 destroys nothing, as the objects live as long as the process.
    return static_cast<ULONG>(--refs);
  }

 private:
  const char* name_;
};

// Walks the script one packet at a time. With one poll of packets A and B, the size queries give
// A's frames, then B's after A's release, then 0, which moves the cursor to the next poll.
struct CaptureClient final : Object<IAudioCaptureClient, &Record::captureClientRefs> {
  CaptureClient() : Object("capture client") {}

  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    State& s = state();
    Lock lock(s.mutex);
    // The two places a capture loop asks from are counted apart, so a script can fail one without
    // counting calls of the other.
    const Call kind = s.afterRelease ? Call::SizeAfterPacket : Call::SizeAtTop;
    s.afterRelease = false;
    if (!frames) return E_POINTER;
    *frames = 0;
    if (s.holding) protocolError(s, "size query while a packet is held");
    HRESULT hr = injected(s, kind);
    if (SUCCEEDED(hr)) {
      if (s.poll < s.script.polls.size()) {
        if (const Packet* p = currentPacket(s)) {
          *frames = p->frames;
        } else {
          // The end of a round is reported once as 0 frames, and the same query steps to the next
          // round. An empty poll thus costs exactly one query.
          ++s.poll;
          s.packet = 0;
        }
      } else if (kind == Call::SizeAtTop) {
        // whenExhausted decides how the run goes on: a success keeps answering 0 frames, a failure
        // is what the caller sees from here on.
        ++s.exhaustedPolls;
        hr = s.script.whenExhausted;
      }
    }
    trace(s, kind, hr, *frames);
    // Both values waitExhausted() tests, poll and exhaustedPolls, change in this method.
    s.changed.notify_all();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                      UINT64* qpcPosition) override {
    State& s = state();
    Lock lock(s.mutex);
    // Returns before injected(), so a call with a null argument does not shift the nth of later
    // failures.
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    if (s.holding) protocolError(s, "GetBuffer while a packet is held");
    HRESULT hr = injected(s, Call::GetBuffer);
    const Packet* p = currentPacket(s);
    if (SUCCEEDED(hr) && !p) hr = AUDCLNT_S_BUFFER_EMPTY;
    // Compares with S_OK because AUDCLNT_S_BUFFER_EMPTY is itself a success code and comes without
    // a packet.
    if (hr != S_OK) {
      trace(s, Call::GetBuffer, hr, 0);
      return hr;
    }
    const size_t generated = static_cast<size_t>(p->frames) * s.streamBlockAlign;
    // The filler shows up wherever the script gave no bytes, and in silent packets, whose content
    // a reader must not use. With 10 frames of 4 bytes and 8 scripted bytes, 40 bytes are held and
    // the last 32 are 0xA5.
    s.held.assign(generated > p->bytes.size() ? generated : p->bytes.size(), 0xA5);
    if (!p->bytes.empty()) {
      std::memcpy(s.held.data(), p->bytes.data(), p->bytes.size());
    } else if (!(p->flags & AUDCLNT_BUFFERFLAGS_SILENT)) {
      for (size_t i = 0; i < generated; ++i) s.held[i] = patternByte(s.streamOffset + i);
    }
    // Silent and scripted packets advance the offset too, so the pattern depends on the position
    // in the stream. After a silent packet of 40 bytes, the next generated one starts at
    // patternByte(40).
    s.streamOffset += generated;
    s.holding = true;
    s.heldFrames = p->frames;
    *data = s.held.data();
    *frames = p->frames;
    *flags = p->flags;
    if (devicePosition) *devicePosition = 0;
    if (qpcPosition) *qpcPosition = 0;
    // Keeps a copy, since held is reused; scripted bytes beyond the packet's whole frames are left
    // out.
    s.record.handouts.push_back({p->frames, p->flags, std::vector<uint8_t>(s.held.begin(), s.held.begin() + generated)});
    trace(s, Call::GetBuffer, S_OK, p->frames);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override {
    State& s = state();
    Lock lock(s.mutex);
    const HRESULT hr = injected(s, Call::ReleaseBuffer);
    // Traced before the order check, so a release without a packet shows the injected result here
    // and AUDCLNT_E_OUT_OF_ORDER to the caller.
    trace(s, Call::ReleaseBuffer, hr, framesRead);
    if (!s.holding) {
      protocolError(s, "ReleaseBuffer without a packet");
      return AUDCLNT_E_OUT_OF_ORDER;
    }
    // WASAPI allows a release of either the whole packet or 0 frames; a part of it is recorded as
    // an error.
    if (framesRead != s.heldFrames && framesRead != 0)
      protocolError(s, "ReleaseBuffer of " + std::to_string(framesRead) + " frames, got " +
                           std::to_string(s.heldFrames));
    // Runs whatever hr is: an injected failure still ends the hold and moves the cursor on.
    s.holding = false;
    ++s.packet;
    s.afterRelease = true;
    return hr;
  }
};

struct AudioClient final : Object<IAudioClient, &Record::audioClientRefs> {
  AudioClient() : Object("audio client") {}

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                                       REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                       LPCGUID sessionGuid) override {
    State& s = state();
    Lock lock(s.mutex);
    HRESULT hr = injected(s, Call::Initialize);
    Record& r = s.record;
    // The arguments are stored before the outcome is settled, so a refused attempt can be examined
    // too; a later call overwrites them.
    r.shareMode = shareMode;
    r.streamFlags = streamFlags;
    r.bufferDuration = bufferDuration;
    r.periodicity = periodicity;
    r.sessionGuidNull = sessionGuid == nullptr;
    if (format) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(format);
      // cbSize has no meaning for plain PCM and may hold anything there, so it is counted for the
      // other tags only.
      const size_t size = sizeof(WAVEFORMATEX) + (format->wFormatTag == WAVE_FORMAT_PCM ? 0 : format->cbSize);
      r.initFormat.assign(bytes, bytes + size);
    }
    // An injected failure takes precedence over the checks below it, and a failed call leaves the
    // client uninitialised, so it can be tried again.
    if (SUCCEEDED(hr) && !format) hr = E_POINTER;
    if (SUCCEEDED(hr) && s.initialised) hr = AUDCLNT_E_ALREADY_INITIALIZED;
    if (SUCCEEDED(hr)) {
      s.initialised = true;
      // GetBuffer turns frames into bytes with this.
      s.streamBlockAlign = format->nBlockAlign;
    }
    trace(s, Call::Initialize, hr, 0);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
    State& s = state();
    Lock lock(s.mutex);
    HRESULT hr = injected(s, Call::GetBufferSize);
    if (SUCCEEDED(hr) && !s.initialised) hr = AUDCLNT_E_NOT_INITIALIZED;
    if (frames) *frames = SUCCEEDED(hr) ? s.script.bufferFrames : 0;
    trace(s, Call::GetBufferSize, hr, frames ? *frames : 0);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
    State& s = state();
    Lock lock(s.mutex);
    if (!format) return E_POINTER;
    *format = nullptr;
    const HRESULT hr = injected(s, Call::GetMixFormat);
    trace(s, Call::GetMixFormat, hr, 0);
    // nullMixFormat gives a success with a null pointer, which the caller has to cope with.
    if (FAILED(hr) || s.script.nullMixFormat) return hr;
    const std::vector<uint8_t>& bytes = s.script.mixFormat;
    // Never smaller than a WAVEFORMATEXTENSIBLE, as the engine may read one.
    const size_t size = bytes.size() > sizeof(WAVEFORMATEXTENSIBLE) ? bytes.size() : sizeof(WAVEFORMATEXTENSIBLE);
    // Zeroed, so a short scripted format reads as zeros past its end.
    void* copy = std::calloc(1, size);
    if (!copy) return E_OUTOFMEMORY;
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    // One format per reset() is the rule, even if the first was freed, because s.format is not
    // cleared by the free.
    if (s.format) protocolError(s, "second mix format handed out");
    s.format = copy;
    s.formatFreed = false;
    s.record.formatHandedOut = true;
    *format = static_cast<WAVEFORMATEX*>(copy);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE Start() override {
    State& s = state();
    Lock lock(s.mutex);
    HRESULT hr = injected(s, Call::Start);
    if (SUCCEEDED(hr) && !s.initialised) hr = AUDCLNT_E_NOT_INITIALIZED;
    if (SUCCEEDED(hr) && s.started) hr = AUDCLNT_E_NOT_STOPPED;
    if (SUCCEEDED(hr)) s.started = true;
    trace(s, Call::Start, hr, 0);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE Stop() override {
    State& s = state();
    Lock lock(s.mutex);
    HRESULT hr = injected(s, Call::Stop);
    if (SUCCEEDED(hr) && !s.initialised) hr = AUDCLNT_E_NOT_INITIALIZED;
    // S_FALSE is a success code, so stopping an idle stream does not look like a failure.
    if (SUCCEEDED(hr) && !s.started) hr = S_FALSE;
    if (SUCCEEDED(hr)) s.started = false;
    trace(s, Call::Stop, hr, 0);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override;
};

struct Device final : Object<IMMDevice, &Record::deviceRefs> {
  Device() : Object("device") {}
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsctx, PROPVARIANT* params, void** object) override;
};

struct Enumerator final : Object<IMMDeviceEnumerator, &Record::enumeratorRefs> {
  Enumerator() : Object("enumerator") {}
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override;
};

// One object of each kind serves every run, with its reference count in the record; a pointer kept
// across reset() still reaches a live object.
CaptureClient& captureClient() {
  static CaptureClient* object = new CaptureClient;
  return *object;
}
AudioClient& audioClient() {
  static AudioClient* object = new AudioClient;
  return *object;
}
Device& device() {
  static Device* object = new Device;
  return *object;
}
Enumerator& enumerator() {
  static Enumerator* object = new Enumerator;
  return *object;
}

HRESULT AudioClient::GetService(REFIID iid, void** service) {
  State& s = state();
  Lock lock(s.mutex);
  if (!service) return E_POINTER;
  *service = nullptr;
  s.record.serviceIid = iid;
  HRESULT hr = injected(s, Call::GetService);
  if (SUCCEEDED(hr) && !IsEqualGUID(iid, IID_IAudioCaptureClient)) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr) && !s.initialised) hr = AUDCLNT_E_NOT_INITIALIZED;
  if (SUCCEEDED(hr)) {
    // Counted directly, since AddRef() would lock the mutex this method already holds. The other
    // calls that hand out an object do the same.
    ++s.record.captureClientRefs;
    *service = static_cast<IAudioCaptureClient*>(&captureClient());
  }
  trace(s, Call::GetService, hr, 0);
  return hr;
}

HRESULT Device::Activate(REFIID iid, DWORD clsctx, PROPVARIANT* params, void** object) {
  State& s = state();
  Lock lock(s.mutex);
  if (!object) return E_POINTER;
  *object = nullptr;
  s.record.activateIid = iid;
  s.record.activateClsctx = clsctx;
  s.record.activateParamsNull = params == nullptr;
  HRESULT hr = injected(s, Call::Activate);
  if (SUCCEEDED(hr) && !IsEqualGUID(iid, IID_IAudioClient)) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr)) {
    ++s.record.audioClientRefs;
    *object = static_cast<IAudioClient*>(&audioClient());
  }
  trace(s, Call::Activate, hr, 0);
  return hr;
}

HRESULT Enumerator::GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) {
  State& s = state();
  Lock lock(s.mutex);
  if (!endpoint) return E_POINTER;
  *endpoint = nullptr;
  s.record.dataFlow = flow;
  s.record.role = role;
  HRESULT hr = injected(s, Call::GetDefaultAudioEndpoint);
  // A script without an endpoint looks like a machine with no capture or playback device.
  if (SUCCEEDED(hr) && !s.script.endpoint) hr = E_NOTFOUND;
  if (SUCCEEDED(hr)) {
    ++s.record.deviceRefs;
    *endpoint = &device();
  }
  trace(s, Call::GetDefaultAudioEndpoint, hr, 0);
  return hr;
}

// Only its address matters: it is the handle given for a scheduled thread.
char gTaskToken;

}  // namespace

unsigned Record::count(Call call) const {
  unsigned n = 0;
  for (const TraceEntry& e : trace) n += e.call == call;
  return n;
}

// In call order, failed calls included.
std::vector<uint64_t> Record::values(Call call) const {
  std::vector<uint64_t> out;
  for (const TraceEntry& e : trace)
    if (e.call == call) out.push_back(e.value);
  return out;
}

void reset(const Script& script) {
  State& s = state();
  Lock lock(s.mutex);
  // Frees a mix format the last run never gave back; one already freed is skipped.
  if (s.format && !s.formatFreed) std::free(s.format);
  // Until the first reset(), note() drops what it is told.
  s.active = true;
  s.script = script;
  // Reference counts start again at 0, so a reference still held from an earlier run would be
  // reported as an over-release when it is dropped.
  s.record = Record{};
  std::memset(s.calls, 0, sizeof s.calls);
  s.initialised = false;
  s.started = false;
  s.streamBlockAlign = 0;
  s.poll = 0;
  s.packet = 0;
  s.exhaustedPolls = 0;
  s.afterRelease = false;
  s.holding = false;
  s.heldFrames = 0;
  s.held.clear();
  s.streamOffset = 0;
  s.format = nullptr;
  s.formatFreed = false;
  s.observer = nullptr;
}

// Forgets the past but carries the reference counts over, or the later release of objects still
// held would look like over-releases. The call counters stay as well, so nth keeps counting from
// reset().
void clearRecord() {
  State& s = state();
  Lock lock(s.mutex);
  Record fresh;
  fresh.enumeratorRefs = s.record.enumeratorRefs;
  fresh.deviceRefs = s.record.deviceRefs;
  fresh.audioClientRefs = s.record.audioClientRefs;
  fresh.captureClientRefs = s.record.captureClientRefs;
  s.record = std::move(fresh);
}

Record record() {
  State& s = state();
  Lock lock(s.mutex);
  return s.record;
}

// False on timeout. The wait gives up the mutex, which lets the polling thread get on. With
// extraPolls 0 it ends once the last scripted round is drained; with 2 it also needs two empty
// queries after that.
bool waitExhausted(unsigned extraPolls, unsigned timeoutMs) {
  State& s = state();
  Lock lock(s.mutex);
  return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return s.poll >= s.script.polls.size() && s.exhaustedPolls >= extraPolls;
  });
}

void setEventObserver(void (*observer)(HANDLE)) {
  State& s = state();
  Lock lock(s.mutex);
  s.observer = observer;
}

void note(Call call, uint64_t value) {
  State& s = state();
  void (*observer)(HANDLE) = nullptr;
  {
    Lock lock(s.mutex);
    if (!s.active) return;
    trace(s, call, S_OK, value);
    // Copied under the lock, so the call below does not read State without it.
    if (call == Call::SetEvent) observer = s.observer;
  }
  // Outside the lock: an observer may well call back into this backend.
  if (observer) observer(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
}

// A pure function of the offset, so a test can compute any expected byte without replaying the
// stream. Each block of 8 offsets is mixed into one 64-bit word, taken lowest byte first: offset
// 13 is byte 5 of block 1, a shift by 40.
uint8_t patternByte(uint64_t offset) {
  uint64_t z = (offset >> 3) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> ((offset & 7) * 8));
}

// blockAlign is taken as given, not worked out from channels and bits, so a header whose fields
// disagree can be built.
std::vector<uint8_t> waveFormat(WORD tag, WORD channels, DWORD rate, WORD bits, WORD blockAlign) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.nAvgBytesPerSec = rate * blockAlign;
  f.nBlockAlign = blockAlign;
  f.wBitsPerSample = bits;
  f.cbSize = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&f);
  return std::vector<uint8_t>(bytes, bytes + sizeof f);
}

std::vector<uint8_t> extensibleFormat(WORD channels, DWORD rate, WORD bits, WORD validBits, DWORD mask,
                                      const GUID& subFormat) {
  WAVEFORMATEXTENSIBLE f{};
  // Uses the container size, not validBits: 2 channels of 24 bits give 6 bytes.
  const WORD blockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.nAvgBytesPerSec = rate * blockAlign;
  f.Format.nBlockAlign = blockAlign;
  f.Format.wBitsPerSample = bits;
  // Counts only the bytes that follow the WAVEFORMATEX part.
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = validBits;
  f.dwChannelMask = mask;
  f.SubFormat = subFormat;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&f);
  return std::vector<uint8_t>(bytes, bytes + sizeof f);
}

}  // namespace sim

using sim::Call;

HRESULT CoInitialize(LPVOID) {
  sim::State& s = sim::state();
  sim::Lock lock(s.mutex);
  const HRESULT hr = sim::injected(s, Call::CoInitialize);
  sim::trace(s, Call::CoInitialize, hr, 0);
  return hr;
}

// Traced but not counted by injected(), so a script cannot make it fail.
void CoUninitialize() {
  sim::State& s = sim::state();
  sim::Lock lock(s.mutex);
  sim::trace(s, Call::CoUninitialize, S_OK, 0);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsctx, REFIID iid, LPVOID* object) {
  sim::State& s = sim::state();
  sim::Lock lock(s.mutex);
  if (!object) return E_POINTER;
  *object = nullptr;
  // Stored before the identifiers are checked, so a test can see what a refused call asked for.
  s.record.createClsid = clsid;
  s.record.createIid = iid;
  s.record.createClsctx = clsctx;
  s.record.createOuterNull = outer == nullptr;
  HRESULT hr = sim::injected(s, Call::CoCreateInstance);
  if (SUCCEEDED(hr) && !IsEqualGUID(clsid, CLSID_MMDeviceEnumerator)) hr = REGDB_E_CLASSNOTREG;
  if (SUCCEEDED(hr) && !IsEqualGUID(iid, IID_IMMDeviceEnumerator)) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr)) {
    ++s.record.enumeratorRefs;
    *object = static_cast<IMMDeviceEnumerator*>(&sim::enumerator());
  }
  sim::trace(s, Call::CoCreateInstance, hr, 0);
  return hr;
}

void* CoTaskMemAlloc(size_t cb) { return std::malloc(cb); }

void CoTaskMemFree(void* pv) {
  sim::State& s = sim::state();
  sim::Lock lock(s.mutex);
  // Only the mix format is traced; other memory goes straight to free(), null included.
  if (pv && pv == s.format) {
    sim::trace(s, Call::FreeFormat, S_OK, 0);
    if (s.formatFreed) {
      sim::protocolError(s, "mix format freed twice");
      // Leaves before free(), so a double free becomes a recorded error and not a corrupted heap.
      return;
    }
    s.formatFreed = true;
  }
  std::free(pv);
}

HANDLE AvSetMmThreadCharacteristicsA(LPCSTR taskName, LPDWORD taskIndex) {
  sim::State& s = sim::state();
  sim::Lock lock(s.mutex);
  s.record.taskName = taskName ? taskName : "";
  // Any scripted failure becomes a null handle, traced as E_FAIL whatever its code, and taskIndex
  // is left untouched.
  const bool refused = FAILED(sim::injected(s, Call::Scheduler));
  if (taskIndex && !refused) *taskIndex = 1;
  sim::trace(s, Call::Scheduler, refused ? E_FAIL : S_OK, 0);
  return refused ? nullptr : &sim::gTaskToken;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE handle) {
  sim::State& s = sim::state();
  sim::Lock lock(s.mutex);
  // Never set back to true here, so one foreign handle marks the whole record.
  if (handle != &sim::gTaskToken) s.record.revertedOwnHandle = false;
  sim::trace(s, Call::RevertScheduler, S_OK, 0);
  return handle == &sim::gTaskToken;
}
