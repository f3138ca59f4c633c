#pragma once
// Resource limits, usage and priorities as user space sees them (i386
// layout on every target).

#include "sys/time.h"
#include "sys/types.h"

// Limit indexes.
#define RLIMIT_CPU 0      // seconds
#define RLIMIT_FSIZE 1    // bytes
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_MEMLOCK 6
#define RLIMIT_NPROC 7    // processes
#define RLIMIT_NOFILE 8   // descriptors
#define RLIMIT_SBSIZE 9   // socket-buffer bytes
#define RLIMIT_VMEM 10    // bytes
#define RLIM_NLIMITS 11

#define RLIM_INFINITY 0x7fffffffffffffffLL

// A limit: current and maximum (16 bytes).
struct rlimit_pair {
  int64_t rlim_cur, rlim_max;
};
static_assert(sizeof(struct rlimit_pair) == 16);

// The old form (8 bytes).
struct orlimit {
  int32_t rlim_cur, rlim_max;
};
static_assert(sizeof(struct orlimit) == 8);

// Usage of a process or of its reaped children (72 bytes).
struct k_rusage {
  struct utimeval ru_utime;  // user time
  struct utimeval ru_stime;  // system time
  int32_t ru_maxrss;         // the counters from here on are added by ruadd
  int32_t ru_ixrss;
  int32_t ru_idrss;
  int32_t ru_isrss;
  int32_t ru_minflt;
  int32_t ru_majflt;
  int32_t ru_nswap;
  int32_t ru_inblock;
  int32_t ru_oublock;
  int32_t ru_msgsnd;
  int32_t ru_msgrcv;
  int32_t ru_nsignals;
  int32_t ru_nvcsw;
  int32_t ru_nivcsw;
};
static_assert(sizeof(struct k_rusage) == 72);

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)

// Nice values and their selectors.
#define PRIO_MIN (-20)
#define PRIO_MAX 20
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

// Real-time priorities (4 bytes).
struct k_rtprio {
  uint16_t type;
  uint16_t prio;
};
static_assert(sizeof(struct k_rtprio) == 4);

#define RTP_LOOKUP 0
#define RTP_SET 1
#define RTP_PRIO_REALTIME 2
#define RTP_PRIO_NORMAL 3
#define RTP_PRIO_IDLE 4
#define RTP_PRIO_FIFO_BIT 8
#define RTP_PRIO_MAX 31
