/* Force-included: declarations that libc++ expects of an MSVC C library and
   that mingw-w64's msvcrt headers lack. Nothing calls them. */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
struct timespec;
int __cdecl timespec_get(struct timespec*, int);
struct localeinfo_struct;
float __cdecl _strtof_l(const char*, char**, struct localeinfo_struct*);
long double __cdecl _strtold_l(const char*, char**, struct localeinfo_struct*);
#ifdef __cplusplus
}
#endif
