#pragma once
// Output of the router's own IPv6 packets and its internal steps.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtb;
struct rtentry;
struct inpcb;
struct ip6_pktopts;

// ip6_output flags.
#define IP6_UNSPECSRC 0x01  // an unspecified source is allowed
#define IP6_FORWARDING 0x02 // sent by the transit path (for IPsec only)
#define IP6_DONTROUTE 0x10  // the socket's don't-route option

__BEGIN_DECLS
extern int ip6_defmcasthlim, ip6_pmtu_discovery;

// Sends a packet whose IPv6 header is built; the packet is consumed in
// every case. opts, rtb, rt and pcb may each be none.
int ip6_output(struct mbuf *m, struct ip6_pktopts *opts, struct rtb *rtb, struct rtentry *rt, int flags,
               struct inpcb *pcb);
// The bytes of extension headers the options add to every packet.
int ip6_optlen(const struct ip6_pktopts *opts);
// The router's own traffic takes lt_dscp as its traffic class (ECN 0)
// unless the output features marked it already.
void set_local_traffic_ip6_dscp_bits(struct mbuf *m, uint8_t *ip6);
// Router and neighbour solicitations and advertisements, and redirects.
bool is_pkt_nd(int type);

// The headers of a packet being sent, each in a buffer of its own until
// they are linked behind the IPv6 header.
struct ip6_exthdrs {
  struct mbuf *ip6, *hbh, *dest1, *rthdr, *dest2;
};

int ip6_copyexthdr(struct mbuf **mp, const uint8_t *hdr, int len);
// Adds a jumbo payload option for plen bytes to the set's hop-by-hop
// header (made when there is none); the packet grows by 8. 0 or ENOBUFS.
int ip6_insert_jumboopt(struct ip6_exthdrs *e, uint32_t plen);
int ip6_splithdr(struct mbuf *m, struct mbuf **ip6p);
int ip6_insertfraghdr(struct mbuf *m0, struct mbuf *m, int hlen, uint8_t **frghdrp);
// The stored path MTU of a destination in the table, 0 when none is known.
uint32_t _ip6_getpmtu(iff_t *iff, struct rtb *rtb, struct rtentry *rt, struct inpcb *pcb, const uint8_t *dst,
                      bool *always_fragment);
__END_DECLS

__BEGIN_DECLS
// The multicast hop limit and unit index a control block's options set,
// as stored (0 until set).
int in6_pcb_mcast_hlim(const struct inpcb *pcb);
uint32_t in6_pcb_mcast_ifindex(const struct inpcb *pcb);
__END_DECLS
