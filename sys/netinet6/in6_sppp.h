#pragma once
// IPv6 over synchronous PPP and Cisco HDLC units: the family's procedures,
// the link headers, the outputs that put them in front, the family's own
// and per-address next hops and the forwarding engine's rewrite. Its own
// next hop, change and device MTU rule are those of the IPv4 serial family
// (in_sppp.h), which do not depend on the family.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;

__BEGIN_DECLS
extern const struct iff_procs in6_sppp_procs;
extern const uint8_t sppp_ip6_header[4];
extern const uint8_t cisco_ip6_header[4];
extern const uint8_t cisco_ip6_mcast_header[4];

[[nodiscard]] int in6_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     uint32_t extra);
int in6_sppp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte,
                           const void *gateway, uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req,
                           const uint8_t *tag, rnh_t **out);
int in6_sppp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
int in6_ciscohdlc_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
int in6_sppp_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in6_sppp_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                        void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                        ifa_t **out);
int in6_sppp_getrewrite(rnh_t *nh, int op, void **out);
// A labelled next hop goes to the label layer; any other is freed with
// the destination record it owns.
void in6_sppp_nhfree(rnh_t *nh);
// A device MTU change (first mask bit 0x4) lowers the family MTU.
int in6_sppp_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
// The link header goes in front of a packet (split to the path MTU first
// when it is longer) and the unit's device sends it; consumed. *bytes and
// *packets, when given, get what was handed to the device, headers and
// every fragment included.
int in6_link_send(iff_t *iff, struct mbuf *m, int flags, const uint8_t *hdr, int hdrlen, uint32_t *bytes = nullptr,
                  uint32_t *packets = nullptr);
// The ppp_debug line of an address request of a PPP-like IPv6 family.
void in6_ppp_ifa_log(iff_t *iff, int op, uint16_t dlen, const uint8_t *dst, uint16_t llen, const uint8_t *local,
                     uint16_t plen, int error);
// The PPP header of IPv6 for the unit's negotiated compressions.
void in6_sppp_get_ppp_header(const ifl_t *ifl, const uint8_t **header, int *len);
__END_DECLS
