#pragma once
// What the interface messages ask of spanning tree: a device's STP info.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct iff;
struct ifd_devinfo_buf;
struct rts_ifstate;
struct stp_entry;

__BEGIN_DECLS
// Length of the device's STP info (0 when it has none); with a window,
// fills it and sets its kind.
int ifd_stp_info(struct ifd *ifd, struct ifd_devinfo_buf *buf);
// Appends the device's STP traffic statistics TLVs at `at`, adding their
// bytes to *len.
void get_stp_traffic_stats(struct ifd *ifd, uint8_t *at, uint32_t *len);
// The STP entry the device's index names, and the replication record of
// the entry a device or a family names: NULL for index 0 or no entry.
struct stp_entry *ifd_get_stp_forw_state(const struct ifd *ifd);
struct rts_ifstate *ifd_get_stp_ifstate(const struct ifd *ifd);
struct rts_ifstate *iff_get_stp_ifstate(const struct iff *iff);
__END_DECLS
