// What MSVC's delayimp.lib supplies and mingw-w64's does not: the routine
// that lld-link's /delayload thunks call to resolve an import on first use.
// Like MSVC's, it asks the notification hook first, so node-gyp's
// win_delay_load_hook.cc can answer "node.exe" with whatever executable hosts
// the module.
#include <windows.h>
#include <delayimp.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;
extern "C" PfnDliHook __pfnDliFailureHook2 = nullptr;

namespace {

template <typename T>
T at(DWORD rva) {
  return reinterpret_cast<T>(reinterpret_cast<BYTE*>(&__ImageBase) + rva);
}

FARPROC hook(PfnDliHook fn, unsigned notify, DelayLoadInfo* dli) { return fn ? fn(notify, dli) : nullptr; }

// As MSVC's helper fails: an exception that carries the load information.
FARPROC fail(DWORD code, DelayLoadInfo* dli) {
  ULONG_PTR arg = reinterpret_cast<ULONG_PTR>(dli);
  RaiseException(VcppException(ERROR_SEVERITY_ERROR, code), 0, 1, &arg);
  return nullptr;
}

}  // namespace

extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr pidd, FARPROC* iatEntry) {
  DelayLoadInfo dli = {};
  dli.cb = sizeof dli;
  dli.pidd = pidd;
  dli.ppfn = iatEntry;
  dli.szDll = at<LPCSTR>(pidd->rvaDLLName);
  HMODULE* module = at<HMODULE*>(pidd->rvaHmod);
  const IMAGE_THUNK_DATA* name = at<const IMAGE_THUNK_DATA*>(pidd->rvaINT) + (iatEntry - at<FARPROC*>(pidd->rvaIAT));
  dli.dlp.fImportByName = !IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal);
  if (dli.dlp.fImportByName)
    dli.dlp.szProcName = at<const IMAGE_IMPORT_BY_NAME*>(static_cast<DWORD>(name->u1.AddressOfData))->Name;
  else dli.dlp.dwOrdinal = static_cast<DWORD>(IMAGE_ORDINAL(name->u1.Ordinal));

  FARPROC fn = hook(__pfnDliNotifyHook2, dliStartProcessing, &dli);
  if (!fn) {
    dli.hmodCur = *module;
    if (!dli.hmodCur) {
      dli.hmodCur = reinterpret_cast<HMODULE>(hook(__pfnDliNotifyHook2, dliNotePreLoadLibrary, &dli));
      if (!dli.hmodCur) dli.hmodCur = LoadLibraryA(dli.szDll);
      if (!dli.hmodCur) {
        dli.dwLastError = GetLastError();
        dli.hmodCur = reinterpret_cast<HMODULE>(hook(__pfnDliFailureHook2, dliFailLoadLib, &dli));
        if (!dli.hmodCur) return fail(ERROR_MOD_NOT_FOUND, &dli);
      }
      *module = dli.hmodCur;
    }
    fn = hook(__pfnDliNotifyHook2, dliNotePreGetProcAddress, &dli);
    if (!fn)
      fn = GetProcAddress(dli.hmodCur, dli.dlp.fImportByName
                                           ? dli.dlp.szProcName
                                           : reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(dli.dlp.dwOrdinal)));
    if (!fn) {
      dli.dwLastError = GetLastError();
      fn = hook(__pfnDliFailureHook2, dliFailGetProc, &dli);
      if (!fn) return fail(ERROR_PROC_NOT_FOUND, &dli);
    }
  }
  *iatEntry = fn;
  dli.pfnCur = fn;
  hook(__pfnDliNotifyHook2, dliNoteEndProcessing, &dli);
  return fn;
}
