#pragma once

// Calls into zlib. The i386 kernel links the distribution's 32-bit zlib,
// which is built with stack protection: its larger functions read a guard
// word at %gs:0x14 on entry and compare it on return. In the kernel %gs
// still holds the selector user mode left (or none at all), so every call
// into zlib runs inside a zlib_guard, which loads the kernel's guard
// segment (GDT entry GZGUARD_SEL) and puts the caller's selector back. A
// context switch saves and reloads the live %gs, so a sleep inside zlib
// keeps the guard segment. The host's zlib keeps its guard in the C
// library's thread block, so on the hosted board the guard does nothing.
//
// Callers always give zlib their own allocation hooks: its defaults would
// reach the kernel's three-argument malloc.

#if defined(HALVERN_HOSTED)
class zlib_guard {
 public:
  zlib_guard() {}
  ~zlib_guard() {}  // a scope like the i386 one, not an unused variable
  zlib_guard(const zlib_guard &) = delete;
  zlib_guard &operator=(const zlib_guard &) = delete;
};
#else
#include "machine/cpufunc.h"
#include "machine/segments.h"

class zlib_guard {
 public:
  zlib_guard() : saved_(rgs()) { load_gs(GSEL(GZGUARD_SEL, SEL_KPL)); }
  ~zlib_guard() { load_gs(saved_); }
  zlib_guard(const zlib_guard &) = delete;
  zlib_guard &operator=(const zlib_guard &) = delete;

 private:
  u_short saved_;
};
#endif
