// Rate limiting of repetitive events (typically log lines). The call both
// decides and consumes; callers serialise their own event path.

#include "sys/qrv_ratelimit.h"
#include "sys/time.h"

extern "C" const struct qrv_timeval32 zero_time = {0, 0};

namespace {
constexpr uint64_t kEvent = 1000;  // credit one event costs
}  // namespace

extern "C" int qrv_ratelimit_throttle_allows(struct qrv_ratelimit *rl) {
  struct timeval tv;
  microtime(&tv);
  qrv_timeval32 now = {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
  int32_t sec = now.tv_sec - rl->last.tv_sec;
  int32_t usec = now.tv_usec - rl->last.tv_usec;
  if (usec < 0) {
    sec--;
    usec += 1000000;
  }
  // A second counts as 2^20 microseconds here, and the 32-bit sum wraps
  // for silences from 4096 seconds on.
  uint32_t ms = (static_cast<uint32_t>(sec) * (1u << 20) + static_cast<uint32_t>(usec)) / 1000u;

  if (rl->burst_max != 0) {
    rl->burst += kEvent;
    uint32_t drain = rl->burst_decay * ms;
    rl->burst = rl->burst >= drain ? rl->burst - drain : 0;
  }
  if (rl->last.tv_sec == zero_time.tv_sec && rl->last.tv_usec == zero_time.tv_usec) {
    rl->last = now;
  } else {
    rl->last = now;
    rl->credit += static_cast<uint32_t>(rl->rate * ms);
    if (rl->credit > rl->credit_max) rl->credit = rl->credit_max;
    if (rl->credit_max != 0) {
      if (rl->credit < kEvent) return 0;
      rl->credit -= kEvent;
    }
  }
  // The cap limits bursts: events pass while the recent count stays within it.
  if (rl->burst_max != 0) return rl->burst <= rl->burst_max;
  return 1;
}
