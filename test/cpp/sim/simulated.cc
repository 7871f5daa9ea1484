// The audio backend of the test targets; see simulated.h.
#include "simulated.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/backend.h"
#include "platform/posix/com.h"
#include "engine/utf16.h"
#include "sessions.h"

namespace sim {
namespace {

// Sizes State::calls, which injected() indexes by the call's value, so ActivateCompleted has to
// stay the last enumerator of Call; one added after it would index past the array.
constexpr size_t kCallKinds = static_cast<size_t>(Call::ActivateCompleted) + 1;

// Where one capture client stands in its endpoint's script.
struct Stream {
  size_t endpoint = 0;
  // An application's client: its index in the script's applications.
  int application = -1;
  // The script position: `poll` indexes the source's polls and `packet` the packets of that poll.
  // A size query that finds no packet left moves to the next poll and sets `packet` back to 0.
  size_t poll = 0;
  size_t packet = 0;
  // Size queries at the top of a poll made after the script ran out, or answered with idle silence
  // then; waitExhausted() waits on this.
  unsigned exhaustedPolls = 0;
  // Set by ReleaseBuffer and cleared by the next size query, which is how that query is told apart
  // from one that opens a poll.
  bool afterRelease = false;
  // True from a successful GetBuffer to its ReleaseBuffer. `heldFrames` is what the release is
  // checked against, and `held` is the memory the caller's pointer refers to.
  bool holding = false;
  UINT32 heldFrames = 0;
  std::vector<uint8_t> held;
  // Bytes generated so far, the place in the byte pattern where the next packet begins.
  // `devicePosition` counts frames instead and also takes in those scripted as lost.
  uint64_t streamOffset = 0;
  UINT64 devicePosition = 0;
  // An idle poll's silent packet, while a render stream runs.
  bool idlePacket = false;
  WORD blockAlign = 0;
};

// All that the simulated objects share, guarded by `mutex`. The helpers below that take a State&
// expect the caller to hold the lock, since they do not take it themselves.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  Script script;
  Record record;
  // Calls of each kind since reset(). clearRecord() leaves these alone, so a failure's `nth`
  // counts from the reset and not from the last cleared record.
  unsigned calls[kCallKinds] = {};
  // Mix formats handed out and not yet freed.
  std::set<void*> formats;
  // The stream of the last capture service given out. The shared ownership lets waitExhausted()
  // look at it even after the clients are released.
  std::shared_ptr<Stream> latest;
  // Render streams started, by endpoint.
  std::vector<unsigned> rendering;
  void (*observer)(HANDLE) = nullptr;
  // The threads of delayed completions.
  std::vector<std::thread> completions;
};

State& state() {
  static State* instance = new State;  // never destroyed: a late call at exit stays safe
  return *instance;
}

using Lock = std::unique_lock<std::mutex>;

void trace(State& s, Call call, HRESULT hr, uint64_t value) { s.record.trace.push_back({call, hr, value}); }

// Counts the call and gives the failure scripted for it, or S_OK.
HRESULT injected(State& s, Call call) {
  // Incremented before the comparison, so `nth` starts at 1: a failure with nth 2 lets the first
  // call through and fails the second. Where two failures name the same call and number, the first
  // in the script wins.
  const unsigned n = ++s.calls[static_cast<size_t>(call)];
  for (const Failure& f : s.script.failures)
    if (f.call == call && f.nth == n) return f.hr;
  return S_OK;
}

// Notes a misuse without failing the call, so the run goes on and the test finds the message in
// the record.
void protocolError(State& s, const std::string& what) { s.record.protocolErrors.push_back(what); }

// Endpoint 0 is the default one; the others follow.
const Endpoint& endpointAt(const State& s, size_t index) {
  // Index 1 is others[0], and so on. The reference points into the script, which addEndpoint() may
  // reallocate, so it is good only while the lock is held.
  return index == 0 ? static_cast<const Endpoint&>(s.script) : s.script.others[index - 1];
}
size_t endpointCount(const State& s) { return 1 + s.script.others.size(); }

// Where a client's buffer and polls come from.
const Endpoint& sourceOf(const State& s, const Stream& st) {
  // An application's client reads its own scripted audio, although its `endpoint` is 0, the
  // default one.
  return st.application >= 0 ? s.script.applications[static_cast<size_t>(st.application)].audio
                             : endpointAt(s, st.endpoint);
}

// The bounds check matters because the list is empty until reset(), addEndpoint() or a render
// client's Start sizes it.
bool rendering(const State& s, size_t endpoint) { return endpoint < s.rendering.size() && s.rendering[endpoint] > 0; }

// Null both when the script has run out and when the current poll has no packet left; callers that
// must tell the two apart compare `poll` with the number of polls.
const Packet* currentPacket(const State& s, const Stream& st) {
  const Endpoint& e = sourceOf(s, st);
  if (st.poll >= e.polls.size()) return nullptr;
  const Poll& poll = e.polls[st.poll];
  return st.packet < poll.size() ? &poll[st.packet] : nullptr;
}

// Reference counts also go to the record, where tests look for leaks.
template <typename Interface, int Record::*Refs>
struct Object : ComObject<Interface> {
  // Counts the reference a new object starts with, so that its last Release brings the record back
  // to where it was.
  explicit Object(const GUID& iid) : ComObject<Interface>(iid) { count(+1); }

  ULONG STDMETHODCALLTYPE AddRef() override {
    count(+1);
    return ComObject<Interface>::AddRef();
  }
  ULONG STDMETHODCALLTYPE Release() override {
    // Counting locks and unlocks before the base class's Release, which may run a destructor that
    // takes the same mutex, as AudioClient's does.
    count(-1);
    return ComObject<Interface>::Release();
  }

 private:
  // Takes the state's mutex, which is not recursive. Creating, referencing or releasing one of
  // these objects with the lock held would therefore deadlock, and the methods below unlock before
  // `new`.
  static void count(int change) {
    State& s = state();
    Lock lock(s.mutex);
    s.record.*Refs += change;
  }
};

// Plays the script to the engine as a cycle of size query, GetBuffer and ReleaseBuffer. The Stream
// is shared with the AudioClient that made it, so the block size set by Initialize is seen here.
struct CaptureClient final : Object<IAudioCaptureClient, &Record::captureClientRefs> {
  explicit CaptureClient(std::shared_ptr<Stream> stream) : Object(IID_IAudioCaptureClient), st_(std::move(stream)) {}

  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    State& s = state();
    Lock lock(s.mutex);
    Stream& st = *st_;
    const Endpoint& e = sourceOf(s, st);
    // The same method is traced and failed under two names: SizeAfterPacket straight after a
    // release, SizeAtTop otherwise. A script can so fail the query that opens a poll or the one
    // that looks for more packets.
    const Call kind = st.afterRelease ? Call::SizeAfterPacket : Call::SizeAtTop;
    st.afterRelease = false;
    if (!frames) return E_POINTER;
    *frames = 0;
    if (st.holding) protocolError(s, "size query while a packet is held");
    HRESULT hr = injected(s, kind);
    if (SUCCEEDED(hr)) {
      // Silence replaces a poll only when the query opens it, the poll is empty or past the
      // script, and a render stream runs on the endpoint. The poll is used up here already, not at
      // the query after the release.
      if (kind == Call::SizeAtTop && e.idleFrames && rendering(s, st.endpoint) &&
          (st.poll >= e.polls.size() || e.polls[st.poll].empty())) {
        // Idle, with its clock kept running: one poll's silence.
        st.idlePacket = true;
        *frames = e.idleFrames;
        if (st.poll < e.polls.size()) ++st.poll;
        else ++st.exhaustedPolls;
      } else if (st.idlePacket) {
        // The query after the silent packet ends the idle poll with 0 frames. The script has
        // already moved on, so it must not be advanced again.
        st.idlePacket = false;
      } else if (st.poll < e.polls.size()) {
        // With polls {one packet of 480}, {}: the first query gives 480; after the release
        // `packet` is 1, so the next gives 0 and moves to poll 1; the one after finds that empty,
        // gives 0 and moves past the end.
        if (const Packet* p = currentPacket(s, st)) {
          *frames = p->frames;
        } else {
          ++st.poll;
          st.packet = 0;
        }
      } else if (kind == Call::SizeAtTop) {
        // Past the end, each query that opens a poll is counted and gets the scripted result,
        // which may be a failure, with 0 frames.
        ++st.exhaustedPolls;
        hr = e.whenExhausted;
      }
    }
    trace(s, kind, hr, *frames);
    // Wakes waitExhausted(), whose condition can change only with a size query or a new capture
    // service.
    s.changed.notify_all();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                      UINT64* qpcPosition) override {
    State& s = state();
    Lock lock(s.mutex);
    Stream& st = *st_;
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    if (st.holding) protocolError(s, "GetBuffer while a packet is held");
    HRESULT hr = injected(s, Call::GetBuffer);
    // Lives at function scope because `p` may point to it until the end.
    Packet idle;
    if (st.idlePacket) {
      idle.frames = sourceOf(s, st).idleFrames;
      idle.flags = AUDCLNT_BUFFERFLAGS_SILENT;
    }
    const Packet* p = st.idlePacket ? &idle : currentPacket(s, st);
    if (SUCCEEDED(hr) && !p) hr = AUDCLNT_S_BUFFER_EMPTY;
    // Compared with S_OK and not FAILED, since AUDCLNT_S_BUFFER_EMPTY is a success code that still
    // means no packet. The out values stay null and 0 and nothing becomes held.
    if (hr != S_OK) {
      trace(s, Call::GetBuffer, hr, 0);
      return hr;
    }
    // What the frames take in the initialised format: 480 frames of 8 bytes make 3840.
    const size_t generated = static_cast<size_t>(p->frames) * st.blockAlign;
    // Filled with 0xA5 first, so a silent packet's memory is not zeros: a reader that ignores the
    // silent flag gets audible bytes. Scripted bytes shorter than the packet leave the same filler
    // behind them.
    st.held.assign(generated > p->bytes.size() ? generated : p->bytes.size(), 0xA5);
    if (!p->bytes.empty()) {
      std::memcpy(st.held.data(), p->bytes.data(), p->bytes.size());
    } else if (!(p->flags & AUDCLNT_BUFFERFLAGS_SILENT)) {
      // Takes the pattern up where the previous packet stopped, so a dropped or repeated packet
      // shows in the captured bytes.
      for (size_t i = 0; i < generated; ++i) st.held[i] = patternByte(st.streamOffset + i);
    }
    // Moves on for silent and scripted packets too, so a pattern packet's content depends on all
    // frames handed out before it.
    st.streamOffset += generated;
    // Lost frames are skipped before the position is reported. After a first packet of 480 frames
    // at position 0, a second with lostBefore 100 reports 580.
    st.devicePosition += p->lostBefore;
    st.holding = true;
    st.heldFrames = p->frames;
    *data = st.held.data();
    *frames = p->frames;
    *flags = p->flags;
    if (devicePosition) *devicePosition = st.devicePosition;
    // A clock of 1 ms per 48 frames' worth, enough to tell packets apart.
    if (qpcPosition) *qpcPosition = 10000 + st.devicePosition * 10000 / 48;
    // Advanced after reporting, so the reported position is that of the packet's first frame.
    st.devicePosition += p->frames;
    // A copy of just the bytes the frame count covers; scripted bytes beyond that are left out of
    // the record.
    s.record.handouts.push_back(
        {p->frames, p->flags, std::vector<uint8_t>(st.held.begin(), st.held.begin() + generated)});
    trace(s, Call::GetBuffer, S_OK, p->frames);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override {
    State& s = state();
    Lock lock(s.mutex);
    Stream& st = *st_;
    // A scripted failure changes only the result: the packet is still let go and the script still
    // moves on below.
    const HRESULT hr = injected(s, Call::ReleaseBuffer);
    trace(s, Call::ReleaseBuffer, hr, framesRead);
    if (!st.holding) {
      protocolError(s, "ReleaseBuffer without a packet");
      return AUDCLNT_E_OUT_OF_ORDER;
    }
    // The whole packet or 0 frames passes without complaint. Another count is noted as an error,
    // but the release goes through.
    if (framesRead != st.heldFrames && framesRead != 0)
      protocolError(s,
                    "ReleaseBuffer of " + std::to_string(framesRead) + " frames, got " + std::to_string(st.heldFrames));
    st.holding = false;
    // An idle packet is not in the script, so the script's position stays. `idlePacket` itself
    // remains set for the next size query to clear.
    if (!st.idlePacket) ++st.packet;
    st.afterRelease = true;
    return hr;
  }

 private:
  std::shared_ptr<Stream> st_;
};

// The render side of a stream that plays silence: it accepts frames, adds them up in the record
// and complains if they are not flagged as silent.
struct RenderClient final : Object<IAudioRenderClient, &Record::renderClientRefs> {
  RenderClient() : Object(IID_IAudioRenderClient) {}
  HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
    if (!data) return E_POINTER;
    buffer_.assign(static_cast<size_t>(frames) * 8, 0);
    *data = buffer_.data();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override {
    State& s = state();
    Lock lock(s.mutex);
    if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT)) protocolError(s, "rendered something but silence");
    s.record.renderedFrames += frames;
    return S_OK;
  }

 private:
  std::vector<uint8_t> buffer_;
};

// Compares the header and, for formats other than plain PCM, the `cbSize` bytes after it: 18 + 22
// = 40 for a WAVEFORMATEXTENSIBLE. The size check comes first so memcmp stays inside `mix`.
bool sameFormat(const WAVEFORMATEX* f, const std::vector<uint8_t>& mix) {
  const size_t size = sizeof(WAVEFORMATEX) + (f->wFormatTag == WAVE_FORMAT_PCM ? 0 : f->cbSize);
  return size <= mix.size() && std::memcmp(f, mix.data(), size) == 0;
}

// One class for three uses: endpoint loopback, an application's capture, and rendering. Initialize
// settles which, and the other methods branch on `render_`. Render calls stay out of the trace but
// still go through injected() in most methods, so they count towards a failure's `nth`.
struct AudioClient final : Object<IAudioClient, &Record::audioClientRefs> {
  explicit AudioClient(size_t endpoint, int application = -1)
      : Object(IID_IAudioClient), st_(std::make_shared<Stream>()) {
    st_->endpoint = endpoint;
    st_->application = application;
  }
  ~AudioClient() override {
    State& s = state();
    Lock lock(s.mutex);
    // A render client released without Stop must still give up its count, or the endpoint would
    // seem to render for good and keep producing idle silence.
    if (renderStarted_) --s.rendering[st_->endpoint];
  }

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                                       REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                       LPCGUID sessionGuid) override {
    State& s = state();
    Lock lock(s.mutex);
    HRESULT hr = injected(s, Call::Initialize);
    Record& r = s.record;
    r.initFlags.push_back(streamFlags);
    const bool application = st_->application >= 0;
    // An endpoint client without the LOOPBACK flag is a render client. This is set even if
    // Initialize then fails, so later calls already take the render branch.
    render_ = !application && !(streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK);
    // Render clients add only their flags to `initFlags`; the single fields keep what the last
    // capture client asked for.
    if (!render_) {
      r.shareMode = shareMode;
      r.streamFlags = streamFlags;
      r.bufferDuration = bufferDuration;
      r.periodicity = periodicity;
      r.sessionGuidNull = sessionGuid == nullptr;
      if (format) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(format);
        // Copies the trailing `cbSize` bytes as well, except for plain PCM, where that field is
        // not relied on.
        const size_t size = sizeof(WAVEFORMATEX) + (format->wFormatTag == WAVE_FORMAT_PCM ? 0 : format->cbSize);
        r.initFormat.assign(bytes, bytes + size);
      }
    }
    const Endpoint& e = sourceOf(s, *st_);
    // Each check runs only if those before it passed, so the scripted failure wins, then a null
    // format, then a second Initialize. The null check must precede the format checks, which read
    // through the pointer.
    if (SUCCEEDED(hr) && !format) hr = E_POINTER;
    if (SUCCEEDED(hr) && initialised_) hr = AUDCLNT_E_ALREADY_INITIALIZED;
    if (SUCCEEDED(hr) && application) hr = applicationFormat(shareMode, streamFlags, format);
    // Without AUTOCONVERTPCM a render client must bring the mix format exactly. A loopback client
    // must do so only where the script says `onlyMixFormat`; otherwise its format is taken as it
    // is.
    if (SUCCEEDED(hr) && !application && (e.onlyMixFormat || render_) &&
        !(streamFlags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) && !sameFormat(format, e.mixFormat))
      hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (SUCCEEDED(hr)) {
      initialised_ = true;
      st_->blockAlign = format->nBlockAlign;
    }
    if (!render_) trace(s, Call::Initialize, hr, 0);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
    State& s = state();
    Lock lock(s.mutex);
    const UINT32 size = sourceOf(s, *st_).bufferFrames;
    // Both branches give 0 frames before Initialize; the capture one also traces the result, with
    // the size as its value.
    if (render_) {
      const HRESULT hr = injected(s, Call::GetBufferSize);
      if (FAILED(hr)) return hr;
      if (frames) *frames = initialised_ ? size : 0;
      return initialised_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
    }
    HRESULT hr = injected(s, Call::GetBufferSize);
    if (SUCCEEDED(hr) && !initialised_) hr = AUDCLNT_E_NOT_INITIALIZED;
    if (frames) *frames = SUCCEEDED(hr) ? size : 0;
    trace(s, Call::GetBufferSize, hr, frames ? *frames : 0);
    return hr;
  }

  // Half the buffer has played since the last look.
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
    if (!frames) return E_POINTER;
    State& s = state();
    Lock lock(s.mutex);
    *frames = sourceOf(s, *st_).bufferFrames / 2;
    return initialised_ && render_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
  }

  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
    State& s = state();
    Lock lock(s.mutex);
    if (!format) return E_POINTER;
    *format = nullptr;
    HRESULT hr = injected(s, Call::GetMixFormat);
    // An application's client has no mix format to give, so its user has to choose the format
    // itself.
    if (SUCCEEDED(hr) && st_->application >= 0) hr = E_NOTIMPL;
    trace(s, Call::GetMixFormat, hr, 0);
    const Endpoint& e = endpointAt(s, st_->endpoint);
    // With `nullMixFormat` the call succeeds and yet leaves a null pointer, a case the caller has
    // to withstand.
    if (FAILED(hr) || e.nullMixFormat) return hr;
    const std::vector<uint8_t>& bytes = e.mixFormat;
    // Never smaller than a WAVEFORMATEXTENSIBLE, as the engine may read one.
    const size_t size = bytes.size() > sizeof(WAVEFORMATEXTENSIBLE) ? bytes.size() : sizeof(WAVEFORMATEXTENSIBLE);
    void* copy = CoTaskMemAlloc(size);
    if (!copy) return E_OUTOFMEMORY;
    // Zeroes what the scripted bytes do not fill: a plain 18-byte format gets 22 zero bytes behind
    // it.
    std::memset(copy, 0, size);
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    if (handedOut_) protocolError(s, "second mix format handed out");
    handedOut_ = true;
    // Remembered until observe() sees this pointer freed and traces it as FreeFormat; a format
    // never freed leaves no such entry.
    s.formats.insert(copy);
    s.record.formatHandedOut = true;
    *format = static_cast<WAVEFORMATEX*>(copy);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE Start() override {
    State& s = state();
    Lock lock(s.mutex);
    if (render_) {
      const HRESULT hr = injected(s, Call::Start);
      if (FAILED(hr)) return hr;
      if (!initialised_ || renderStarted_) return AUDCLNT_E_NOT_INITIALIZED;
      renderStarted_ = true;
      // Grows the list if an endpoint has no counter yet; resizing keeps the counts already there.
      if (s.rendering.size() < endpointCount(s)) s.rendering.resize(endpointCount(s));
      ++s.rendering[st_->endpoint];
      ++s.record.renderStarts;
      return S_OK;
    }
    HRESULT hr = injected(s, Call::Start);
    if (SUCCEEDED(hr) && !initialised_) hr = AUDCLNT_E_NOT_INITIALIZED;
    if (SUCCEEDED(hr) && started_) hr = AUDCLNT_E_NOT_STOPPED;
    if (SUCCEEDED(hr)) started_ = true;
    trace(s, Call::Start, hr, 0);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE Stop() override {
    State& s = state();
    Lock lock(s.mutex);
    if (render_) {
      // Takes the count back just once, however often Stop is called, and leaves nothing for the
      // destructor to undo.
      if (renderStarted_) --s.rendering[st_->endpoint];
      renderStarted_ = false;
      return S_OK;
    }
    if (s.script.stopDelayMs) {
      const unsigned delay = s.script.stopDelayMs;
      // Sleeps without the lock so other threads can go on using the backend during a slow Stop.
      // The delay was copied first because the script may be replaced meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      lock.lock();
    }
    HRESULT hr = injected(s, Call::Stop);
    if (SUCCEEDED(hr) && !initialised_) hr = AUDCLNT_E_NOT_INITIALIZED;
    // Stopping a stream that is not running is a success with S_FALSE, not an error.
    if (SUCCEEDED(hr) && !started_) hr = S_FALSE;
    if (SUCCEEDED(hr)) started_ = false;
    trace(s, Call::Stop, hr, 0);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override {
    State& s = state();
    Lock lock(s.mutex);
    if (!service) return E_POINTER;
    *service = nullptr;
    if (render_) {
      const HRESULT hr = injected(s, Call::GetService);
      if (FAILED(hr)) return hr;
      if (!IsEqualGUID(iid, IID_IAudioRenderClient)) return E_NOINTERFACE;
      // The new object's constructor takes the mutex to count its reference, so the lock has to be
      // gone by now.
      lock.unlock();
      *service = static_cast<IAudioRenderClient*>(new RenderClient);
      return S_OK;
    }
    s.record.serviceIid = iid;
    HRESULT hr = injected(s, Call::GetService);
    if (SUCCEEDED(hr) && !IsEqualGUID(iid, IID_IAudioCaptureClient)) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr) && !initialised_) hr = AUDCLNT_E_NOT_INITIALIZED;
    trace(s, Call::GetService, hr, 0);
    // From here waitExhausted() follows this stream; set while still locked, before the caller can
    // poll it.
    if (SUCCEEDED(hr)) s.latest = st_;
    lock.unlock();
    if (SUCCEEDED(hr)) *service = static_cast<IAudioCaptureClient*>(new CaptureClient(st_));
    return hr;
  }

 private:
  // What a process-loopback client takes: LOOPBACK in shared mode, 16-bit
  // PCM or 32-bit float, unless scripted to refuse.
  HRESULT applicationFormat(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, const WAVEFORMATEX* format) const {
    // Runs with the lock held by Initialize, and so reads the state without locking.
    if (shareMode != AUDCLNT_SHAREMODE_SHARED || !(streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK))
      return AUDCLNT_E_INVALID_STREAM_FLAG;
    if (state().script.applications[static_cast<size_t>(st_->application)].refusesFormats)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    WORD tag = format->wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
      // The extension has to be at least 22 bytes before the cast, or SubFormat would be read past
      // the caller's format.
      if (format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
      const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
      // Reduces an extensible format to the plain tag it stands for; another subformat becomes 0,
      // which neither test below accepts.
      tag = IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)          ? WAVE_FORMAT_PCM
            : IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) ? WAVE_FORMAT_IEEE_FLOAT
                                                                         : 0;
    }
    const bool pcm16 = tag == WAVE_FORMAT_PCM && format->wBitsPerSample == 16;
    const bool float32 = tag == WAVE_FORMAT_IEEE_FLOAT && format->wBitsPerSample == 32;
    // The block size must match the channels and bits: 2 channels of 16 bits need 4 bytes, 2 of 32
    // bits need 8.
    const bool consistent = format->nChannels > 0 && format->nSamplesPerSec > 0 &&
                            format->nBlockAlign == format->nChannels * format->wBitsPerSample / 8;
    return (pcm16 || float32) && consistent ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
  }

  std::shared_ptr<Stream> st_;
  bool initialised_ = false;
  bool started_ = false;
  bool render_ = false;
  bool renderStarted_ = false;
  bool handedOut_ = false;
};

struct PropertyStore final : ComObject<IPropertyStore> {
  explicit PropertyStore(size_t endpoint) : ComObject(platform::kIidPropertyStore), endpoint_(endpoint) {}
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    State& s = state();
    Lock lock(s.mutex);
    if (!value) return E_POINTER;
    // Leaves the value VT_EMPTY, which is also the answer, with S_OK, for an unknown key or for a
    // name or speakers the script leaves empty.
    PropVariantInit(value);
    const Endpoint& e = endpointAt(s, endpoint_);
    auto same = [&](const PROPERTYKEY& k) { return k.pid == key.pid && IsEqualGUID(k.fmtid, key.fmtid); };
    if (same(PKEY_Device_FriendlyName) && !e.endpointName.empty()) {
      value->pwszVal = platform::taskString(e.endpointName);
      value->vt = VT_LPWSTR;
    } else if (same(kChannelSpeakersKey) && !e.speakers.empty()) {
      const size_t bytes = e.speakers.size() * sizeof(DWORD);
      // Task memory, as the receiver of a PROPVARIANT frees it with PropVariantClear. `vt` is set
      // last, once the blob is complete.
      value->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
      std::memcpy(value->blob.pBlobData, e.speakers.data(), bytes);
      value->blob.cbSize = static_cast<ULONG>(bytes);
      value->vt = VT_BLOB;
    }
    return S_OK;
  }

 private:
  const size_t endpoint_;
};

// Keeps an index and not a reference to the endpoint. Endpoints are appended or marked gone but
// not erased, so the index stays right and a device held by the engine still answers after its
// removal.
struct Device final : Object<IMMDevice, &Record::deviceRefs> {
  explicit Device(size_t endpoint) : Object(platform::kIidMMDevice), endpoint_(endpoint) {}
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsctx, PROPVARIANT* params, void** object) override;
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = new PropertyStore(endpoint_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    State& s = state();
    Lock lock(s.mutex);
    if (!id) return E_POINTER;
    *id = platform::taskString(endpointAt(s, endpoint_).endpointId);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    *state = DEVICE_STATE_ACTIVE;
    return S_OK;
  }

 private:
  const size_t endpoint_;
};

HRESULT Device::Activate(REFIID iid, DWORD clsctx, PROPVARIANT* params, void** object) {
  State& s = state();
  Lock lock(s.mutex);
  if (s.script.activateDelayMs) {
    const unsigned delay = s.script.activateDelayMs;
    // Unlocked while it sleeps, so that a slow activation does not hold up the other threads'
    // calls.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    lock.lock();
  }
  if (!object) return E_POINTER;
  *object = nullptr;
  s.record.activateIid = iid;
  s.record.activateClsctx = clsctx;
  s.record.activateParamsNull = params == nullptr;
  HRESULT hr = injected(s, Call::Activate);
  const bool sessions = IsEqualGUID(iid, IID_IAudioSessionManager2);
  if (SUCCEEDED(hr) && !sessions && !IsEqualGUID(iid, IID_IAudioClient)) hr = E_NOINTERFACE;
  trace(s, Call::Activate, hr, 0);
  // Copied under the lock, as the session manager is made after it is released and the script may
  // change in between.
  const std::string id = endpointAt(s, endpoint_).endpointId;
  lock.unlock();
  if (SUCCEEDED(hr) && sessions) return activateSessionManager(id, object);
  if (SUCCEEDED(hr)) *object = static_cast<IAudioClient*>(new AudioClient(endpoint_));
  return hr;
}

// What tells the shared layer to leave an activation's completion to us.
constexpr HRESULT kCompleteLater = static_cast<HRESULT>(0x8000000A);  // E_PENDING

// A completion, `delayMs` from now on a thread of its own.
void completeLater(State& s, IActivateAudioInterfaceAsyncOperation* operation, unsigned delayMs) {
  // A reference for the thread, which outlives this call; it is released once the completion has
  // been delivered.
  operation->AddRef();
  s.completions.emplace_back([operation, delayMs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    platform::completeActivation(operation);
    operation->Release();
    State& st = state();
    // Counted last, so a test that sees the number knows the completion has run to its end.
    Lock lock(st.mutex);
    ++st.record.lateCompletions;
  });
}

// The shared layer's calls, traced, with the failures scripted for them.
HRESULT observe(PlatformCall call, uintptr_t value) {
  State& s = state();
  Call traced;
  switch (call) {
    case PlatformCall::CoInitialize: traced = Call::CoInitialize; break;
    case PlatformCall::CoUninitialize: traced = Call::CoUninitialize; break;
    case PlatformCall::CoCreateInstance: traced = Call::CoCreateInstance; break;
    case PlatformCall::Scheduler: traced = Call::Scheduler; break;
    case PlatformCall::RevertScheduler: traced = Call::RevertScheduler; break;
    case PlatformCall::Sleep: traced = Call::Sleep; break;
    case PlatformCall::SetEvent: traced = Call::SetEvent; break;
    case PlatformCall::ActivateCompleted: traced = Call::ActivateCompleted; break;
    // Much task memory passes here; only pointers GetMixFormat gave out are traced. Erasing the
    // pointer means a later allocation at the same address is not taken for a format.
    case PlatformCall::FreeTaskMemory: {
      Lock lock(s.mutex);
      if (value && s.formats.erase(reinterpret_cast<void*>(value))) trace(s, Call::FreeFormat, S_OK, 0);
      return S_OK;
    }
    default: return S_OK;
  }
  void (*observer)(HANDLE) = nullptr;
  HRESULT hr = S_OK;
  {
    Lock lock(s.mutex);
    // These four are traced but neither counted nor failed, so a scripted failure for them has no
    // effect.
    if (traced != Call::Sleep && traced != Call::SetEvent && traced != Call::CoUninitialize &&
        traced != Call::RevertScheduler)
      hr = injected(s, traced);
    trace(s, traced, hr, traced == Call::Sleep || traced == Call::SetEvent ? value : 0);
    if (traced == Call::SetEvent) observer = s.observer;
    // A scripted failure of the completion wins over the delay. Otherwise the thread takes over
    // and the special result keeps the shared layer from completing it as well.
    if (traced == Call::ActivateCompleted && SUCCEEDED(hr) && s.script.completionDelayMs) {
      completeLater(s, reinterpret_cast<IActivateAudioInterfaceAsyncOperation*>(value), s.script.completionDelayMs);
      hr = kCompleteLater;
    }
  }
  // Outside the lock: an observer may well call back into this backend.
  if (observer) observer(reinterpret_cast<HANDLE>(value));
  return hr;
}

// A new reference to endpoint `index`, traced as the backend's entry.
HRESULT endpointRef(size_t index, IMMDevice** endpoint) {
  State& s = state();
  Lock lock(s.mutex);
  *endpoint = nullptr;
  HRESULT hr = injected(s, Call::GetDefaultAudioEndpoint);
  // Only the default endpoint can be absent this way; callers deal with the others being gone.
  if (SUCCEEDED(hr) && index == 0 && !s.script.endpoint) hr = E_NOTFOUND;
  trace(s, Call::GetDefaultAudioEndpoint, hr, 0);
  lock.unlock();
  if (SUCCEEDED(hr)) *endpoint = new Device(index);
  return hr;
}

}  // namespace

unsigned Record::count(Call call) const {
  unsigned n = 0;
  for (const TraceEntry& e : trace) n += e.call == call;
  return n;
}

std::vector<uint64_t> Record::values(Call call) const {
  std::vector<uint64_t> out;
  for (const TraceEntry& e : trace)
    if (e.call == call) out.push_back(e.value);
  return out;
}

void finishCompletions() {
  State& s = state();
  std::vector<std::thread> threads;
  {
    Lock lock(s.mutex);
    // Taken out of the state so they can be joined without the lock, which each thread needs for
    // its last step.
    threads.swap(s.completions);
  }
  // Unlocked: a completion calls into the engine, which calls back here.
  for (std::thread& t : threads) t.join();
}

void reset(const Script& script) {
  // Comes first, so that no completion of the previous test writes into the new record or uses the
  // new script.
  finishCompletions();
  State& s = state();
  Lock lock(s.mutex);
  // Straight to the allocator: CoTaskMemFree would come back here.
  for (void* format : s.formats) std::free(format);
  s.formats.clear();
  s.script = script;
  // Reference counts start again from 0, so an object still alive from before would take them
  // below 0 when released.
  s.record = Record{};
  std::memset(s.calls, 0, sizeof s.calls);
  s.latest.reset();
  s.rendering.assign(endpointCount(s), 0);
  s.observer = nullptr;
  lock.unlock();
  resetSessions();
  // Routes the shared layer's calls through observe(); without this they would be neither traced
  // nor failed.
  setPlatformObserver(observe);
}

// Changes only what lookups find; clients hear of a new default through announceDefault().
void setEndpoint(bool present) {
  State& s = state();
  Lock lock(s.mutex);
  s.script.endpoint = present;
}

void clearRecord() {
  State& s = state();
  Lock lock(s.mutex);
  // Starts a new record but carries over the reference counts, since the objects behind them are
  // still alive and will be released later.
  Record fresh;
  fresh.deviceRefs = s.record.deviceRefs;
  fresh.audioClientRefs = s.record.audioClientRefs;
  fresh.captureClientRefs = s.record.captureClientRefs;
  fresh.renderClientRefs = s.record.renderClientRefs;
  s.record = std::move(fresh);
}

Record record() {
  State& s = state();
  Lock lock(s.mutex);
  return s.record;
}

bool waitExhausted(unsigned extraPolls, unsigned timeoutMs) {
  State& s = state();
  Lock lock(s.mutex);
  // True at once if the condition already holds, false when the time runs out. No capture service
  // yet counts as not exhausted, and with `extraPolls` 0 reaching the script's end is enough.
  return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    if (!s.latest) return false;
    const Stream& st = *s.latest;
    return st.poll >= sourceOf(s, st).polls.size() && st.exhaustedPolls >= extraPolls;
  });
}

void setEventObserver(void (*observer)(HANDLE)) {
  State& s = state();
  Lock lock(s.mutex);
  s.observer = observer;
}

// The byte at `offset` computed directly, so a test can check any stretch of a capture by its
// offset alone. Each 8 bytes come from one mixed 64-bit number, lowest byte first: offset 11 is
// block 1, byte 3, hence bits 24 to 31.
uint8_t patternByte(uint64_t offset) {
  uint64_t z = (offset >> 3) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> ((offset & 7) * 8));
}

// The block size is the caller's, not derived, so a format that contradicts itself can be made
// too. The byte rate follows from it: 48000 frames of 4 bytes give 192000.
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
  // Multiplied before dividing: 2 channels of 32 bits give 8 bytes, and at 48000 Hz a byte rate of
  // 384000.
  const WORD blockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.nAvgBytesPerSec = rate * blockAlign;
  f.Format.nBlockAlign = blockAlign;
  f.Format.wBitsPerSample = bits;
  // The bytes beyond the basic header, 40 - 18 = 22, which readers check before they use the
  // fields below.
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = validBits;
  f.dwChannelMask = mask;
  f.SubFormat = subFormat;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&f);
  return std::vector<uint8_t>(bytes, bytes + sizeof f);
}

}  // namespace sim

HRESULT platform::defaultRenderEndpoint(IMMDevice** endpoint) { return sim::endpointRef(0, endpoint); }

HRESULT platform::renderEndpoints(std::vector<IMMDevice*>* endpoints) {
  size_t count = 0;
  bool withDefault = false;
  {
    sim::State& s = sim::state();
    sim::Lock lock(s.mutex);
    count = sim::endpointCount(s);
    withDefault = s.script.endpoint;
  }
  // Starts at 1 when the default endpoint is absent, which leaves it out without an error. The
  // count was taken once, so an endpoint added during the loop is not listed.
  for (size_t i = withDefault ? 0 : 1; i < count; ++i) {
    {
      // Locked anew for each endpoint because endpointRef() takes the lock itself. A gone endpoint
      // is skipped before that call and so leaves no trace.
      sim::State& s = sim::state();
      sim::Lock lock(s.mutex);
      if (sim::endpointAt(s, i).gone) continue;
    }
    IMMDevice* endpoint = nullptr;
    const HRESULT hr = sim::endpointRef(i, &endpoint);
    // The references gathered so far stay in the caller's vector, which owns them.
    if (FAILED(hr)) return hr;
    endpoints->push_back(endpoint);
  }
  return S_OK;
}

HRESULT platform::renderEndpoint(LPCWSTR id, IMMDevice** endpoint) {
  *endpoint = nullptr;
  const std::string wanted = utf8Of(id);
  size_t found = 0;
  {
    sim::State& s = sim::state();
    sim::Lock lock(s.mutex);
    const size_t count = sim::endpointCount(s);
    // Stops at the first present endpoint with this id. If there is none, E_NOTFOUND comes back
    // without a traced call or a count towards a failure.
    for (found = s.script.endpoint ? 0 : 1; found < count; ++found)
      if (sim::endpointAt(s, found).endpointId == wanted && !sim::endpointAt(s, found).gone) break;
    if (found == count) return E_NOTFOUND;
  }
  return sim::endpointRef(found, endpoint);
}

namespace sim {
namespace {
// Apart from the state's mutex, so a client told of news may look up endpoints at once. It is held
// during the callbacks, so a client must not register or unregister from inside one.
std::mutex clientsMutex;
std::vector<IMMNotificationClient*> clients;
}  // namespace

void announceDefault(const std::string& id) {
  std::lock_guard<std::mutex> guard(clientsMutex);
  LPWSTR wide = platform::taskString(id);
  // Each client hears once per role, three calls for one change. The string is shared and freed
  // afterwards, so a client that needs the id later has to copy it.
  for (IMMNotificationClient* client : clients)
    for (ERole role : {eConsole, eMultimedia, eCommunications}) client->OnDefaultDeviceChanged(eRender, role, wide);
  CoTaskMemFree(wide);
}

void addEndpoint(const Endpoint& endpoint) {
  {
    State& s = state();
    Lock lock(s.mutex);
    s.script.others.push_back(endpoint);
    // Gives the new endpoint a counter at 0 and keeps those of streams already running.
    s.rendering.resize(endpointCount(s));
  }
  // Announced after the unlock, with the endpoint already in the script, so a client that looks it
  // up in its callback finds it.
  announceDevice(endpoint.endpointId, true);
}

void removeEndpoint(const std::string& id) {
  {
    State& s = state();
    Lock lock(s.mutex);
    // Marked and not erased, because devices and streams refer to endpoints by index. The default
    // endpoint is not among these; setEndpoint() takes that one away.
    for (Endpoint& e : s.script.others)
      if (e.endpointId == id) e.gone = true;
  }
  announceDevice(id, false);
}

void announceDevice(const std::string& id, bool added) {
  std::lock_guard<std::mutex> guard(clientsMutex);
  LPWSTR wide = platform::taskString(id);
  for (IMMNotificationClient* client : clients) added ? client->OnDeviceAdded(wide) : client->OnDeviceRemoved(wide);
  CoTaskMemFree(wide);
}

unsigned notificationClients() {
  std::lock_guard<std::mutex> guard(clientsMutex);
  return static_cast<unsigned>(clients.size());
}
}  // namespace sim

HRESULT platform::registerDefaultEndpointClient(IMMNotificationClient* client) {
  std::lock_guard<std::mutex> guard(sim::clientsMutex);
  // The list owns a reference to each client until it is unregistered; reset() does not empty it.
  client->AddRef();
  sim::clients.push_back(client);
  return S_OK;
}

HRESULT platform::unregisterDefaultEndpointClient(IMMNotificationClient* client) {
  std::lock_guard<std::mutex> guard(sim::clientsMutex);
  for (auto it = sim::clients.begin(); it != sim::clients.end(); ++it)
    if (*it == client) {
      // Removes one registration and its reference, so a client registered twice has to be
      // unregistered twice.
      sim::clients.erase(it);
      client->Release();
      return S_OK;
    }
  return E_NOTFOUND;
}

HRESULT platform::processLoopbackClient(const AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS& params, IAudioClient** client) {
  *client = nullptr;
  sim::State& s = sim::state();
  sim::Lock lock(s.mutex);
  // Recorded before the outcome is known, so refused activations show up too.
  s.record.loopbackActivations.push_back(params);
  HRESULT hr = sim::injected(s, sim::Call::ProcessLoopback);
  const bool exclude = params.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE;
  int found = -1;
  for (size_t i = 0; i < s.script.applications.size(); ++i) {
    const sim::Application& a = s.script.applications[i];
    // Process and mode must both match: including and excluding the same process are separate
    // applications in the script. The search does not stop at a match, so the last one wins.
    if (a.processId == params.TargetProcessId && a.exclude == exclude) found = static_cast<int>(i);
  }
  if (SUCCEEDED(hr) && found < 0) hr = E_INVALIDARG;
  sim::trace(s, sim::Call::ProcessLoopback, hr, params.TargetProcessId);
  lock.unlock();
  // Made on endpoint 0, so its idle silence depends on a render stream running on the default
  // endpoint. The lock is gone by now, as the constructor takes it.
  if (SUCCEEDED(hr)) *client = new sim::AudioClient(0, found);
  return hr;
}
