#pragma once
// Threads and credentials.
// interim: processes and threads do not exist yet; a thread carries only
// its credential and the two result words of a system call, and a
// credential only its user ID. The process code replaces this header.

#include "sys/types.h"

struct ucred {
  uid_t cr_uid;  // effective user ID
};

struct thread {
  struct ucred *td_ucred;
  int32_t td_retval[2];  // system-call results
  int td_pflags;         // private flags, touched only by the thread itself
};

#define TDP_DEADLKTREAT 0x00000040  // lock-order exceptions during user copies
