// News of the default playback endpoint: a subscription to the server's and
// the sinks' changes, on a thread per registered client with a plain mainloop
// of its own. The thread blocks in the loop until the server says something
// or it is woken to quit; a lost server is tried again every second.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "platform/backend.h"
#include "platform/com.h"

namespace {

constexpr std::chrono::seconds kRetryEvery{1};

class Watch {
 public:
  explicit Watch(IMMNotificationClient* client) : client_(client) {
    client_->AddRef();
    thread_ = std::thread([this] { run(); });
  }
  ~Watch() {
    quit_.store(true);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (loop_) pa_->pa_mainloop_wakeup(loop_);
    }
    retry_.notify_all();
    thread_.join();
    client_->Release();
  }
  IMMNotificationClient* client() const { return client_; }

 private:
  // One connection: until it fails or the watch quits.
  struct Session {
    Session(Watch* w, pa_context* c) : watch(w), context(c) {}
    Watch* watch;
    pa_context* context;
    bool failed = false;
    bool reported = false;
    std::string known;
  };

  void run() {
    while (!quit_.load()) {
      connectOnce();
      std::unique_lock<std::mutex> guard(mutex_);
      retry_.wait_for(guard, kRetryEvery, [this] { return quit_.load(); });
    }
  }

  void connectOnce() {
    pa_mainloop* loop = pa_->pa_mainloop_new();
    if (!loop) return;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      loop_ = loop;
    }
    pa_context* context = pa_->pa_context_new(pa_->pa_mainloop_get_api(loop), "velora-watch");
    if (context) {
      Session session(this, context);
      pa_->pa_context_set_state_callback(context, onState, &session);
      pa_->pa_context_set_subscribe_callback(context, onEvent, &session);
      // As for every connection of the backend: never start a server.
      if (pa_->pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
        while (!quit_.load() && !session.failed)
          if (pa_->pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
      pa_->pa_context_set_state_callback(context, nullptr, nullptr);
      pa_->pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_->pa_context_disconnect(context);
      pa_->pa_context_unref(context);
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      loop_ = nullptr;
    }
    pa_->pa_mainloop_free(loop);
  }

  static void onState(pa_context* context, void* raw) {
    auto* session = static_cast<Session*>(raw);
    const PulseLibrary* pa = session->watch->pa_;
    const pa_context_state_t state = pa->pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(state)) {
      session->failed = true;
      return;
    }
    if (state != PA_CONTEXT_READY) return;
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    if (pa_operation* op = pa->pa_context_subscribe(context, mask, nullptr, nullptr)) pa->pa_operation_unref(op);
    askDefault(session);
  }

  // A server change may be a new default; a sink that comes or goes may make
  // one without a server event (PipeWire), so both ask again.
  static void onEvent(pa_context*, pa_subscription_event_type_t event, uint32_t, void* raw) {
    auto* session = static_cast<Session*>(raw);
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || type != PA_SUBSCRIPTION_EVENT_CHANGE) askDefault(session);
  }

  static void askDefault(Session* session) {
    const PulseLibrary* pa = session->watch->pa_;
    if (pa_operation* op = pa->pa_context_get_server_info(session->context, onServerInfo, session))
      pa->pa_operation_unref(op);
  }

  static void onServerInfo(pa_context*, const pa_server_info* info, void* raw) {
    auto* session = static_cast<Session*>(raw);
    if (!info) return;
    const std::string name = info->default_sink_name ? info->default_sink_name : "";
    if (session->reported && name == session->known) return;
    session->reported = true;
    session->known = name;
    LPWSTR id = platform::taskString(name);
    if (!id) return;
    for (ERole role : {eConsole, eMultimedia, eCommunications})
      session->watch->client_->OnDefaultDeviceChanged(eRender, role, id);
    CoTaskMemFree(id);
  }

  const PulseLibrary* pa_ = pulseLibrary();
  IMMNotificationClient* client_;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::condition_variable retry_;
  pa_mainloop* loop_ = nullptr;
  std::thread thread_;
};

std::mutex registryMutex;
std::vector<std::unique_ptr<Watch>>& registry() {
  static auto* watches = new std::vector<std::unique_ptr<Watch>>;  // never destroyed: threads may run at exit
  return *watches;
}

}  // namespace

HRESULT platform::registerDefaultEndpointClient(IMMNotificationClient* client) {
  if (!pulseLibrary()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
  std::lock_guard<std::mutex> guard(registryMutex);
  for (const auto& watch : registry())
    if (watch->client() == client) return E_INVALIDARG;
  registry().push_back(std::make_unique<Watch>(client));
  return S_OK;
}

HRESULT platform::unregisterDefaultEndpointClient(IMMNotificationClient* client) {
  std::unique_ptr<Watch> found;
  {
    std::lock_guard<std::mutex> guard(registryMutex);
    auto& watches = registry();
    for (auto it = watches.begin(); it != watches.end(); ++it)
      if ((*it)->client() == client) {
        found = std::move(*it);
        watches.erase(it);
        break;
      }
  }
  if (!found) return E_NOTFOUND;
  // Joins the thread outside the registry's lock, which a client's call,
  // running now, may need to register another client.
  found.reset();
  return S_OK;
}
