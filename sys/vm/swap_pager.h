#pragma once
// What the rest of the VM system asks of the swap pager.

#include "sys/cdefs.h"
#include "vm/vm.h"

struct vmspace;

__BEGIN_DECLS
extern int swap_pager_full;   // an allocation of swap space failed
extern int swap_pager_avail;  // free swap blocks
void swap_pager_swap_init(void);
long vmspace_swap_count(struct vmspace *vm);  // swap pages an address space holds
__END_DECLS
