// interim: no interfaces exist yet, so no interface ioctl finds its device.

#include "net/if_ioctl.h"
#include "sys/errno.h"

extern "C" __attribute__((weak)) int ifioctl(struct socket *, u_long, void *, struct thread *) { return ENXIO; }
