// The audio backend of the test targets; see simulated.h.
#include "simulated.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/backend.h"
#include "platform/com.h"
#include "utf16.h"

namespace sim {
namespace {

constexpr size_t kCallKinds = static_cast<size_t>(Call::SetEvent) + 1;

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  Script script;
  Record record;
  unsigned calls[kCallKinds] = {};

  bool initialised = false;
  bool started = false;
  WORD streamBlockAlign = 0;
  size_t poll = 0;
  size_t packet = 0;
  unsigned exhaustedPolls = 0;
  bool afterRelease = false;
  bool holding = false;
  UINT32 heldFrames = 0;
  std::vector<uint8_t> held;
  uint64_t streamOffset = 0;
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
  const unsigned n = ++s.calls[static_cast<size_t>(call)];
  for (const Failure& f : s.script.failures)
    if (f.call == call && f.nth == n) return f.hr;
  return S_OK;
}

void protocolError(State& s, const std::string& what) { s.record.protocolErrors.push_back(what); }

const Packet* currentPacket(State& s) {
  if (s.poll >= s.script.polls.size()) return nullptr;
  const Poll& poll = s.script.polls[s.poll];
  return s.packet < poll.size() ? &poll[s.packet] : nullptr;
}

// Reference counts also go to the record, where tests look for leaks.
template <typename Interface, int Record::*Refs>
struct Object : platform::ComObject<Interface> {
  explicit Object(const GUID& iid) : platform::ComObject<Interface>(iid) { count(+1); }

  ULONG STDMETHODCALLTYPE AddRef() override {
    count(+1);
    return platform::ComObject<Interface>::AddRef();
  }
  ULONG STDMETHODCALLTYPE Release() override {
    count(-1);
    return platform::ComObject<Interface>::Release();
  }

 private:
  static void count(int change) {
    State& s = state();
    Lock lock(s.mutex);
    s.record.*Refs += change;
  }
};

struct CaptureClient final : Object<IAudioCaptureClient, &Record::captureClientRefs> {
  CaptureClient() : Object(IID_IAudioCaptureClient) {}

  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    State& s = state();
    Lock lock(s.mutex);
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
          ++s.poll;
          s.packet = 0;
        }
      } else if (kind == Call::SizeAtTop) {
        ++s.exhaustedPolls;
        hr = s.script.whenExhausted;
      }
    }
    trace(s, kind, hr, *frames);
    s.changed.notify_all();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                      UINT64* qpcPosition) override {
    State& s = state();
    Lock lock(s.mutex);
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    if (s.holding) protocolError(s, "GetBuffer while a packet is held");
    HRESULT hr = injected(s, Call::GetBuffer);
    const Packet* p = currentPacket(s);
    if (SUCCEEDED(hr) && !p) hr = AUDCLNT_S_BUFFER_EMPTY;
    if (hr != S_OK) {
      trace(s, Call::GetBuffer, hr, 0);
      return hr;
    }
    const size_t generated = static_cast<size_t>(p->frames) * s.streamBlockAlign;
    s.held.assign(generated > p->bytes.size() ? generated : p->bytes.size(), 0xA5);
    if (!p->bytes.empty()) {
      std::memcpy(s.held.data(), p->bytes.data(), p->bytes.size());
    } else if (!(p->flags & AUDCLNT_BUFFERFLAGS_SILENT)) {
      for (size_t i = 0; i < generated; ++i) s.held[i] = patternByte(s.streamOffset + i);
    }
    s.streamOffset += generated;
    s.holding = true;
    s.heldFrames = p->frames;
    *data = s.held.data();
    *frames = p->frames;
    *flags = p->flags;
    if (devicePosition) *devicePosition = 0;
    if (qpcPosition) *qpcPosition = 0;
    s.record.handouts.push_back({p->frames, p->flags, std::vector<uint8_t>(s.held.begin(), s.held.begin() + generated)});
    trace(s, Call::GetBuffer, S_OK, p->frames);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override {
    State& s = state();
    Lock lock(s.mutex);
    const HRESULT hr = injected(s, Call::ReleaseBuffer);
    trace(s, Call::ReleaseBuffer, hr, framesRead);
    if (!s.holding) {
      protocolError(s, "ReleaseBuffer without a packet");
      return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (framesRead != s.heldFrames && framesRead != 0)
      protocolError(s, "ReleaseBuffer of " + std::to_string(framesRead) + " frames, got " +
                           std::to_string(s.heldFrames));
    s.holding = false;
    ++s.packet;
    s.afterRelease = true;
    return hr;
  }
};

struct AudioClient final : Object<IAudioClient, &Record::audioClientRefs> {
  AudioClient() : Object(IID_IAudioClient) {}

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                                       REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                       LPCGUID sessionGuid) override {
    State& s = state();
    Lock lock(s.mutex);
    HRESULT hr = injected(s, Call::Initialize);
    Record& r = s.record;
    r.shareMode = shareMode;
    r.streamFlags = streamFlags;
    r.bufferDuration = bufferDuration;
    r.periodicity = periodicity;
    r.sessionGuidNull = sessionGuid == nullptr;
    if (format) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(format);
      const size_t size = sizeof(WAVEFORMATEX) + (format->wFormatTag == WAVE_FORMAT_PCM ? 0 : format->cbSize);
      r.initFormat.assign(bytes, bytes + size);
    }
    if (SUCCEEDED(hr) && !format) hr = E_POINTER;
    if (SUCCEEDED(hr) && s.initialised) hr = AUDCLNT_E_ALREADY_INITIALIZED;
    if (SUCCEEDED(hr)) {
      s.initialised = true;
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

  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
    if (!frames) return E_POINTER;
    *frames = 0;
    return AUDCLNT_E_NOT_INITIALIZED;
  }

  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
    State& s = state();
    Lock lock(s.mutex);
    if (!format) return E_POINTER;
    *format = nullptr;
    const HRESULT hr = injected(s, Call::GetMixFormat);
    trace(s, Call::GetMixFormat, hr, 0);
    if (FAILED(hr) || s.script.nullMixFormat) return hr;
    const std::vector<uint8_t>& bytes = s.script.mixFormat;
    // Never smaller than a WAVEFORMATEXTENSIBLE, as the engine may read one.
    const size_t size = bytes.size() > sizeof(WAVEFORMATEXTENSIBLE) ? bytes.size() : sizeof(WAVEFORMATEXTENSIBLE);
    void* copy = CoTaskMemAlloc(size);
    if (!copy) return E_OUTOFMEMORY;
    std::memset(copy, 0, size);
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    if (s.format && !s.formatFreed) protocolError(s, "second mix format handed out");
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
    if (s.script.stopDelayMs) {
      const unsigned delay = s.script.stopDelayMs;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      lock.lock();
    }
    HRESULT hr = injected(s, Call::Stop);
    if (SUCCEEDED(hr) && !s.initialised) hr = AUDCLNT_E_NOT_INITIALIZED;
    if (SUCCEEDED(hr) && !s.started) hr = S_FALSE;
    if (SUCCEEDED(hr)) s.started = false;
    trace(s, Call::Stop, hr, 0);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override;
};

struct PropertyStore final : platform::ComObject<IPropertyStore> {
  PropertyStore() : ComObject(platform::kIidPropertyStore) {}
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    State& s = state();
    Lock lock(s.mutex);
    if (!value) return E_POINTER;
    PropVariantInit(value);
    auto same = [&](const PROPERTYKEY& k) { return k.pid == key.pid && IsEqualGUID(k.fmtid, key.fmtid); };
    if (same(PKEY_Device_FriendlyName) && !s.script.endpointName.empty()) {
      value->pwszVal = platform::taskString(s.script.endpointName);
      value->vt = VT_LPWSTR;
    } else if (same(kChannelSpeakersKey) && !s.script.speakers.empty()) {
      const size_t bytes = s.script.speakers.size() * sizeof(DWORD);
      value->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
      std::memcpy(value->blob.pBlobData, s.script.speakers.data(), bytes);
      value->blob.cbSize = static_cast<ULONG>(bytes);
      value->vt = VT_BLOB;
    }
    return S_OK;
  }
};

struct Device final : Object<IMMDevice, &Record::deviceRefs> {
  Device() : Object(platform::kIidMMDevice) {}
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsctx, PROPVARIANT* params, void** object) override;
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = new PropertyStore;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    State& s = state();
    Lock lock(s.mutex);
    if (!id) return E_POINTER;
    *id = platform::taskString(s.script.endpointId);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    *state = DEVICE_STATE_ACTIVE;
    return S_OK;
  }
};

HRESULT AudioClient::GetService(REFIID iid, void** service) {
  State& s = state();
  Lock lock(s.mutex);
  if (!service) return E_POINTER;
  *service = nullptr;
  s.record.serviceIid = iid;
  HRESULT hr = injected(s, Call::GetService);
  if (SUCCEEDED(hr) && !IsEqualGUID(iid, IID_IAudioCaptureClient)) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr) && !s.initialised) hr = AUDCLNT_E_NOT_INITIALIZED;
  trace(s, Call::GetService, hr, 0);
  lock.unlock();
  if (SUCCEEDED(hr)) *service = static_cast<IAudioCaptureClient*>(new CaptureClient);
  return hr;
}

HRESULT Device::Activate(REFIID iid, DWORD clsctx, PROPVARIANT* params, void** object) {
  State& s = state();
  Lock lock(s.mutex);
  if (s.script.activateDelayMs) {
    const unsigned delay = s.script.activateDelayMs;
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
  if (SUCCEEDED(hr) && !IsEqualGUID(iid, IID_IAudioClient)) hr = E_NOINTERFACE;
  trace(s, Call::Activate, hr, 0);
  if (SUCCEEDED(hr)) {
    // A client of its own: nothing of an earlier one carries over.
    s.initialised = false;
    s.started = false;
  }
  lock.unlock();
  if (SUCCEEDED(hr)) *object = static_cast<IAudioClient*>(new AudioClient);
  return hr;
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
    case PlatformCall::FreeTaskMemory: {
      Lock lock(s.mutex);
      if (value && reinterpret_cast<void*>(value) == s.format) {
        trace(s, Call::FreeFormat, S_OK, 0);
        if (s.formatFreed) protocolError(s, "mix format freed twice");
        s.formatFreed = true;
      }
      return S_OK;
    }
    default: return S_OK;
  }
  void (*observer)(HANDLE) = nullptr;
  HRESULT hr = S_OK;
  {
    Lock lock(s.mutex);
    if (traced != Call::Sleep && traced != Call::SetEvent && traced != Call::CoUninitialize &&
        traced != Call::RevertScheduler)
      hr = injected(s, traced);
    trace(s, traced, hr, traced == Call::Sleep || traced == Call::SetEvent ? value : 0);
    if (traced == Call::SetEvent) observer = s.observer;
  }
  // Outside the lock: an observer may well call back into this backend.
  if (observer) observer(reinterpret_cast<HANDLE>(value));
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

void reset(const Script& script) {
  State& s = state();
  Lock lock(s.mutex);
  // Straight to the allocator: CoTaskMemFree would come back here.
  if (s.format && !s.formatFreed) std::free(s.format);
  s.script = script;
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
  lock.unlock();
  setPlatformObserver(observe);
}

void setEndpoint(bool present) {
  State& s = state();
  Lock lock(s.mutex);
  s.script.endpoint = present;
}

void clearRecord() {
  State& s = state();
  Lock lock(s.mutex);
  Record fresh;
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

uint8_t patternByte(uint64_t offset) {
  uint64_t z = (offset >> 3) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> ((offset & 7) * 8));
}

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
  const WORD blockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.nAvgBytesPerSec = rate * blockAlign;
  f.Format.nBlockAlign = blockAlign;
  f.Format.wBitsPerSample = bits;
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = validBits;
  f.dwChannelMask = mask;
  f.SubFormat = subFormat;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&f);
  return std::vector<uint8_t>(bytes, bytes + sizeof f);
}

}  // namespace sim

HRESULT platform::defaultRenderEndpoint(IMMDevice** endpoint) {
  sim::State& s = sim::state();
  sim::Lock lock(s.mutex);
  *endpoint = nullptr;
  HRESULT hr = sim::injected(s, sim::Call::GetDefaultAudioEndpoint);
  if (SUCCEEDED(hr) && !s.script.endpoint) hr = E_NOTFOUND;
  sim::trace(s, sim::Call::GetDefaultAudioEndpoint, hr, 0);
  lock.unlock();
  if (SUCCEEDED(hr)) *endpoint = new sim::Device;
  return hr;
}

HRESULT platform::renderEndpoints(std::vector<IMMDevice*>* endpoints) {
  IMMDevice* endpoint = nullptr;
  const HRESULT hr = defaultRenderEndpoint(&endpoint);
  if (SUCCEEDED(hr)) endpoints->push_back(endpoint);
  return hr == E_NOTFOUND ? S_OK : hr;
}

HRESULT platform::renderEndpoint(LPCWSTR id, IMMDevice** endpoint) {
  *endpoint = nullptr;
  {
    sim::State& s = sim::state();
    sim::Lock lock(s.mutex);
    if (utf8Of(id) != s.script.endpointId) return E_NOTFOUND;
  }
  return defaultRenderEndpoint(endpoint);
}

namespace sim {
namespace {
std::mutex clientsMutex;
std::vector<IMMNotificationClient*> clients;
}  // namespace

void announceDefault(const std::string& id) {
  std::lock_guard<std::mutex> guard(clientsMutex);
  LPWSTR wide = platform::taskString(id);
  for (IMMNotificationClient* client : clients)
    for (ERole role : {eConsole, eMultimedia, eCommunications}) client->OnDefaultDeviceChanged(eRender, role, wide);
  CoTaskMemFree(wide);
}

unsigned notificationClients() {
  std::lock_guard<std::mutex> guard(clientsMutex);
  return static_cast<unsigned>(clients.size());
}
}  // namespace sim

HRESULT platform::registerDefaultEndpointClient(IMMNotificationClient* client) {
  std::lock_guard<std::mutex> guard(sim::clientsMutex);
  client->AddRef();
  sim::clients.push_back(client);
  return S_OK;
}

HRESULT platform::unregisterDefaultEndpointClient(IMMNotificationClient* client) {
  std::lock_guard<std::mutex> guard(sim::clientsMutex);
  for (auto it = sim::clients.begin(); it != sim::clients.end(); ++it)
    if (*it == client) {
      sim::clients.erase(it);
      client->Release();
      return S_OK;
    }
  return E_NOTFOUND;
}
