// Resource limits of processes.
// interim: processes have no limit records yet. The CPU limit is the
// process's own; every other limit is one kernel-wide value per resource,
// unlimited until set. The limit code replaces this file.

#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {
constexpr int kLimits = 16;
struct rlimit_pair shared_limits[kLimits];
bool shared_set[kLimits];
}  // namespace

extern "C" void lim_rlimit(struct proc *p, int which, struct rlimit_pair *out) {
  if (which == 0) {
    *out = p->p_cpurlimit;
  } else if (which > 0 && which < kLimits && shared_set[which]) {
    *out = shared_limits[which];
  } else {
    out->rlim_cur = out->rlim_max = RLIM_INFINITY;
  }
}

extern "C" void lim_interim_set(int which, const struct rlimit_pair *limit) {
  if (which <= 0 || which >= kLimits) return;
  if (limit == nullptr) {
    shared_set[which] = false;
    return;
  }
  shared_limits[which] = *limit;
  shared_set[which] = true;
}
