// System V shared memory at address-space teardown.
// interim: there is no System V shared memory yet, so no address space
// holds segments. The shared-memory code replaces this file.

#include "sys/param.h"
#include "vm/vm_map_calls.h"

extern "C" __weak void shmexit(struct vmspace *) {}
