#pragma once
// Rate limiter: a token bucket per event kind, in thousandths of an event,
// refilled by elapsed time, with an optional burst counter.

#include "sys/cdefs.h"
#include "sys/types.h"

struct qrv_timeval32 {
  int32_t tv_sec;
  int32_t tv_usec;
};

struct qrv_ratelimit {
  struct qrv_timeval32 last;  // previous call; {0, 0} = never used
  uint64_t credit;            // thousandths of an event
  uint64_t credit_max;        // 0 = no credit check
  uint32_t rate;              // credit per elapsed millisecond
  uint64_t burst;             // 1000 per recent event
  uint64_t burst_max;         // 0 = burst rule off
  uint32_t burst_decay;       // burst drained per elapsed millisecond
};

// One event per second on average, bursts of up to ten.
#define QRV_RATELIMIT_INITIALIZER {{0, 0}, 0, 10000, 1, 0, 0, 1}
// The same with the burst there from the start: the first events pass at
// once, as the first of a burst that follows a quiet spell would.
#define QRV_RATELIMIT_BURST_INITIALIZER {{0, 0}, 10000, 10000, 1, 0, 0, 1}

__BEGIN_DECLS
extern const struct qrv_timeval32 zero_time;
int qrv_ratelimit_throttle_allows(struct qrv_ratelimit *rl);
__END_DECLS
