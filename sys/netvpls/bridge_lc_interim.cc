// interim: the bridging layer's line-card instances are not built. The
// numbering and the family of each instance are kept as told. A test can
// make one named call fail once.

#include "netvpls/bridge_lc.h"

#include "netvpls/vpls_ifbd.h"
#include "sys/errno.h"
#include "sys/libkern.h"

bridge_lc_instance_fn *bridge_lc_instance_for_ifl;
uint32_t bridge_lc_instances;
const char *bridge_lc_interim_calls[BRIDGE_LC_INTERIM_CALLS];
int bridge_lc_interim_ops[BRIDGE_LC_INTERIM_CALLS];
int bridge_lc_interim_ncalls;
const char *bridge_lc_interim_fail;
int bridge_lc_interim_fail_errno;

namespace {

constexpr uint32_t kInstances = 256;
iff_t *instances[kInstances];

// Records the call; the scripted errno when it is the one to fail.
int note(const char *what, int op) {
  if (bridge_lc_interim_ncalls < BRIDGE_LC_INTERIM_CALLS) {
    bridge_lc_interim_calls[bridge_lc_interim_ncalls] = what;
    bridge_lc_interim_ops[bridge_lc_interim_ncalls++] = op;
  }
  if (bridge_lc_interim_fail != nullptr && strcmp(bridge_lc_interim_fail, what) == 0) {
    bridge_lc_interim_fail = nullptr;
    return bridge_lc_interim_fail_errno;
  }
  return 0;
}

}  // namespace

extern "C" {

void bridge_lc_register(bridge_lc_instance_fn *instance_for_ifl, uint32_t count) {
  (void)note("bridge_lc_register", 0);
  bridge_lc_instance_for_ifl = instance_for_ifl;
  bridge_lc_instances = count;
}

int bridge_lc_instance_register(uint32_t instance, iff_t *iff) {
  if (int e = note("bridge_lc_instance_register", 1); e != 0) return e;
  if (instance >= kInstances) return EINVAL;
  instances[instance] = iff;
  return 0;
}

void bridge_lc_instance_unregister(uint32_t instance) {
  (void)note("bridge_lc_instance_unregister", 3);
  if (instance < kInstances) instances[instance] = nullptr;
}

iff_t *bridge_lc_instance(uint32_t instance) { return instance < kInstances ? instances[instance] : nullptr; }

}  // extern "C"
