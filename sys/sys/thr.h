#pragma once
// Threads made by user thread libraries, one kernel thread each: the
// parameter record of thr_new and its flags.

#include "sys/types.h"

#define THR_FLAG_SYSTEM_SCOPE 0x2  // a thread group of its own
#define THR_FLAG_ATTR 0x4          // the creation attribute is given

// The user record of thr_new (the first 56 bytes are read).
struct thr_param {
  uint32_t start_func;
  uint32_t arg;
  uint32_t stack_base;
  uint32_t stack_size;
  uint32_t tls_base;
  uint32_t tls_size;
  uint32_t child_tid;
  uint32_t parent_tid;
  int32_t flags;
  int32_t attr;
  uint32_t spare[4];
};
static_assert(sizeof(struct thr_param) == 56);
