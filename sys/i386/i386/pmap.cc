// The physical map.
// interim: the physical-map code does not exist yet; only the kernel's own
// pmap record is here, for the switch code to make current.

#include "sys/param.h"
#include "machine/pmap.h"

struct pmap kernel_pmap_store;
