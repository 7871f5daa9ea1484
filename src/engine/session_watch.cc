#include "engine/session_watch.h"

#include "engine/app_query.h"
#include "engine/device_query.h"

namespace {

// Each client sets the watch's news event, from whichever thread the
// platform calls it on: the watch's thread does the rest.
class DevicesClient final : public ComObject<IMMNotificationClient> {
 public:
  explicit DevicesClient(HANDLE news) : ComObject(IID_IMMNotificationClient), news_(news) {}
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return tell(); }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return tell(); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return tell(); }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    return flow == eRender && role == eConsole ? tell() : S_OK;
  }
  // Windows calls this for every property of every endpoint, volumes among them.
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

 private:
  HRESULT tell() {
    SetEvent(news_);
    return S_OK;
  }
  const HANDLE news_;
};

class SessionsClient final : public ComObject<IAudioSessionNotification> {
 public:
  explicit SessionsClient(HANDLE news) : ComObject(IID_IAudioSessionNotification), news_(news) {}
  HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl*) override {
    SetEvent(news_);
    return S_OK;
  }

 private:
  const HANDLE news_;
};

class SessionClient final : public ComObject<IAudioSessionEvents> {
 public:
  explicit SessionClient(HANDLE news) : ComObject(IID_IAudioSessionEvents), news_(news) {}
  HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return tell(); }
  HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState) override { return tell(); }
  HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason) override { return tell(); }

 private:
  HRESULT tell() {
    SetEvent(news_);
    return S_OK;
  }
  const HANDLE news_;
};

}  // namespace

HRESULT SessionWatch::start() {
  if (thread_.joinable()) return E_FAIL;
  started_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  quit_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  news_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!started_ || !quit_ || !news_) {
    stop();
    return E_OUTOFMEMORY;
  }
  *devicesClient_.put() = new DevicesClient(news_);
  *sessionsClient_.put() = new SessionsClient(news_);
  *sessionClient_.put() = new SessionClient(news_);
  if (!thread_.start(main, this)) {
    stop();
    return E_OUTOFMEMORY;
  }
  WaitForSingleObject(started_, INFINITE);
  const HRESULT hr = startResult_;
  if (FAILED(hr)) stop();
  return hr;
}

void SessionWatch::stop() {
  if (thread_.joinable()) {
    SetEvent(quit_);
    thread_.join();
  }
  // No client is called once the thread has undone its registrations.
  devicesClient_.reset();
  sessionsClient_.reset();
  sessionClient_.reset();
  for (HANDLE* event : {&started_, &quit_, &news_}) {
    if (*event) CloseHandle(*event);
    *event = nullptr;
  }
}

void SessionWatch::main(void* self) { static_cast<SessionWatch*>(self)->run(); }

void SessionWatch::run() {
  // Windows tells session news only to clients of the multithreaded apartment.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HRESULT hr =
      CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator_.putVoid());
  if (SUCCEEDED(hr) && !enumerator_) hr = E_POINTER;
  if (SUCCEEDED(hr)) hr = enumerator_->RegisterEndpointNotificationCallback(devicesClient_.get());
  startResult_ = hr;
  SetEvent(started_);
  if (SUCCEEDED(hr)) {
    update();
    const HANDLE waits[] = {quit_, news_};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      update();
      changed_(context_);
    }
    for (auto& session : sessions_) session->seen = false;
    for (auto& endpoint : endpoints_) endpoint->seen = false;
    dropUnseen();
    enumerator_->UnregisterEndpointNotificationCallback(devicesClient_.get());
  }
  enumerator_.reset();
  CoUninitialize();
}

// An endpoint or session that could not be asked keeps what it had.
void SessionWatch::update() {
  ComPtr<IMMDeviceCollection> collection;
  if (FAILED(enumerator_->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put())) || !collection) return;
  for (auto& endpoint : endpoints_) endpoint->seen = false;
  for (auto& session : sessions_) session->seen = false;
  updateEndpoints(collection.get());
  for (auto& endpoint : endpoints_)
    if (endpoint->seen && !endpoint->hearsAll) updateSessions(endpoint.get());
  dropUnseen();
}

void SessionWatch::updateEndpoints(IMMDeviceCollection* collection) {
  UINT count = 0;
  collection->GetCount(&count);
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(collection->Item(i, device.put())) || !device) continue;
    const std::string id = endpointId(device.get());
    bool known = false;
    for (auto& endpoint : endpoints_)
      if (endpoint->id == id) known = endpoint->seen = true;
    if (known) continue;
    auto endpoint = std::make_unique<Endpoint>();
    endpoint->id = id;
    if (FAILED(device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, endpoint->manager.putVoid())) ||
        !endpoint->manager)
      continue;
    const HRESULT hr = endpoint->manager->RegisterSessionNotification(sessionsClient_.get());
    if (FAILED(hr)) continue;
    endpoint->hearsAll = hr == S_FALSE;
    endpoint->seen = true;
    endpoints_.push_back(std::move(endpoint));
  }
}

// Windows starts to tell of an endpoint's new sessions once they have been
// enumerated after the registration, as this does.
void SessionWatch::updateSessions(Endpoint* endpoint) {
  const std::string prefix = endpoint->id + '\n';
  ComPtr<IAudioSessionEnumerator> sessions;
  if (FAILED(endpoint->manager->GetSessionEnumerator(sessions.put())) || !sessions) {
    for (auto& session : sessions_)
      if (session->key.compare(0, prefix.size(), prefix) == 0) session->seen = true;
    return;
  }
  int count = 0;
  sessions->GetCount(&count);
  for (int i = 0; i < count; ++i) {
    auto session = std::make_unique<Session>();
    if (FAILED(sessions->GetSession(i, session->control.put())) || !session->control) continue;
    const std::string instance = sessionInstanceId(session->control.get());
    if (instance.empty()) continue;
    session->key = prefix + instance;
    bool known = false;
    for (auto& other : sessions_)
      if (other->key == session->key) known = other->seen = true;
    if (known || FAILED(session->control->RegisterAudioSessionNotification(sessionClient_.get()))) continue;
    session->seen = true;
    sessions_.push_back(std::move(session));
  }
}

void SessionWatch::dropUnseen() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if ((*it)->seen) {
      ++it;
      continue;
    }
    (*it)->control->UnregisterAudioSessionNotification(sessionClient_.get());
    it = sessions_.erase(it);
  }
  for (auto it = endpoints_.begin(); it != endpoints_.end();) {
    if ((*it)->seen) {
      ++it;
      continue;
    }
    (*it)->manager->UnregisterSessionNotification(sessionsClient_.get());
    it = endpoints_.erase(it);
  }
}
