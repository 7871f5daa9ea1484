/*
 * Groups the active audio sessions of the playback endpoints by process. listApplications
 * initialises COM and calls listAll, which runs listEndpoint on the endpoints; that passes
 * sessions through readSession and collects the accepted ones in one map keyed by pid. The map is
 * shared across endpoints, so a process playing to two devices becomes one entry with streams from
 * both. The result is filled from the map once the walk has succeeded.
 */
#include "engine/app_query.h"

#include <map>

#include "engine/com_object.h"
#include "engine/device_query.h"
#include "engine/utf16.h"

namespace {

// Takes ownership of a string from the COM task allocator: it is freed here and must not be used
// afterwards.
std::string takeString(LPWSTR text) {
  if (!text) return std::string();
  std::string out = utf8Of(text);
  CoTaskMemFree(text);
  return out;
}

std::string storeString(IPropertyStore* store, const PROPERTYKEY& key) {
  PROPVARIANT value;
  PropVariantInit(&value);
  std::string out;
  if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == VT_LPWSTR && value.pwszVal) out = utf8Of(value.pwszVal);
  PropVariantClear(&value);
  return out;
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Windows' sessions name no process: its executable does.
std::string imageOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::string();
  std::vector<WCHAR> path(32768);
  DWORD size = static_cast<DWORD>(path.size());
  std::string out;
  // size goes in as the capacity and comes back as the length without the terminator; the bound
  // keeps the write of path[size] inside the buffer.
  if (QueryFullProcessImageNameW(process, 0, path.data(), &size) && size < path.size()) {
    path[size] = 0;
    out = fileNameOf(utf8Of(path.data()));
  }
  CloseHandle(process);
  return out;
}

// Setting bit 0x20 folds ASCII capitals, so "Player.EXE" gives "Player". A bare ".exe" has n equal
// to 4 and stays whole, so a non-empty name never becomes empty.
std::string withoutExe(const std::string& binary) {
  const size_t n = binary.size();
  if (n > 4 && binary[n - 4] == '.' && (binary[n - 3] | 0x20) == 'e' && (binary[n - 2] | 0x20) == 'x' &&
      (binary[n - 1] | 0x20) == 'e')
    return binary.substr(0, n - 4);
  return binary;
}

struct SessionFacts {
  DWORD pid = 0;
  std::string application;
  std::string binary;
  ApplicationStream stream;
};

// False for a session that is left out.
bool readSession(IAudioSessionControl* control, SessionFacts* facts) {
  AudioSessionState state = AudioSessionStateInactive;
  if (FAILED(control->GetState(&state)) || state != AudioSessionStateActive) return false;
  ComPtr<IAudioSessionControl2> control2;
  if (FAILED(control->QueryInterface(IID_IAudioSessionControl2, control2.putVoid())) || !control2) return false;
  // The answer "no" is S_FALSE, which also counts as success, so the test compares with S_OK
  // instead of using SUCCEEDED.
  if (control2->IsSystemSoundsSession() == S_OK) return false;
  // AUDCLNT_S_NO_SINGLE_PROCESS succeeds, for a session of no one process.
  if (control2->GetProcessId(&facts->pid) != S_OK || facts->pid == 0) return false;
  facts->stream.id = sessionInstanceId(control);
  LPWSTR text = nullptr;
  if (SUCCEEDED(control->GetDisplayName(&text))) facts->stream.name = takeString(text);
  ComPtr<IPropertyStore> store;
  if (SUCCEEDED(control->QueryInterface(IID_IPropertyStore, store.putVoid())) && store) {
    facts->application = storeString(store.get(), kSessionApplicationNameKey);
    facts->binary = storeString(store.get(), kSessionBinaryKey);
  } else {
    facts->binary = imageOf(facts->pid);
  }
  // A display name that points into a resource ("@%SystemRoot%\...") names nobody.
  if (facts->application.empty() && !facts->stream.name.empty() && facts->stream.name[0] != '@')
    facts->application = facts->stream.name;
  // Last choice after the store's name and the display name: "player.exe" becomes "player". The
  // name stays empty just when the binary is unknown too.
  if (facts->application.empty()) facts->application = withoutExe(facts->binary);
  return true;
}

// Codes of an endpoint that vanished between being enumerated and being asked.
bool gone(HRESULT hr) { return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == E_NOTFOUND; }

HRESULT listEndpoint(IMMDevice* endpoint, std::map<DWORD, ApplicationInfo>* found, const char** failedStep) {
  ComPtr<IAudioSessionManager2> manager;
  HRESULT hr = endpoint->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.putVoid());
  if (FAILED(hr) || !manager) {
    *failedStep = "Activate";
    return FAILED(hr) ? hr : E_POINTER;
  }
  ComPtr<IAudioSessionEnumerator> sessions;
  hr = manager->GetSessionEnumerator(sessions.put());
  if (FAILED(hr) || !sessions) {
    *failedStep = "GetSessionEnumerator";
    return FAILED(hr) ? hr : E_POINTER;
  }
  const std::string device = endpointId(endpoint);
  int count = 0;
  sessions->GetCount(&count);
  for (int i = 0; i < count; ++i) {
    ComPtr<IAudioSessionControl> control;
    SessionFacts facts;
    if (FAILED(sessions->GetSession(i, control.put())) || !control || !readSession(control.get(), &facts)) continue;
    // Created on the first accepted session of a pid, recognised by having no streams yet. Later
    // sessions, on this endpoint or another, add a stream and leave name and binary as the first
    // one set them.
    ApplicationInfo& application = (*found)[facts.pid];
    if (application.streams.empty()) {
      application.pid = facts.pid;
      application.name = facts.application;
      application.binary = facts.binary;
    }
    facts.stream.device = device;
    application.streams.push_back(facts.stream);
  }
  return S_OK;
}

HRESULT listAll(std::vector<ApplicationInfo>* out, const char** failedStep) {
  ComPtr<IMMDeviceEnumerator> devices;
  HRESULT hr = openDeviceEnumerator(&devices, failedStep);
  if (FAILED(hr)) return hr;
  std::map<DWORD, ApplicationInfo> found;
  hr = forEachActiveEndpoint(devices.get(), failedStep, [&](IMMDevice* endpoint) {
    const char* step = nullptr;
    const HRESULT listed = listEndpoint(endpoint, &found, &step);
    // listEndpoint fails only before it reads sessions, so an endpoint passed over here has added
    // nothing to found. The step is handed on only together with a failure that is reported.
    if (FAILED(listed) && !gone(listed)) {
      *failedStep = step;
      return listed;
    }
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  // The map iterates by ascending pid, which gives the result its order; entries can be moved out
  // because found is dropped right after.
  for (auto& entry : found) out->push_back(std::move(entry.second));
  return S_OK;
}

}  // namespace

std::string sessionInstanceId(IAudioSessionControl* control) {
  ComPtr<IAudioSessionControl2> control2;
  LPWSTR text = nullptr;
  if (FAILED(control->QueryInterface(IID_IAudioSessionControl2, control2.putVoid())) || !control2 ||
      FAILED(control2->GetSessionInstanceIdentifier(&text)))
    return std::string();
  return takeString(text);
}

HRESULT listApplications(std::vector<ApplicationInfo>* applications, const char** failedStep) {
  applications->clear();
  *failedStep = nullptr;
  CoInitialize(nullptr);
  // The ComPtr objects live inside listAll, so they have let go of their interfaces before
  // CoUninitialize runs.
  const HRESULT hr = listAll(applications, failedStep);
  CoUninitialize();
  if (FAILED(hr)) applications->clear();
  return hr;
}
