#pragma once
// IPv6 socket options (level 41) and the packet-options blocks: the
// sticky block of a socket and the per-send block built from ancillary
// data.

#include "sys/cdefs.h"
#include "sys/types.h"

struct inpcb;
struct ip6_pktopts;
struct mbuf;
struct socket;
struct sockopt;

// Option numbers of level 41 (and the control-message types of the same
// numbers).
#define IPV6_UNICAST_HOPS 4
#define IPV6_MULTICAST_IF 9
#define IPV6_MULTICAST_HOPS 10
#define IPV6_MULTICAST_LOOP 11
#define IPV6_JOIN_GROUP 12
#define IPV6_LEAVE_GROUP 13
#define IPV6_PORTRANGE 14
#define IPV6_2292PKTINFO 19
#define IPV6_2292HOPLIMIT 20
#define IPV6_2292NEXTHOP 21
#define IPV6_2292HOPOPTS 22
#define IPV6_2292DSTOPTS 23
#define IPV6_2292RTHDR 24
#define IPV6_2292PKTOPTIONS 25
#define IPV6_CHECKSUM 26
#define IPV6_V6ONLY 27
#define IPV6_RTHDRDSTOPTS 35
#define IPV6_RECVPKTINFO 36
#define IPV6_RECVHOPLIMIT 37
#define IPV6_RECVRTHDR 38
#define IPV6_RECVHOPOPTS 39
#define IPV6_RECVDSTOPTS 40
#define IPV6_RECVRTHDRDSTOPTS 41
#define IPV6_USE_MIN_MTU 42
#define IPV6_RECVPATHMTU 43
#define IPV6_PKTINFO 46
#define IPV6_HOPLIMIT 47
#define IPV6_NEXTHOP 48
#define IPV6_HOPOPTS 49
#define IPV6_DSTOPTS 50
#define IPV6_RTHDR 51
#define IPV6_RECVTCLASS 57
#define IPV6_AUTOFLOWLABEL 59
#define IPV6_TCLASS 61
#define IPV6_DONTFRAG 62
#define IPV6_PREFER_TEMPADDR 63
#define IPV6_BOUND_IFL 64  // also the control message of the outgoing unit
#define IP6_OPT_OUTIF 64
#define IP6_OPT_RCVIF 65
#define IP6_OPT_SRCADDR 66
#define IPV6_RTABLE_INDEX 67
#define IPV6_RECVRTABLE 68
#define IPV6_FLOWLABEL_VALUE 69
#define IPV6_TCLASS_VALUE 70
#define IPV6_IIF_RESTRICT 71
#define IPV6_RECVNXT 72
#define IPV6_RECVLLADDR 73

#define IP6PO_DONTFRAG 0x04

// What a send's control messages tell the sender besides the block.
struct ip6_sendopts {
  uint32_t rcvif;      // receive unit (message 65)
  uint32_t oif;        // output unit (packet info, message 64)
  uint8_t oif_given;
  uint8_t want_src;    // the caller takes a source from packet info
  uint8_t trust_src;   // a message-66 source is taken without a check
  uint8_t src_given;
  uint8_t src[16];
  uint16_t rtable;     // route-table index (message 67)
  int rtable_seen;
};

__BEGIN_DECLS
[[nodiscard]] int ip6_ctloutput(struct socket *so, struct sockopt *sopt);
[[nodiscard]] int ip6_raw_ctloutput(struct socket *so, struct sockopt *sopt);

void ip6_initpktopts(struct ip6_pktopts *opts);
// name -1: everything.
void ip6_clearpktopts(struct ip6_pktopts *opts, int name);
[[nodiscard]] int copypktopts(struct ip6_pktopts *dst, const struct ip6_pktopts *src, int wait);
struct ip6_pktopts *ip6_copypktopts(const struct ip6_pktopts *src, int wait);
// A per-send block from the control data (one buffer of messages) over a
// copy of the sticky block; out may be none.
[[nodiscard]] int ip6_setpktopts(struct mbuf *control, struct ip6_pktopts *opts,
                                 const struct ip6_pktopts *stickyopts, int priv, int proto,
                                 struct ip6_sendopts *out, struct inpcb *inp);
[[nodiscard]] int ip6_setpktopt(int name, const uint8_t *data, int len, struct ip6_pktopts *opts, int priv,
                                int sticky, int cmsg, int proto, struct ip6_sendopts *out, struct inpcb *inp);
[[nodiscard]] int ip6_pcbopt(int name, const uint8_t *buf, int len, struct ip6_pktopts **sticky, int priv,
                             int proto);
[[nodiscard]] int ip6_getpcbopt(const struct ip6_pktopts *opts, int name, struct sockopt *sopt);
// An options buffer in control-message form replaces the sticky block;
// an empty one removes it.
[[nodiscard]] int ip6_pcbopts(struct ip6_pktopts **pktopt, struct mbuf *m, struct socket *so,
                              struct sockopt *sopt);
__END_DECLS
