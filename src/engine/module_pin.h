// Keeps the native file that calls pinModule() mapped until the process
// ends. Node unloads an addon when the worker that loaded it first goes, but
// the addon's code may still run then, on a thread it left to finish a call
// that nobody waits for any more.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Of internal linkage, so that its address lies in the calling file. Each
// call adds a reference; the file is never unloaded either way.
[[maybe_unused]] bool pinModule() {
#ifdef _WIN32
  HMODULE self = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&pinModule), &self) != 0;
#else
  // A reference of our own that also marks the file never to be unloaded;
  // NOLOAD, since the file is loaded already.
  Dl_info info;
  return dladdr(reinterpret_cast<void*>(&pinModule), &info) != 0 && info.dli_fname &&
         dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
#endif
}

}  // namespace
