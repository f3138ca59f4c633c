#pragma once
// Atomic operations for one processor: each is a single read-modify-write
// instruction without a bus lock, which no interrupt on this processor can
// split. Acquire loads and release stores are plain moves kept in order by
// the compiler. The same functions are exported for loadable code.

#include "sys/types.h"

#if defined(__x86_64__)
#define ATOMIC_LONG_SUFFIX "q"
#else
#define ATOMIC_LONG_SUFFIX "l"
#endif

#define ATOMIC_ASM(NAME, TYPE, OP, CONS, SUFFIX, V)                                        \
  extern "C" inline void atomic_##NAME(volatile TYPE *p, TYPE v) {                        \
    __asm__ __volatile__(OP SUFFIX " %1,%0" : "+m"(*p) : CONS(V) : "cc", "memory");       \
  }

#define ATOMIC_WIDTH(WIDTH, TYPE, CONS, SUFFIX)                                            \
  ATOMIC_ASM(set_##WIDTH, TYPE, "or", CONS, SUFFIX, v)                                     \
  ATOMIC_ASM(clear_##WIDTH, TYPE, "and", CONS, SUFFIX, static_cast<TYPE>(~v))              \
  ATOMIC_ASM(add_##WIDTH, TYPE, "add", CONS, SUFFIX, v)                                    \
  ATOMIC_ASM(subtract_##WIDTH, TYPE, "sub", CONS, SUFFIX, v)                               \
  extern "C" inline TYPE atomic_load_acq_##WIDTH(volatile TYPE *p) {                      \
    TYPE v = *p;                                                                           \
    __asm__ __volatile__("" ::: "memory");                                                 \
    return v;                                                                              \
  }                                                                                        \
  extern "C" inline void atomic_store_rel_##WIDTH(volatile TYPE *p, TYPE v) {             \
    __asm__ __volatile__("" ::: "memory");                                                 \
    *p = v;                                                                                \
  }

ATOMIC_WIDTH(char, u_char, "iq", "b")
ATOMIC_WIDTH(short, u_short, "ir", "w")
ATOMIC_WIDTH(int, u_int, "ir", "l")
ATOMIC_WIDTH(long, u_long, "er", ATOMIC_LONG_SUFFIX)

#undef ATOMIC_WIDTH
#undef ATOMIC_ASM

// 1 when *p held `expected` and now holds `newval`, else 0 with *p unchanged.
extern "C" inline int atomic_cmpset_int(volatile u_int *p, u_int expected, u_int newval) {
  u_char res;
  __asm__ __volatile__("cmpxchgl %3,%1; sete %0"
                       : "=q"(res), "+m"(*p), "+a"(expected)
                       : "r"(newval)
                       : "cc", "memory");
  return res;
}

// *p += v; the value before the addition.
extern "C" inline u_int atomic_fetchadd_int(volatile u_int *p, u_int v) {
  __asm__ __volatile__("xaddl %0,%1" : "+r"(v), "+m"(*p) : : "cc", "memory");
  return v;
}
