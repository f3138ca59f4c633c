// The processor clock-rate estimate, until the timer code measures it. Weak,
// so the real one overrides it.

#include "machine/clock.h"
#include "machine/md_var.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/pcpu.h"

// interim: without the timer code's DELAY the clock is not measured: the
// rate is the counter's frequency, as while the kernel is cold.
extern "C" __weak int cpu_est_clockrate(int cpu_id, uint64_t *rate) {
  if (pcpu_find(static_cast<u_int>(cpu_id)) == nullptr || rate == nullptr) return EINVAL;
  if (tsc_freq == 0) return EOPNOTSUPP;
  *rate = tsc_freq;
  return 0;
}
