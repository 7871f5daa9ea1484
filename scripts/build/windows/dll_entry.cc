// The DLL entry that MSVC's runtime would supply. Runs the C++ dynamic
// initialisers (node.h registers the module from one of them), keeps the
// module's own atexit list for unload as a DLL's CRT does, and flushes the C
// streams at unload, where the module's buffered log lines come out.
#include <windows.h>
#include <stdio.h>

typedef void(__cdecl* Initialiser)(void);

extern "C" {
// The linker sorts .CRT$XC* by suffix: everything the compiler put in
// .CRT$XCU lies between these two.
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
__declspec(allocate(".CRT$XCA")) Initialiser __xc_a[] = {nullptr};
__declspec(allocate(".CRT$XCZ")) Initialiser __xc_z[] = {nullptr};

// Referenced by every object that uses floating point.
int _fltused = 0x9875;

static Initialiser exitList[256];
static int exitCount = 0;

int __cdecl atexit(Initialiser fn) {
  if (exitCount == sizeof exitList / sizeof exitList[0]) return -1;
  exitList[exitCount++] = fn;
  return 0;
}

BOOL WINAPI _DllMainCRTStartup(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    for (Initialiser* p = __xc_a; p < __xc_z; ++p)
      if (*p) (*p)();
  } else if (reason == DLL_PROCESS_DETACH) {
    while (exitCount > 0) exitList[--exitCount]();
    fflush(nullptr);
  }
  return TRUE;
}
}
