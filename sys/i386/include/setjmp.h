// The kernel's jump buffer: the debugger saves a context with setjmp before
// it touches memory that may fault, and the fault path goes back with
// longjmp. On i386 it holds ebx, esp, ebp, esi, edi and the return address;
// the hosted form holds the x86-64 callee-saved registers in the same order
// (rbx, rsp, rbp, r12-r15) and the return address.
#pragma once

#include <cstdint>

#include "sys/cdefs.h"

#if defined(__x86_64__)
#define _JBLEN 8
#else
#define _JBLEN 6
#endif

struct _jmp_buf {
  uintptr_t _jb[_JBLEN];
};

__BEGIN_DECLS
// 0 when the context is saved, 1 when longjmp comes back to it.
int setjmp(struct _jmp_buf *buf) __kname(setjmp) __attribute__((returns_twice));
[[noreturn]] void longjmp(struct _jmp_buf *buf) __kname(longjmp);
// The caller's frame pointer.
uintptr_t get_current_fp(void);
__END_DECLS
