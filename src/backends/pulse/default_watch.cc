// News of the default playback endpoint: a subscription to the server's and
// the sinks' changes, on a thread per registered client with a connection of
// its own. The thread blocks in the connection's loop until the server says
// something or it is woken to quit; a lost server is tried again every
// second.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "platform/backend.h"
#include "platform/posix/com.h"

using namespace velora_pulse;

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
      if (connection_) connection_->wakeUp();
    }
    retry_.notify_all();
    thread_.join();
    client_->Release();
  }
  IMMNotificationClient* client() const { return client_; }

 private:
  void run() {
    while (!quit_.load()) {
      connectOnce();
      std::unique_lock<std::mutex> guard(mutex_);
      retry_.wait_for(guard, kRetryEvery, [this] { return quit_.load(); });
    }
  }

  // One connection: until it fails or the watch quits.
  void connectOnce() {
    Connection connection(pa_);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      connection_ = &connection;
    }
    if (connection.open(kServerBudget)) {
      pa_->pa_context_set_subscribe_callback(connection.context(), onEvent, this);
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
      if (pa_operation* op = pa_->pa_context_subscribe(connection.context(), mask, nullptr, nullptr))
        pa_->pa_operation_unref(op);
      // Reached anew: the client hears of it whether or not the default moved.
      bool first = true;
      std::string known;
      changed_ = true;
      while (!quit_.load() && connection.ready()) {
        if (changed_) {
          changed_ = false;
          std::string name;
          // Asked outside the loop's dispatch, which must not run the loop.
          if (defaultSinkName(connection, Clock::now() + kServerBudget, &name) && (first || name != known)) {
            first = false;
            known = name;
            announce(name);
          }
          continue;
        }
        if (!connection.waitForNews()) break;
      }
      pa_->pa_context_set_subscribe_callback(connection.context(), nullptr, nullptr);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    connection_ = nullptr;
  }

  // A server change may be a new default; a sink that comes or goes may make
  // one without a server event (PipeWire), so both ask again.
  static void onEvent(pa_context*, pa_subscription_event_type_t event, uint32_t, void* raw) {
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || type != PA_SUBSCRIPTION_EVENT_CHANGE)
      static_cast<Watch*>(raw)->changed_ = true;
  }

  void announce(const std::string& name) {
    LPWSTR id = platform::taskString(name);
    if (!id) return;
    for (ERole role : {eConsole, eMultimedia, eCommunications}) client_->OnDefaultDeviceChanged(eRender, role, id);
    CoTaskMemFree(id);
  }

  const PulseLibrary* pa_ = pulseLibrary();
  IMMNotificationClient* client_;
  std::atomic<bool> quit_{false};
  // Set by the loop's dispatch, read on the same thread.
  bool changed_ = false;
  std::mutex mutex_;
  std::condition_variable retry_;
  Connection* connection_ = nullptr;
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
