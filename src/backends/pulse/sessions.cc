// The PulseAudio backend's audio sessions: each sink input is one session of
// the sink it plays to, inactive while corked, with the application's name
// and binary in its store. A session manager asks the server on a connection
// of its own, within the budget. The managers' notification clients share one
// subscription to the sink inputs' changes, and each hears of every change.
#include "sessions.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "connection.h"
#include "platform/posix/com.h"
#include "subscription.h"

using namespace velora_pulse;

namespace {

// What the server said about one sink input, held as own copies: the info passed to a listing
// callback is valid only during that call, while a Control answers from these facts after the
// connection is gone.
struct StreamFacts {
  uint32_t index = 0;
  uint32_t sink = 0;
  bool corked = false;
  std::string media;
  std::string application;
  std::string binary;
  // 0 where the application did not say.
  DWORD pid = 0;
};

// Reaches onStreamListed through its void pointer, so it also carries the library pointer that the
// callback needs. The done flag tells a finished list without streams from one still under way.
struct StreamList {
  const PulseLibrary* pa = nullptr;
  bool done = false;
  std::vector<StreamFacts> streams;
};

// A missing property list and a missing key both give an empty string, so callers need no null
// checks and the result outlives the list.
std::string property(const PulseLibrary* pa, pa_proplist* properties, const char* key) {
  const char* value = properties ? pa->pa_proplist_gets(properties, key) : nullptr;
  return value ? value : "";
}

// Takes plain decimal digits only. The limit of nine keeps the largest value at 999999999, which
// fits a DWORD and keeps std::stoul from throwing; "1234" gives 1234, while "-5", "12a" and an
// empty text give 0, the mark for an unknown process.
DWORD pidOf(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<DWORD>(std::stoul(text));
}

void onStreamListed(pa_context*, const pa_sink_input_info* info, int eol, void* raw) {
  auto* list = static_cast<StreamList*>(raw);
  // Entries come one per call with eol at 0; the closing call has no entry to read, so info must
  // not be touched past this point.
  if (eol != 0 || !info) {
    list->done = true;
    return;
  }
  StreamFacts f;
  f.index = info->index;
  f.sink = info->sink;
  f.corked = info->corked != 0;
  f.media = property(list->pa, info->proplist, PA_PROP_MEDIA_NAME);
  // Without a media name property, the sink input's own name stands in, and it may be null as
  // well.
  if (f.media.empty() && info->name) f.media = info->name;
  f.application = property(list->pa, info->proplist, PA_PROP_APPLICATION_NAME);
  f.binary = property(list->pa, info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  f.pid = pidOf(property(list->pa, info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
  list->streams.push_back(f);
}

// The callback writes into a list on this stack frame, so it must not run once this function has
// returned. The caller's vector is replaced only on success and is left as it was on failure.
bool listStreams(Connection& connection, Clock::time_point deadline, std::vector<StreamFacts>* out) {
  const PulseLibrary* pa = connection.pa();
  StreamList list;
  list.pa = pa;
  if (!runOperation(
          connection,
          [&] { return pa->pa_context_get_sink_input_info_list(connection.context(), onStreamListed, &list); },
          [&] { return list.done; }, deadline))
    return false;
  *out = std::move(list.streams);
  return true;
}

// The pid here is the property's number within its fmtid set, not a process; both parts must
// match.
bool sameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) { return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid); }

// One sink input as it was when listed, and its store.
class Control final : public IAudioSessionControl2, public IPropertyStore {
 public:
  explicit Control(const StreamFacts& facts) : facts_(facts) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Both bases derive from IUnknown, so a plain cast would be ambiguous. Going through
    // IAudioSessionControl2 for IUnknown gives the same pointer whichever interface was asked, as
    // COM identity requires.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioSessionControl) ||
        IsEqualGUID(riid, IID_IAudioSessionControl2))
      *ppv = static_cast<IAudioSessionControl2*>(this);
    else if (IsEqualGUID(riid, IID_IPropertyStore)) *ppv = static_cast<IPropertyStore*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // Tells the state at listing time: corking or ending the stream later does not change it, and
  // the expired state is never reported. A caller that wants the present state has to enumerate
  // again.
  HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* pRetVal) override {
    if (!pRetVal) return E_POINTER;
    *pRetVal = facts_.corked ? AudioSessionStateInactive : AudioSessionStateActive;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* pRetVal) override { return text(facts_.media, pRetVal); }
  // The news of every session reach the managers' clients.
  HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents*) override { return E_NOTIMPL; }
  // The sink input's index: what a monitor stream of it is made with.
  HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* pRetVal) override {
    return text(std::to_string(facts_.index), pRetVal);
  }
  HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pRetVal) override {
    if (!pRetVal) return E_POINTER;
    *pRetVal = facts_.pid;
    // The no-single-process code is a success code, so FAILED does not catch it; the caller sees a
    // pid of 0 with it.
    return facts_.pid ? S_OK : AUDCLNT_S_NO_SINGLE_PROCESS;
  }
  HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override { return S_FALSE; }

  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
    if (!pv) return E_POINTER;
    PropVariantInit(pv);
    const std::string* value = sameKey(key, kSessionApplicationNameKey) ? &facts_.application
                               : sameKey(key, kSessionBinaryKey)        ? &facts_.binary
                                                                        : nullptr;
    // An unknown key and an empty value both succeed with the variant left VT_EMPTY, so callers
    // must check vt before using the string.
    if (!value || value->empty()) return S_OK;
    pv->pwszVal = platform::taskString(*value);
    if (!pv->pwszVal) return E_OUTOFMEMORY;
    // Set only once the string exists; after a failed allocation the variant stays VT_EMPTY and
    // clearing it frees nothing.
    pv->vt = VT_LPWSTR;
    return S_OK;
  }

 private:
  ~Control() override = default;
  static HRESULT text(const std::string& value, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = platform::taskString(value);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  std::atomic<ULONG> references_{1};
  const StreamFacts facts_;
};

// Owns one reference to each control, taken over from the creator without an AddRef and given up
// in the destructor. A control handed out by GetSession has a reference of its own and so outlives
// the enumerator.
class Enumerator final : public ComObject<IAudioSessionEnumerator> {
 public:
  explicit Enumerator(std::vector<Control*> controls)
      : ComObject(IID_IAudioSessionEnumerator), controls_(std::move(controls)) {}
  HRESULT STDMETHODCALLTYPE GetCount(int* SessionCount) override {
    if (!SessionCount) return E_POINTER;
    *SessionCount = static_cast<int>(controls_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override {
    if (!session) return E_POINTER;
    *session = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= controls_.size()) return E_INVALIDARG;
    controls_[index]->AddRef();
    *session = controls_[index];
    return S_OK;
  }

 private:
  ~Enumerator() override {
    for (Control* control : controls_) control->Release();
  }
  std::vector<Control*> controls_;
};

// The managers' clients, and the one subscription they share while there
// are any. Clients are called with the lock held, so that none is called
// once its unregistration has returned.
class SessionNews {
 public:
  // Never destroyed: the subscription's thread may run at exit.
  static SessionNews& shared() {
    static auto* news = new SessionNews;
    return *news;
  }

  HRESULT add(const void* manager, IAudioSessionNotification* client) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Each registration holds its own reference to the client, so registering the same pair twice
    // makes two entries and needs two removals.
    client->AddRef();
    clients_.push_back({manager, client});
    // Made for the first client only. If its thread calls tell at once, it waits on the mutex
    // until this function returns.
    if (!subscription_)
      subscription_ = std::make_unique<Subscription>(
          PA_SUBSCRIPTION_MASK_SINK_INPUT, [](pa_subscription_event_type_t) { return true; },
          [this](Connection&, Subscription::Why) {
            tell();
            return std::chrono::milliseconds(0);
          });
    return S_FALSE;
  }

  HRESULT remove(const void* manager, IAudioSessionNotification* client) {
    // Declared outside the locked block so that the subscription can be moved out under the lock
    // but destroyed after it.
    std::unique_ptr<Subscription> ending;
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Takes out a single matching entry, then leaves the loop, since erasing has made the
      // iterator invalid. The manager pointer is only compared, never followed.
      for (auto it = clients_.begin(); it != clients_.end(); ++it)
        if (it->manager == manager && it->client == client) {
          clients_.erase(it);
          client->Release();
          found = true;
          break;
        }
      if (clients_.empty()) ending = std::move(subscription_);
    }
    // Joined outside the lock, which its thread may be waiting for.
    ending.reset();
    return found ? S_OK : E_NOTFOUND;
  }

 private:
  struct Registration {
    const void* manager;
    IAudioSessionNotification* client;
  };

  // Once per client, whichever managers it registered with.
  void tell() {
    // The mutex is not recursive, so a client must not register or unregister from inside
    // OnSessionCreated: it would wait for the lock its own thread holds.
    std::lock_guard<std::mutex> guard(mutex_);
    std::set<IAudioSessionNotification*> told;
    // A client registered with two managers has two entries but gets one call. The session passed
    // is null, so a client learns only that something changed and must enumerate to find out what.
    for (const Registration& r : clients_)
      if (told.insert(r.client).second) r.client->OnSessionCreated(nullptr);
  }

  std::mutex mutex_;
  std::vector<Registration> clients_;
  std::unique_ptr<Subscription> subscription_;
};

class Manager final : public ComObject<IAudioSessionManager2> {
 public:
  explicit Manager(const std::string& sink) : ComObject(IID_IAudioSessionManager2), sink_(sink) {}

  // Each call opens a fresh connection and lists anew, so the result is a snapshot and nothing
  // stays connected afterwards. Both listings share one deadline: time spent on the sinks is lost
  // to the streams.
  HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    const PulseLibrary* pa = pulseLibrary();
    if (!pa) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    Connection connection(pa);
    if (!connection.open(kServerBudget)) return openFailure(connection);
    const Clock::time_point deadline = connection.deadline();
    std::vector<SinkFacts> sinks;
    std::vector<StreamFacts> streams;
    if (!listSinks(connection, deadline, &sinks) || !listStreams(connection, deadline, &streams))
      return connection.stalled(deadline) ? E_TIMEOUT : AUDCLNT_E_SERVICE_NOT_RUNNING;
    const SinkFacts* sink = nullptr;
    // The manager keeps the sink's name while streams refer to sinks by index, so the index is
    // looked up again on every call. A name no longer listed counts as a device that has gone.
    for (const SinkFacts& s : sinks)
      if (s.name == sink_) sink = &s;
    if (!sink) return AUDCLNT_E_DEVICE_INVALIDATED;
    std::vector<Control*> controls;
    // A new control starts with a count of one, and that reference is what the enumerator takes
    // over. A sink without streams gives an enumerator with a count of 0, not an error.
    for (const StreamFacts& stream : streams)
      if (stream.sink == sink->index) controls.push_back(new Control(stream));
    *out = new Enumerator(std::move(controls));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* client) override {
    if (!client) return E_POINTER;
    return SessionNews::shared().add(this, client);
  }
  HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* client) override {
    if (!client) return E_POINTER;
    return SessionNews::shared().remove(this, client);
  }

 private:
  ~Manager() override = default;
  const std::string sink_;
};

}  // namespace

HRESULT velora_pulse::createSessionManager(const std::string& sink, void** manager) {
  auto* created = new (std::nothrow) Manager(sink);
  if (!created) return E_OUTOFMEMORY;
  *manager = static_cast<IAudioSessionManager2*>(created);
  return S_OK;
}
