#pragma once
// IPv4 over IP-IP tunnel units: the family's procedures, its MTU, output
// into the outer header with loop and endpoint checks, the input of
// decapsulated packets and the forwarding engine's rewrite. The family
// record, address requests, shared next hop and input filter are also
// those of the GRE family (in_gre.h), which builds on them.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;
struct iffconfig_req;
struct iff_filter;
struct if_tunnel;

// Family flags of the tunnel families.
#define IN_TUN_IFF_DOWNROUTES 0x8   // destination routes take type 10
#define IN_TUN_IFF_MCASTONLY 0x10   // only multicast inner packets are taken
#define IN_TUN_IFF_MTUCONF 0x800    // GRE: the family MTU is configured

// The family record of a tunnel unit.
// Its own next hop (iff_own_nh) is shared by its routes and not
// referenced by the family.
struct in_tun_iff {
  iff_t iti_iff;
};

__BEGIN_DECLS
extern const struct iff_procs in_ipip_iffprocs;

[[nodiscard]] int in_ipip_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    struct iff_filter *filter);
bool in_ipip_config_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu);
int in_ipip_output(rnh_t *nh, struct mbuf *m, int flags);
int in_ipip_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
void in_ipip_input(iff_t *iff, struct mbuf *m);
int in_ipip_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                      uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                      rnh_t **out);
int in_ipip_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3,
                       void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                       ifa_t **out);
void in_ipip_nhfree(rnh_t *nh);
int in_ipip_getrewrite(rnh_t *nh, int op, void **out);
int in_ipip_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);

// ---- shared with the GRE family ----

// What a tunnel family's address requests make.
struct in_tun_ifaparams {
  rnh_output_t itp_output;  // of destination next hops
  bool itp_route_type_by_flag;  // route type 10 under IN_TUN_IFF_DOWNROUTES
  bool itp_broadcast;       // broadcast and receive next hops for short prefixes
  rnh_t *(*itp_nhalloc)(int type, iff_t *iff, const void *addr, uint32_t index);
};
int in_tun_ifarequest(const struct in_tun_ifaparams *p, iff_t *iff, int op, uint16_t dstlen, void *dst,
                      uint16_t locallen, void *local, uint16_t bcastlen, void *bcast, uint16_t len5,
                      uint16_t plen, uint16_t flags, ifa_t **out);
// A family record with its procedures, request flags and table id, and the
// request's filters; ENOMEM or the filter copy's error.
[[nodiscard]] int in_tun_iff_alloc(ifl_t *ifl, const struct iff_procs *procs, struct iffconfig_req *req,
                                   struct iff_filter *filter, iff_t **out);
void in_tun_iff_free(iff_t *iff);
// A change request's flags and filters; sets *flag8 when family flag 0x8
// changed (the destination routes are then retyped). Whether anything
// changed, or an error in *error.
bool in_tun_iff_change(iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter, int *error);
// A whole change request: flags and filters as above, then the request's MTU
// through set_mtu (true when the family MTU moved; NULL: the family keeps
// its MTU). The family is announced when anything changed; *out names it.
[[nodiscard]] int in_tun_iff_reconfig(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter,
                                      iff_t **out, bool (*set_mtu)(ifl_t *ifl, iff_t *iff, uint32_t mtu));
void in_tun_retype(iff_t *iff);
// The family's own next hop, made once; `held`: the family keeps a
// reference on it (the IPv6 families), which in_tun_detach_shared drops;
// `nh_flags`: the flag byte it is made with (the multicast kinds make theirs
// held by its references only).
int in_tun_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint32_t index, uint8_t tag_flag, const uint8_t *tag,
                     rnh_output_t output, rnh_t **out,
                     int (*tagreq)(struct rtb *rtb, rnh_t *base, rnh_t **out, const uint8_t *tag), bool held = false,
                     uint8_t nh_flags = 0);
void in_tun_nhfree(rnh_t *nh, void (*tagfree)(rnh_t *nh));
void in_tun_detach_shared(iff_t *iff, bool held = false);
// The multicast-only filter of decapsulated packets, then IPv4 input.
void in_tun_input(iff_t *iff, struct mbuf *m, uint32_t *drops);
// Output step 1: a down unit or device; true when the packet was dropped.
bool in_tun_down(iff_t *iff, struct mbuf *m, uint32_t *drops, int *error);
// The link features of output; true when the output ends with *result.
bool in_tun_features_end(iff_t *iff, struct mbuf *m, int flags, int *result);
// The endpoint route's next hop is usable for encapsulated packets.
bool in_tun_endpoint_ok(struct if_tunnel *tun);
// Encapsulates: fragments to the family MTU with hdr on each fragment, or
// puts hdr in front; the chain, or NULL with *error set.
struct mbuf *in_tun_encap(iff_t *iff, struct mbuf *m, int fragflags, const uint8_t *hdr, int hdrlen, int *error);
__END_DECLS
