#pragma once
// A test's virtual uptime moved together with the callout wheel, tick by
// tick: each tick advances the clock by 1/hz and the tick count by one,
// and runs the callouts then due.

#include <cstdint>

#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/time.h"

namespace vclock {

inline void tick(struct timeval &clock) {
  clock.tv_usec += 1000000 / hz;
  if (clock.tv_usec >= 1000000) {
    clock.tv_usec -= 1000000;
    clock.tv_sec++;
  }
  ticks++;
  softclock(nullptr);
}

inline void advance_tenths(struct timeval &clock, uint32_t n) {
  for (uint32_t i = 0; i < n * static_cast<uint32_t>(hz) / 10; i++) tick(clock);
}

// The clock in tenths of a second.
inline uint32_t tenths(const struct timeval &clock) {
  return static_cast<uint32_t>(clock.tv_sec * 10 + clock.tv_usec / 100000);
}

}  // namespace vclock
