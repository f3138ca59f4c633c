// interim: verified execution keeps no fingerprint tables yet, so an
// unmounted device has none to drop.

#include "sys/cdefs.h"
#include "sys/exec_verified.h"

extern "C" __weak void veriexec_unmounted(int32_t, struct thread *) {}
