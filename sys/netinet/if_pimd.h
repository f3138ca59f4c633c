#pragma once
// PIM register decapsulation units: where a rendezvous point takes in the
// data of PIM Register messages (link type 9 for IPv4 data, 37 for IPv6).

#include "net/if_var.h"
#include "sys/cdefs.h"

struct rnh;
struct mbuf;
struct rtb;
struct rtentry;
struct iflconfig_req;
struct iffconfig_req;
struct ifdconfig_req;
struct ifd_devinfo_buf;
struct module;

struct pfe_peer;

__BEGIN_DECLS
// Register packets an IPv4 decapsulation route of a unit delivers.
int pimd_nhinput_v4(struct rnh *nh, struct mbuf *m);
// Units: the record's byte 13 names the family of the data (2 or 28,
// else EPROTONOSUPPORT); one unit per unit number (EADDRINUSE). A unit
// with families cannot be deleted (EBUSY).
int pimd_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
// IPv4 and IPv6 families; the first makes the unit's decapsulation next
// hop, a family delete removes all the unit's routes and the next hop.
int pimd_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
void pimd_remove_rt(ifl_t *ifl);
// The IPv6 family's route operation: the same for keys of 296 bits.
int pimd_rtrequest_v6(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                      uint8_t nh_type, uint8_t nh_flags, const void *lladdr, struct rtentry **out);
// The IPv4 family's route operation: routes of type 9 (12 also on a
// backup), 80 to 104 bits, through next-hop type 8 (else EADDRNOTAVAIL).
int pimd_rtrequest_v4(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type,
                      uint32_t ifl_index, uint8_t nh_type, uint8_t nh_flags, const void *lladdr,
                      struct rtentry **out);
int pimd_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
int pimd_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
int pimd_ifdconf(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out);
int pimd_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int pimd_ifd_update(ifd_t *ifd, struct pfe_peer *peer, int op);
void pimd_initialize(void);
int if_pimd_modevent(struct module *mod, int event, void *arg);
extern ifd_t pimd_device;
__END_DECLS
