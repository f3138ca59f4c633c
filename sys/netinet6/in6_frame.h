#pragma once
// IPv6 over frame-relay units: the family and its Q.922 header, the
// family's own next hop on point-to-point units, static neighbours bound
// to their DLCIs on multipoint units, the addresses, the outputs behind
// the header and the rewrites the forwarding engines and routing daemons
// read.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "netinet6/in6.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;
struct rtentry;
struct iffconfig_req;

#define IN6FRAME_RW_LEN 16
#define IN6FRAME_RW_HDRLEN 14  // header byte: its length
#define IN6FRAME_RW_VALID 15   // header byte: 1 once the circuit is installed

// A next hop of these handlers: the destination it serves, its header and
// DLCI, on the list of all.
struct in6frame_nh {
  rnh_t fn_nh;
  struct sockaddr_in6 fn_sin6;
  uint8_t fn_rw[IN6FRAME_RW_LEN];
  uint32_t fn_dlci;
  struct in6frame_nh *fn_next, *fn_prev;
  bool fn_listed;
};

// The family: its header and how many of its next hops have 6 bytes of it.
struct in6frame_iff {
  iff_t fi_iff;
  uint8_t fi_rw[IN6FRAME_RW_LEN];
  uint32_t fi_dlci;
  uint32_t fi_six;
};

__BEGIN_DECLS
extern const struct iff_procs in6_frame_procs;
extern const struct iff_procs in6_lt_fr_procs;

[[nodiscard]] int in6_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                   uint32_t extra);
int in6_fr_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
int in6frame_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                       uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                       rnh_t **out);
int in6frame_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type,
                       uint32_t ifl_index, uint8_t nh_type, uint8_t nh_flags, const void *lladdr, struct rtentry **out);
int in6frame_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                        void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                        ifa_t **out);
int in6frame_output(rnh_t *nh, struct mbuf *m, int flags);
int in6frame_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
void in6frame_nhfree(rnh_t *nh);
int in6frame_getrewrite(rnh_t *nh, int op, void **out);
// Writes the header of the DLCI word for the unit; its length.
int in6frame_setrewrite(ifl_t *ifl, uint8_t *rw, uint32_t dlci);
void in6frame_rtdelete(ifl_t *ifl, struct rtentry *rt);
void in6frame_rtchange(ifa_t *ifa, struct rtentry *rt);
void in6frame_ifinit(void);
// The number of these next hops alive.
unsigned in6frame_nh_count(void);
__END_DECLS
