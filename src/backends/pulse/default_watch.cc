// News of the default playback endpoint and of the endpoints that come and
// go: a subscription to the server's and the sinks' changes per registered
// client (subscription.h).
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/posix/com.h"
#include "subscription.h"

using namespace velora_pulse;

namespace {

// The watch asks the server for its default again, on its own connection,
// this soon after news and this long after it last asked: PipeWire applies
// a new default a moment after it reports the request, and a server
// stopped in between never tells of it.
constexpr std::chrono::milliseconds kRecheckSoon{200};
constexpr std::chrono::milliseconds kRecheckEvery{1000};

class Watch {
 public:
  explicit Watch(IMMNotificationClient* client) : client_(client) {
    client_->AddRef();
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    subscription_ = std::make_unique<Subscription>(mask, wanted, [this](Connection& connection, Subscription::Why why) {
      news(connection, why);
      return why == Subscription::Why::kRecheck ? kRecheckEvery : kRecheckSoon;
    });
  }
  ~Watch() {
    subscription_.reset();
    client_->Release();
  }
  IMMNotificationClient* client() const { return client_; }

 private:
  // A server change may be a new default; a sink that comes or goes may make
  // one without a server event (PipeWire), so both ask again.
  static bool wanted(pa_subscription_event_type_t event) {
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    return facility == PA_SUBSCRIPTION_EVENT_SERVER || type != PA_SUBSCRIPTION_EVENT_CHANGE;
  }

  // Asked outside the loop's dispatch, which must not run the loop. Reached
  // anew, the client hears of the default whether or not it moved. A
  // recheck asks for the default alone: the sinks come and go with events.
  void news(Connection& connection, Subscription::Why why) {
    const Clock::time_point deadline = Clock::now() + kServerBudget;
    if (why == Subscription::Why::kReached) first_ = true;
    std::vector<SinkFacts> sinks;
    if (why != Subscription::Why::kRecheck && listSinks(connection, deadline, &sinks)) {
      std::set<std::string> names;
      for (const SinkFacts& sink : sinks) names.insert(sink.name);
      if (listed_) {
        for (const std::string& name : names)
          if (!sinks_.count(name)) tell(name, &IMMNotificationClient::OnDeviceAdded);
        for (const std::string& name : sinks_)
          if (!names.count(name)) tell(name, &IMMNotificationClient::OnDeviceRemoved);
      }
      sinks_ = std::move(names);
      listed_ = true;
    }
    std::string name;
    if (defaultSinkName(connection, deadline, &name) && (first_ || name != known_)) {
      first_ = false;
      known_ = name;
      announce(name);
    }
  }

  void tell(const std::string& name, HRESULT (STDMETHODCALLTYPE IMMNotificationClient::*method)(LPCWSTR)) {
    LPWSTR id = platform::taskString(name);
    if (!id) return;
    (client_->*method)(id);
    CoTaskMemFree(id);
  }

  void announce(const std::string& name) {
    LPWSTR id = platform::taskString(name);
    if (!id) return;
    for (ERole role : {eConsole, eMultimedia, eCommunications}) client_->OnDefaultDeviceChanged(eRender, role, id);
    CoTaskMemFree(id);
  }

  IMMNotificationClient* const client_;
  // The subscription's thread's own.
  bool first_ = true;
  std::string known_;
  bool listed_ = false;
  std::set<std::string> sinks_;
  std::unique_ptr<Subscription> subscription_;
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
