#pragma once
// What multicast routing daemons get from the routing socket: the
// multicast-group message (type 13) with its handler and reporter, the
// interface-mismatch report (legacy type 19) and the per-socket set of
// logical units on which the socket asked for multicast reception.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rtentry;

#define RTM_MGR 13
#define RTS_MGR_VERSION 97
#define RTS_MGR_FIXLEN 52  // fixed record of the i386 layout
#define RTM_IFMISMATCH 19
#define RTS_IFMM_FIXLEN 40
#define RTS_IFMULTI_PER_MBUF 58  // indexes per mbuf of a socket's set

// The option record of ROUTE_IFMULTI.
struct rts_ifmulti_opt {
  uint32_t rim_index;
  uint16_t rim_op;  // 1 enable, 0 disable
  uint16_t rim_pad;
};
static_assert(sizeof(struct rts_ifmulti_opt) == 8);

__BEGIN_DECLS
// Builds one group message for a group entry (a route of the table) and
// links it behind the list: 0, or ENOBUFS with nothing appended.
[[nodiscard]] int rts_mgrmput(int op, uint32_t seq, int family, struct rtentry *group, struct mbuf **chain);
int rts_mgrmproc(void *body, struct mbuf **answers, struct rtcb *rp);
// Length of the mismatch message for a prefix of plen bits, and the
// writer of it into buf (which has that many bytes); returns the length.
int rts_ifmmlen(unsigned plen);
int rts_ifmmput(int family, uint32_t ifl_index, unsigned plen, const uint8_t *prefix, uint8_t *buf);

// The socket option: 0 or an errno, the set unchanged on failure.
[[nodiscard]] int rts_setifmulti(struct rtcb *rp, const void *opt);
// Releases the socket's whole set (at detach). The set is a chain of
// mbufs (rtcb_mcast) of ascending 32-bit indexes, RTS_IFMULTI_PER_MBUF at
// most in each.
void rts_delifmulti(struct rtcb *rp);
__END_DECLS
