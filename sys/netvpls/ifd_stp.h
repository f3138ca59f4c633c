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
// Appends the device's STP traffic statistics TLVs at `at`, adding their
// bytes to *len.
void get_stp_traffic_stats(struct ifd *ifd, uint8_t *at, uint32_t *len);
__END_DECLS
