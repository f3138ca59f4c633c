#pragma once
// Demultiplexing units: logical units of a demultiplexing device that ride
// on a unit of an underlying Ethernet device. Their frames arrive on the
// demultiplexing device, are resolved to the underlying unit and dispatched
// for IPv4, ARP and IPv6 as Ethernet frames; their families are configured
// by the underlying device.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct iflconfig_req;
struct iffconfig_req;
struct mbuf;

__BEGIN_DECLS
// The underlying device and unit of a demultiplexing unit; both NULL when
// it is not known or no longer the unit the demultiplexing driver took.
void demux_uintf_find(ifl_t *ifl, ifd_t **ifd, ifl_t **uifl);
int demux_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int demux_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int demux_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
// The input operation of a demultiplexing device; consumes the frame.
void demux_input(ifd_t *ifd, struct mbuf *m);
// One frame of a demultiplexing unit over its underlying unit: 0, or
// ENETDOWN when a unit or device is down; consumes the frame.
int demux_ether_input(ifd_t *uifd, ifl_t *uifl, ifl_t *difl, ifd_t *difd, struct mbuf *m);
__END_DECLS
