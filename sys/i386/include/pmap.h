#pragma once
// The physical map of an address space.
// interim: the physical-map code does not exist yet; a pmap carries only
// what the context switch and the user-memory routines read: its page
// directory and the CPUs it is active on.

#include "sys/types.h"
#include "machine/pte.h"

struct pmap {
  pd_entry_t *pm_pdir;    // the page directory (kernel address)
  vm_paddr_t pm_pdirpa;   // ... and its physical address
  cpumask_t pm_active;    // CPUs running in this address space
};
typedef struct pmap *pmap_t;

__BEGIN_DECLS
extern struct pmap kernel_pmap_store;
__END_DECLS
#define kernel_pmap (&kernel_pmap_store)
