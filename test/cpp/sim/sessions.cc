// The simulated sessions; see sessions.h.
#include "sessions.h"

#include <atomic>
#include <map>
#include <mutex>

#include "engine/com_object.h"
#include "platform/posix/com.h"

namespace sim {
namespace {

// One registration for news of new sessions. The entry owns the reference taken when it was added
// and gives it back when it is erased. A client registered with two endpoints has two entries.
struct ManagerClient {
  std::string endpoint;
  IAudioSessionNotification* client;
};
// Keyed by endpoint and instance id, not by the Control it was made through: the registration
// outlives that object and can be removed through a Control from a later enumeration.
struct SessionClient {
  std::string endpoint;
  std::string instance;
  IAudioSessionEvents* client;
};

struct State {
  std::mutex mutex;
  std::map<std::string, std::vector<Session>> sessions;
  bool newsForAll = false;
  // The value of `enumerations` at which GetSessionEnumerator fails. 0 means no failure, since the
  // counter is raised before it is compared.
  unsigned failAt = 0;
  HRESULT failure = S_OK;
  std::vector<ManagerClient> managerClients;
  std::vector<SessionClient> sessionClients;
  unsigned enumerations = 0;
  // Counted without the lock: objects are made and released under it.
  std::atomic<int> objects{0};
};

State& state() {
  static State* instance = new State;  // never destroyed: a late call at exit stays safe
  return *instance;
}

using Lock = std::unique_lock<std::mutex>;

void count(int change) { state().objects += change; }

// One session as it was when enumerated; off Windows also its store.
class Control final : public IAudioSessionControl2, public IPropertyStore {
 public:
  Control(std::string endpoint, Session facts) : endpoint_(std::move(endpoint)), facts_(std::move(facts)) { count(+1); }

  // Both bases bring an IUnknown of their own, so IUnknown is always answered through
  // IAudioSessionControl2, which keeps the object's identity one pointer. The store is offered
  // only where the session's facts say it has one.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioSessionControl) ||
        IsEqualGUID(riid, IID_IAudioSessionControl2))
      *ppv = static_cast<IAudioSessionControl2*>(this);
    else if (IsEqualGUID(riid, IID_IPropertyStore) && facts_.store) *ppv = static_cast<IPropertyStore*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because the member is gone after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* pRetVal) override {
    if (!pRetVal) return E_POINTER;
    *pRetVal = facts_.state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* pRetVal) override { return text(facts_.displayName, pRetVal); }
  HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* pRetVal) override {
    return text(facts_.instanceId, pRetVal);
  }
  // The pid is written whatever `pidResult` is, so a script can pair a pid with a result other
  // than S_OK.
  HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pRetVal) override {
    if (!pRetVal) return E_POINTER;
    *pRetVal = facts_.pid;
    return facts_.pidResult;
  }
  HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override { return facts_.systemSounds ? S_OK : S_FALSE; }

  HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* client) override {
    if (!client) return E_POINTER;
    State& s = state();
    Lock lock(s.mutex);
    // Refused before AddRef, so a refused client has nothing to unregister.
    if (s.newsForAll) return E_NOTIMPL;
    client->AddRef();
    s.sessionClients.push_back({endpoint_, facts_.instanceId, client});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* client) override {
    State& s = state();
    Lock lock(s.mutex);
    // Takes out one match only: a client registered twice must unregister twice. Release runs with
    // the lock held, and the mutex is not recursive, so a client's destructor must not call back
    // into functions here that lock.
    for (auto it = s.sessionClients.begin(); it != s.sessionClients.end(); ++it)
      if (it->client == client && it->endpoint == endpoint_ && it->instance == facts_.instanceId) {
        s.sessionClients.erase(it);
        client->Release();
        return S_OK;
      }
    return E_NOTFOUND;
  }

  // An unknown key or an empty value is still S_OK, with the variant left VT_EMPTY; callers must
  // look at `vt`, not only at the result.
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
    if (!pv) return E_POINTER;
    PropVariantInit(pv);
    auto same = [&](const PROPERTYKEY& k) { return k.pid == key.pid && IsEqualGUID(k.fmtid, key.fmtid); };
    const std::string* value = same(kSessionApplicationNameKey) ? &facts_.applicationName
                               : same(kSessionBinaryKey)        ? &facts_.binary
                                                                : nullptr;
    if (value && !value->empty()) {
      pv->pwszVal = platform::taskString(*value);
      pv->vt = VT_LPWSTR;
    }
    return S_OK;
  }

 private:
  ~Control() override { count(-1); }
  static HRESULT text(const std::string& value, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = platform::taskString(value);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  // Starts at 1, the reference of whoever called new.
  std::atomic<ULONG> references_{1};
  const std::string endpoint_;
  const Session facts_;
};

// A snapshot: the controls are made in the constructor from the list of that moment, so a later
// setSessions changes neither the count nor the facts an enumerator hands out.
class Enumerator final : public ComObject<IAudioSessionEnumerator> {
 public:
  Enumerator(const std::string& endpoint, const std::vector<Session>& sessions)
      : ComObject(IID_IAudioSessionEnumerator) {
    count(+1);
    for (const Session& session : sessions) controls_.push_back(new Control(endpoint, session));
  }
  HRESULT STDMETHODCALLTYPE GetCount(int* SessionCount) override {
    if (!SessionCount) return E_POINTER;
    *SessionCount = static_cast<int>(controls_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override {
    if (!session) return E_POINTER;
    *session = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= controls_.size()) return E_INVALIDARG;
    // This reference is the caller's; the enumerator keeps its own until it is destroyed.
    controls_[index]->AddRef();
    *session = controls_[index];
    return S_OK;
  }

 private:
  ~Enumerator() override {
    for (Control* control : controls_) control->Release();
    count(-1);
  }
  std::vector<Control*> controls_;
};

// Holds nothing but the endpoint's id. Sessions and registrations live in State, so two managers
// of one endpoint see the same ones, and either can unregister what the other registered.
class Manager final : public ComObject<IAudioSessionManager2> {
 public:
  explicit Manager(std::string endpoint) : ComObject(IID_IAudioSessionManager2), endpoint_(std::move(endpoint)) {
    count(+1);
  }
  HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    State& s = state();
    Lock lock(s.mutex);
    // Failed calls count too, and only the one call that hits `failAt` fails; the next one
    // succeeds again.
    if (++s.enumerations == s.failAt) return s.failure;
    *out = new Enumerator(endpoint_, s.sessions[endpoint_]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* client) override {
    if (!client) return E_POINTER;
    State& s = state();
    Lock lock(s.mutex);
    client->AddRef();
    s.managerClients.push_back({endpoint_, client});
    // The client is registered either way. S_FALSE also passes SUCCEEDED, so a caller must compare
    // with S_OK to learn which kind of news it gets.
    return s.newsForAll ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* client) override {
    State& s = state();
    Lock lock(s.mutex);
    for (auto it = s.managerClients.begin(); it != s.managerClients.end(); ++it)
      if (it->client == client && it->endpoint == endpoint_) {
        s.managerClients.erase(it);
        client->Release();
        return S_OK;
      }
    return E_NOTFOUND;
  }

 private:
  ~Manager() override { count(-1); }
  const std::string endpoint_;
};

const Session* find(const std::vector<Session>& sessions, const std::string& instance) {
  for (const Session& session : sessions)
    if (session.instanceId == instance) return &session;
  return nullptr;
}

}  // namespace

// Replaces the endpoint's list, then derives the news by comparing old with new. From {a inactive,
// b active} to {a active, c active}: manager clients hear of c, a's clients hear Active, and b's
// hear Expired.
void setSessions(const std::string& endpointId, std::vector<Session> sessions) {
  State& s = state();
  Lock lock(s.mutex);
  const std::vector<Session> before = std::move(s.sessions[endpointId]);
  s.sessions[endpointId] = sessions;
  // Called on this thread with the lock held: the engine's clients only set an event.
  if (s.newsForAll) {
    // Every manager client is told, whichever endpoint it registered for and even if the list is
    // unchanged, and it gets no session object.
    for (const ManagerClient& c : s.managerClients) c.client->OnSessionCreated(nullptr);
    return;
  }
  for (const Session& session : sessions) {
    // A known session whose name or pid alone changed gives no news; only its state is compared
    // below.
    if (find(before, session.instanceId)) continue;
    // One object serves all the clients. This function drops its reference after the calls, so a
    // client that keeps the session needs its own.
    Control* control = new Control(endpointId, session);
    for (const ManagerClient& c : s.managerClients)
      if (c.endpoint == endpointId) c.client->OnSessionCreated(control);
    control->Release();
  }
  for (const Session& old : before) {
    const Session* now = find(sessions, old.instanceId);
    // A session missing from the new list counts as expired, so one that had already expired goes
    // without news.
    const AudioSessionState state = now ? now->state : AudioSessionStateExpired;
    if (state == old.state) continue;
    for (const SessionClient& c : s.sessionClients)
      if (c.endpoint == endpointId && c.instance == old.instanceId) c.client->OnStateChanged(state);
  }
}

// Set this before clients register: the answer they get depends on it, and registrations already
// made stay as they are.
void setSessionNewsForAll(bool all) {
  State& s = state();
  Lock lock(s.mutex);
  s.newsForAll = all;
}

// Counts from now: with 3 enumerations made, nth = 2 sets `failAt` to 5, so the next call succeeds
// and the one after fails. A later call here replaces the earlier one.
void failSessionEnumerator(unsigned nth, HRESULT hr) {
  State& s = state();
  Lock lock(s.mutex);
  s.failAt = s.enumerations + nth;
  s.failure = hr;
}

SessionRecord sessionRecord() {
  State& s = state();
  Lock lock(s.mutex);
  SessionRecord r;
  r.objects = s.objects;
  r.enumerations = s.enumerations;
  r.managerClients = static_cast<unsigned>(s.managerClients.size());
  r.sessionClients = static_cast<unsigned>(s.sessionClients.size());
  return r;
}

// Registrations and the object count stay, since clients and callers may still hold them; whatever
// an earlier test left behind still shows in sessionRecord.
void resetSessions() {
  State& s = state();
  Lock lock(s.mutex);
  s.sessions.clear();
  s.newsForAll = false;
  s.failAt = 0;
  s.failure = S_OK;
  s.enumerations = 0;
}

// The cast comes before the conversion to void*, so that the caller can read the pointer back as
// IAudioSessionManager2. The id is not checked; an endpoint without sessions enumerates as empty.
HRESULT activateSessionManager(const std::string& endpointId, void** manager) {
  *manager = static_cast<IAudioSessionManager2*>(new Manager(endpointId));
  return S_OK;
}

}  // namespace sim
