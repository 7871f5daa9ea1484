// Placeholder until the PulseAudio backend lands: no endpoint.
#include <cstdlib>

#include "platform.h"

HRESULT CoInitialize(LPVOID) { return S_OK; }
void CoUninitialize() {}
// Null the result even on failure, so the caller holds no stale pointer.
HRESULT CoCreateInstance(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* ppv) {
  if (ppv) *ppv = nullptr;
  return REGDB_E_CLASSNOTREG;
}
void* CoTaskMemAlloc(size_t cb) { return std::malloc(cb); }
void CoTaskMemFree(void* pv) { std::free(pv); }
// Any non-null value reads as success; nothing is allocated, so the revert has nothing to free.
HANDLE AvSetMmThreadCharacteristicsA(LPCSTR, LPDWORD) { return reinterpret_cast<HANDLE>(1); }
BOOL AvRevertMmThreadCharacteristics(HANDLE) { return TRUE; }
