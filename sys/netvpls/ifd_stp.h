#pragma once
// What the interface messages ask of spanning tree: a device's STP info.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifd_devinfo_buf;

__BEGIN_DECLS
// Length of the device's STP info (0 when it has none); with a window,
// fills it and sets its kind.
int ifd_stp_info(struct ifd *ifd, struct ifd_devinfo_buf *buf);
__END_DECLS
