#pragma once
// IPsec on the output of the router's own IPv4 packets.

#include "netinet/in.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct inpcb;
struct mbuf;
struct rtentry;
struct socket;
struct ipsec_sa;

__BEGIN_DECLS
// Reads and clears the socket a transport attached to a packet for IPsec (tag 42).
struct socket *ipsec_get_so_from_mbuf(struct mbuf *m);
// The socket's security association for the packet, or none; *may_send 0
// says that the packet must not be sent at all.
struct ipsec_sa *ipsec_find_sa_in_so(struct socket *so, struct in_addr src, struct in_addr dst,
                                     uint32_t out_ifl, uint16_t rtb_id, int *may_send);
// Applies the association (the packet may be replaced); on an error the
// packet is gone.
int ipsec4_output(struct mbuf **mp, struct rtentry *rt, struct ipsec_sa *sav);
// Records the sending socket in the packet for ipsec_get_so_from_mbuf;
// ENOMEM when the record cannot be made.
[[nodiscard]] int ipsec_set_so_in_mbuf(struct mbuf *m, struct socket *so);
// The bytes of IPsec headers that output adds to packets like this one,
// for the direction (2 outbound) and the sending PCB.
int ipsec4_hdrsiz(struct mbuf *m, int dir, struct inpcb *inp);
// The same for a packet with an IPv6 header.
int ipsec6_hdrsiz(struct mbuf *m, int dir, struct inpcb *inp);
// IPv6: the socket's association for the packet (addresses of 16 bytes),
// whether it is a tunnel-mode one, and the two transforms. Both
// transforms may replace or take the packet; their errors leave it gone.
struct ipsec_sa *ipsec6_find_sa_in_so(struct socket *so, const uint8_t *src, const uint8_t *dst, uint32_t out_ifl,
                                      uint16_t rtb_id, int *may_send);
bool ipsec6_sa_is_tunnel(const struct ipsec_sa *sav);
// nexthdrp: the next-header byte of the last header before the one to
// protect, which lies in mprev.
int ipsec6_output_trans(struct mbuf **mp, uint8_t *nexthdrp, struct mbuf *mprev, struct ipsec_sa *sav, int flags);
struct ipsec6_output_state {
  struct mbuf *m;
  struct rtentry *rt;
  const void *dst;
};
int ipsec6_output_tunnel(struct ipsec6_output_state *state, struct ipsec_sa *sav, int flags);
// Whether the socket's policy accepts a received datagram.
bool ipsec_is_inbound_pkt_valid(struct mbuf *m, struct socket *so, struct in_addr src, struct in_addr dst,
                                uint32_t rcv_ifl, uint16_t rtb_index);
__END_DECLS

__BEGIN_DECLS
// Drops a reference on a key-engine security association.
struct secasvar;
void key_freesav(struct secasvar *sav);
__END_DECLS
