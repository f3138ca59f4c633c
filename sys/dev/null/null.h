#pragma once
// The bit bucket /dev/null and the endless source of zeros /dev/zero.

#include "sys/cdefs.h"
#include "sys/conf.h"
#include "sys/ioccom.h"
#include "sys/module.h"

#define CDEV_MINOR_NULL 2
#define CDEV_MINOR_ZERO 12

// Clears the kernel dump device.
#define DIOC_SET_DUMPDEV _IOW('d', 133, uint32_t)
static_assert(DIOC_SET_DUMPDEV == 0x80046485u);

// The transfer size of /dev/zero.
#define ZERO_REGION_SIZE 4096

__BEGIN_DECLS
extern struct cdevsw null_cdevsw;
extern struct cdevsw zero_cdevsw;

d_write_t null_write;
d_read_t zero_read;
d_ioctl_t null_ioctl;
int null_modevent(module_t mod, int type, void *data);
__END_DECLS
