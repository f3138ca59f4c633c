#pragma once
// The memory devices /dev/mem (physical memory) and /dev/kmem (kernel
// virtual memory).

#include "sys/cdefs.h"
#include "sys/conf.h"
#include "sys/module.h"
#include "sys/types.h"

#define CDEV_MINOR_MEM 0
#define CDEV_MINOR_KMEM 1

__BEGIN_DECLS
extern struct cdevsw mem_cdevsw;

d_open_t memopen;
d_read_t memrw;
d_ioctl_t memioctl;
d_mmap_t memmmap;
int mem_modevent(module_t mod, int type, void *data);

// Starts the memory-range driver the processor tests chose, if any.
void dev_mem_md_init(void);
__END_DECLS
