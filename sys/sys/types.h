#pragma once
// Basic kernel types. Layouts that leave the kernel use the fixed-width types
// only; the address types follow the build target.

#include <cstddef>
#include <cstdint>
#include "sys/cdefs.h"

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;

typedef uint8_t u_int8_t;
typedef uint16_t u_int16_t;
typedef uint32_t u_int32_t;
typedef uint64_t u_int64_t;
typedef int64_t quad_t;
typedef uint64_t u_quad_t;

#if defined(HALVERN_HOSTED)
typedef __caddr_t caddr_t;
#else
typedef char *caddr_t;
#endif
typedef const char *c_caddr_t;
typedef volatile char *v_caddr_t;

typedef uintptr_t vm_offset_t;  // kernel virtual address or offset
typedef uint64_t vm_paddr_t;    // physical address
typedef uintptr_t vm_size_t;
typedef uint64_t vm_ooffset_t;
typedef uint32_t vm_pindex_t;
typedef vm_offset_t vm_pointer_t;

typedef uint32_t uvaddr_t;      // user virtual address (i386 on both targets)

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ssize_t;
typedef int32_t segsz_t;
typedef int32_t fixpt_t;
typedef int32_t lwpid_t;

// Types the host C library also names take the host's definition on the
// hosted board, so kernel and host declarations can meet in one test source.
// Layouts that leave the kernel never use them: they use fixed-width fields.
#if defined(HALVERN_HOSTED)
#include <bits/types.h>
typedef __off_t off_t;
typedef __pid_t pid_t;
typedef __uid_t uid_t;
typedef __gid_t gid_t;
typedef __dev_t dev_t;
typedef __mode_t mode_t;
typedef __ino_t ino_t;
typedef __nlink_t nlink_t;
typedef __time_t time_t;
typedef __suseconds_t suseconds_t;
typedef __daddr_t daddr_t;
#else
typedef int64_t off_t;
typedef int32_t pid_t;
typedef uint32_t uid_t;
typedef uint32_t gid_t;
typedef uint32_t dev_t;
typedef uint16_t mode_t;
typedef uint32_t ino_t;
typedef uint16_t nlink_t;
typedef int32_t time_t;
typedef int32_t suseconds_t;
typedef int32_t daddr_t;
#endif
typedef uint32_t fflags_t;
typedef int32_t critical_t;
typedef uint32_t cpumask_t;
typedef uint32_t intrmask_t;

// Boolean kept as int where a record stores it.
typedef int boolean_t;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#undef NBBY
#define NBBY 8
