#pragma once
// /dev/io: opening it grants the opening process direct use of the I/O
// ports (I/O privilege level 3); closing it takes that away again.

#include "sys/cdefs.h"
#include "sys/conf.h"
#include "sys/module.h"

#define CDEV_MINOR_IO 14
#ifndef PSL_IOPL
#define PSL_IOPL 0x3000u  // the I/O privilege bits of EFLAGS
#endif

__BEGIN_DECLS
extern struct cdevsw io_cdevsw;
d_open_t ioopen;
d_close_t ioclose;
int io_modevent(module_t mod, int type, void *data);
__END_DECLS
