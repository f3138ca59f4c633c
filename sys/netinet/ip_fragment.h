#pragma once
// IPv4 fragmentation for the link families' output, the options that later
// fragments carry, and the first-hop work of a locally originated packet's
// source route and prespecified timestamps.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ip;
struct mbuf;
struct rtentry;

// ip_fragment flags: the packet is being forwarded (bit 0); locally
// originated packets are passed with IP_FRAG_LOCAL.
#define IP_FRAG_FORWARDING 0x1
#define IP_FRAG_LOCAL 0x2

__BEGIN_DECLS
// net.inet.ip.fragment_option_length: 0 pads the options of later
// fragments to a multiple of 4 only; non-zero pads them to the option
// length of the packet that was cut.
extern int fragoptlen;

// Cuts a packet whose IPv4 header starts its first buffer into fragments
// of at most `mtu` bytes of IP, each led by the `lhlen` bytes of `lhdr`,
// linked through m_nextpkt; *out names the first. 0, EMSGSIZE (don't
// fragment set, or fewer than 8 data bytes fit) or ENOBUFS; the packet is
// consumed on failure.
[[nodiscard]] int ip_fragment(struct mbuf *m, int flags, int mtu, uint8_t lhlen, const uint8_t *lhdr,
                              struct mbuf **out);
// Writes behind the 20-byte header `jp` the options of `ip` that fragments
// copy, padded as fragoptlen says; the option length written.
int ip_optcopy(const struct ip *ip, struct ip *jp);
// The first hop's share of a locally originated packet's options: a source
// route through the host's own addresses is consumed and *rtp becomes the
// route of the first foreign hop; prespecified timestamps of the table's
// own addresses are filled. 0, EADDRNOTAVAIL (source route to a multicast
// or class-E destination) or EHOSTUNREACH (no route).
[[nodiscard]] int ip_outoptions(struct rtentry **rtp, struct mbuf *m);
__END_DECLS
