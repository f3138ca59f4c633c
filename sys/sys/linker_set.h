#pragma once
// Linker sets: arrays of pointers gathered from every object file of the
// image. Each entry is a pointer placed in the section "set_<name>"; the
// linker brackets that section with __start_set_<name> and __stop_set_<name>.
// Entries appear in link order.

#include "sys/cdefs.h"

#define __MAKE_SET(set, sym)                                                  \
  static void const *const __set_##set##_sym_##sym __section("set_" #set) \
      __attribute__((__used__)) __aligned(sizeof(void *)) = &(sym)

#define TEXT_SET(set, sym) __MAKE_SET(set, sym)
#define DATA_SET(set, sym) __MAKE_SET(set, sym)

// Declares the bounds of a set so that it can be walked in this unit.
#define SET_DECLARE(set, ptype)                                          \
  extern "C" ptype *__CONCAT(__start_set_, set)[] __attribute__((weak)); \
  extern "C" ptype *__CONCAT(__stop_set_, set)[] __attribute__((weak))

#define SET_BEGIN(set) (&__CONCAT(__start_set_, set)[0])
#define SET_LIMIT(set) (&__CONCAT(__stop_set_, set)[0])
#define SET_COUNT(set) (SET_LIMIT(set) - SET_BEGIN(set))
#define SET_FOREACH(pvar, set) for (pvar = SET_BEGIN(set); pvar < SET_LIMIT(set); pvar++)
