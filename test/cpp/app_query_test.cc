// What plays, listed against the simulated backend: one entry per process,
// its streams on every endpoint; the sessions left out; where the names
// come from, with a session's store and without one (Windows' way); the
// failures that end a listing and those that leave an endpoint out; and
// every object given back whichever way it ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/app_query.h"
#include "sessions.h"
#include "simulated.h"

namespace {

using sim::Call;

// Checks how sessions become a list of applications by running listApplications() against the
// simulated backend. A test calls sim::reset() first, then sets the sessions of each endpoint, and
// then goes through listed(), which checks the result, the failed step and the returned objects
// and gives the list as one string to compare. The backend is shared by the whole process, so
// table-driven tests reset it again for each case.
sim::Session session(std::string id, DWORD pid, std::string application, std::string display = "",
                     std::string binary = "player") {
  sim::Session s;
  s.instanceId = std::move(id);
  s.pid = pid;
  s.applicationName = std::move(application);
  s.displayName = std::move(display);
  s.binary = std::move(binary);
  return s;
}

// The endpoint named "other" comes after the script's own "sim-endpoint"; the failure cases count
// on that order when they fail the first or the second.
sim::Script twoEndpoints() {
  sim::Script script;
  sim::Endpoint other;
  other.endpointId = "other";
  script.others.push_back(other);
  return script;
}

// Holds after failed listings too. count() includes failed calls, so the balance suits scripts in
// which CoInitialize succeeds.
void expectGivenBack() {
  const sim::Record r = sim::record();
  EXPECT_EQ(r.deviceRefs, 0);
  EXPECT_EQ(r.count(Call::CoInitialize), r.count(Call::CoUninitialize));
  EXPECT_EQ(sim::sessionRecord().objects, 0);
}

// "pid name binary [id:name@device ...]" for each application.
std::string describe(const std::vector<ApplicationInfo>& applications) {
  std::string out;
  for (const ApplicationInfo& a : applications) {
    // An empty name or binary keeps its separators, so a missing binary shows as two spaces before
    // the bracket.
    out += std::to_string(a.pid) + " " + a.name + " " + a.binary + " [";
    for (const ApplicationStream& s : a.streams) out += " " + s.id + ":" + s.name + "@" + s.device;
    out += " ]\n";
  }
  return out;
}

std::string listed(HRESULT expected = S_OK, const char* expectedStep = nullptr) {
  std::vector<ApplicationInfo> applications;
  // Starts as a non-null text, so a successful listing that forgets to set the step to null is
  // caught.
  const char* step = "untouched";
  EXPECT_EQ(listApplications(&applications, &step), expected);
  if (expectedStep) {
    EXPECT_STREQ(step, expectedStep);
  } else {
    EXPECT_EQ(step, nullptr);
  }
  expectGivenBack();
  return describe(applications);
}

TEST(ApplicationList, OneEntryPerProcessWithItsStreamsOnEveryEndpoint) {
  sim::reset(twoEndpoints());
  // Process 200 is given before 100 and the expected text has them the other way round, so the
  // order comes from the listing. The two sessions of process 100 sit on different endpoints and
  // must join into one entry.
  sim::setSessions("sim-endpoint", {session("7", 200, "beta", "tone-b"), session("3", 100, "alpha", "tone-a")});
  sim::setSessions("other", {session("9", 100, "alpha", "second")});
  EXPECT_EQ(listed(),
            "100 alpha player [ 3:tone-a@sim-endpoint 9:second@other ]\n"
            "200 beta player [ 7:tone-b@sim-endpoint ]\n");
}

TEST(ApplicationList, LeavesOutWhatDoesNotPlayAndWhatIsNoOnesProcess) {
  sim::Session inactive = session("1", 11, "paused");
  inactive.state = AudioSessionStateInactive;
  sim::Session expired = session("2", 12, "ended");
  expired.state = AudioSessionStateExpired;
  sim::Session system = session("3", 13, "system");
  system.systemSounds = true;
  sim::Session shared = session("4", 14, "several");
  // A success code, so a check for failure alone would let this session through with pid 14.
  shared.pidResult = AUDCLNT_S_NO_SINGLE_PROCESS;
  const sim::Session noPid = session("5", 0, "nobody");
  for (const sim::Session& left : {inactive, expired, system, shared, noPid}) {
    SCOPED_TRACE(left.applicationName);
    sim::reset(sim::Script());
    // The playing session beside the left-out one proves that the listing ran; an empty list would
    // not show why it was empty.
    sim::setSessions("sim-endpoint", {left, session("6", 20, "kept")});
    EXPECT_EQ(listed(), "20 kept player [ 6:@sim-endpoint ]\n");
  }
}

TEST(ApplicationList, NamesFromTheStoreOrElseFromTheProcess) {
  // Without a store the names come from a real process, and the test's own is certain to exist;
  // its executable is the engine_tests expected below.
  const DWORD self = static_cast<DWORD>(getpid());
  // No process has this pid: Linux's largest is 2^22.
  const DWORD none = 0x7FFFFFF0;
  // want stops after the "@", and the loop adds the endpoint and the closing bracket. A resource
  // reference is passed over as the application's name but stays the stream's name, and ".exe" is
  // cut from the name while the binary keeps it.
  struct Case {
    const char* what;
    sim::Session session;
    bool store;
    std::string want;
  } cases[] = {
      {"the store's name and binary", session("1", 5, "Meeting", "call", "meet"), true, "5 Meeting meet [ 1:call@"},
      {"no name in the store: the display name", session("1", 5, "", "call", "meet"), true, "5 call meet [ 1:call@"},
      {"nor a display name: the binary, less .exe", session("1", 5, "", "", "Teams.exe"), true,
       "5 Teams Teams.exe [ 1:@"},
      {"no store: the process's executable", session("1", self, "", ""), false,
       std::to_string(self) + " engine_tests engine_tests [ 1:@"},
      {"no store, a display name", session("1", self, "", "Meeting"), false,
       std::to_string(self) + " Meeting engine_tests [ 1:Meeting@"},
      {"no store, a resource for a name", session("1", self, "", "@%SystemRoot%\\System32\\AudioSrv.Dll,-202"), false,
       std::to_string(self) + " engine_tests engine_tests [ 1:@%SystemRoot%\\System32\\AudioSrv.Dll,-202@"},
      {"no store, no such process", session("1", none, "", "call"), false, std::to_string(none) + " call  [ 1:call@"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set on the case's own copy, which is why the loop variable is not const.
    c.session.store = c.store;
    sim::reset(sim::Script());
    sim::setSessions("sim-endpoint", {c.session});
    EXPECT_EQ(listed(), c.want + "sim-endpoint ]\n");
  }
}

TEST(ApplicationList, AnEndpointThatWentAwayIsLeftOutAnyOtherFailureEndsTheListing) {
  // failEnumeration is the number of the session enumeration to fail, counted from 1, with 0 for
  // none; a null step stands for success. When the server goes at the second endpoint, want is
  // empty although the first had already been read: a failed listing gives no partial result.
  struct Case {
    const char* what;
    std::vector<sim::Failure> failures;
    unsigned failEnumeration;
    HRESULT enumerationFailure;
    HRESULT hr;
    const char* step;
    std::string want;
  } cases[] = {
      {"the first endpoint's sessions gone",
       {},
       1,
       AUDCLNT_E_DEVICE_INVALIDATED,
       S_OK,
       nullptr,
       "2 beta player [ 2:@other ]\n"},
      {"the first endpoint gone before its manager",
       {{Call::Activate, 1, E_NOTFOUND}},
       0,
       S_OK,
       S_OK,
       nullptr,
       "2 beta player [ 2:@other ]\n"},
      {"the server gone at the second",
       {},
       2,
       AUDCLNT_E_SERVICE_NOT_RUNNING,
       AUDCLNT_E_SERVICE_NOT_RUNNING,
       "GetSessionEnumerator",
       ""},
      {"the server did not answer", {}, 1, E_TIMEOUT, E_TIMEOUT, "GetSessionEnumerator", ""},
      {"no endpoints to ask",
       {{Call::GetDefaultAudioEndpoint, 1, AUDCLNT_E_SERVICE_NOT_RUNNING}},
       0,
       S_OK,
       AUDCLNT_E_SERVICE_NOT_RUNNING,
       "EnumAudioEndpoints",
       ""},
      {"no enumerator",
       {{Call::CoCreateInstance, 1, REGDB_E_CLASSNOTREG}},
       0,
       S_OK,
       REGDB_E_CLASSNOTREG,
       "CoCreateInstance",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so no failure carries over into the next.
    sim::Script script = twoEndpoints();
    script.failures = c.failures;
    sim::reset(script);
    // One process per endpoint, so the expected text shows which endpoint was left out: only "2
    // beta" remains when the first is gone.
    sim::setSessions("sim-endpoint", {session("1", 1, "alpha")});
    sim::setSessions("other", {session("2", 2, "beta")});
    // Comes after reset(), like the sessions, so that it applies to the run about to start.
    if (c.failEnumeration) sim::failSessionEnumerator(c.failEnumeration, c.enumerationFailure);
    EXPECT_EQ(listed(c.hr, c.step), c.want);
  }
}

}  // namespace
