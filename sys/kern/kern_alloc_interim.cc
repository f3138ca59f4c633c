// Services the allocator needs from code that is not written yet. Every
// definition here is weak, so the real one overrides it when it lands.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/smp.h"
#include "sys/systm.h"

// interim: one processor, id 0.
__weak cpumask_t all_cpus = 1;
