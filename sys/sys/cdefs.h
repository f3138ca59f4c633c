#pragma once
// Compiler glue shared by every kernel source.

#ifdef __cplusplus
#ifndef __BEGIN_DECLS
#define __BEGIN_DECLS extern "C" {
#endif
#ifndef __END_DECLS
#define __END_DECLS }
#endif
#else
#ifndef __BEGIN_DECLS
#define __BEGIN_DECLS
#endif
#ifndef __END_DECLS
#define __END_DECLS
#endif
#endif

// On the hosted board the kernel shares one process with the C library and
// the sanitizer runtime. Kernel functions whose names those also define get
// another link name there, so each side keeps its own.
#if defined(HALVERN_HOSTED)
#define __kname(n) __asm__("halvern_" #n)
#else
#define __kname(n)
#endif

// Routines the host C library also has, with the same meaning. Host sources
// built by clang (the fuzz targets) take the library's: clang refuses a link
// name given after a host header's inline code has called the routine.
#if defined(HALVERN_HOST_CXX) && defined(__clang__)
#define __kname_libc(n)
#else
#define __kname_libc(n) __kname(n)
#endif

#ifndef __dead2
#define __dead2 __attribute__((__noreturn__))
#endif
#ifndef __unused
#define __unused __attribute__((__unused__))
#endif
// Host sources that include kernel headers (the tests) see the C library's
// headers too, whose records have members named __used (the spawn file
// actions): there the name stays free, and headers spell the attribute
// out (sys/linker_set.h).
#if !defined(HALVERN_HOST_CXX) && !defined(__used)
#define __used __attribute__((__used__))
#endif
#ifndef __packed
#define __packed __attribute__((__packed__))
#endif
#ifndef __aligned
#define __aligned(x) __attribute__((__aligned__(x)))
#endif
#ifndef __section
#define __section(x) __attribute__((__section__(x)))
#endif
#ifndef __printflike
#define __printflike(f, a) __attribute__((__format__(__printf__, f, a)))
#endif
#ifndef __weak
#define __weak __attribute__((__weak__))
#endif
#ifndef __predict_true
#define __predict_true(e) __builtin_expect(!!(e), 1)
#endif
#ifndef __predict_false
#define __predict_false(e) __builtin_expect(!!(e), 0)
#endif
#ifndef __CONCAT1
#define __CONCAT1(a, b) a##b
#endif
#ifndef __CONCAT
#define __CONCAT(a, b) __CONCAT1(a, b)
#endif
#ifndef __STRING
#define __STRING(x) #x
#endif
#ifndef __XSTRING
#define __XSTRING(x) __STRING(x)
#endif
#ifndef __DECONST
#define __DECONST(type, var) ((type)(__uintptr_t)(const void *)(var))
#endif
#ifndef __DEVOLATILE
#define __DEVOLATILE(type, var) ((type)(__uintptr_t)(volatile void *)(var))
#endif

#ifndef nitems
#define nitems(x) (sizeof((x)) / sizeof((x)[0]))
#endif

typedef __UINTPTR_TYPE__ __uintptr_t;
