#pragma once
// IPv6 over GRE and IP-IP tunnel units: the families' procedures and MTU,
// one next hop per address destination and the family's own, the outputs
// that put the unit's outer header in front, the input of decapsulated
// packets, and the forwarding engine's rewrites. The family record and the
// family's own next hop are those of the IPv4 tunnel families (in_ipip.h).

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

struct mbuf;
struct rtb;
struct iffconfig_req;

__BEGIN_DECLS
extern const struct iff_procs in6_gre_iffprocs;
extern const struct iff_procs in6_ipip_iffprocs;

[[nodiscard]] int in6_gre_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
[[nodiscard]] int in6_ipip_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     uint32_t extra);
// Whether the family MTU changed.
bool in6_gre_config_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu);
bool in6_ipip_config_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu);
int in6_gre_output(rnh_t *nh, struct mbuf *m, int flags);
int in6_ipip_output(rnh_t *nh, struct mbuf *m, int flags);
int in6_gre_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in6_ipip_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
// Decapsulated packets of a unit (GRE) or of its IPv6 family (IP-IP).
void in6_gre_input(ifl_t *ifl, struct mbuf *m);
void in6_ipip_input(iff_t *iff, struct mbuf *m);
int in6_gre_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                      uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                      rnh_t **out);
int in6_ipip_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                       uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                       rnh_t **out);
int in6_gre_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                       void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                       ifa_t **out);
int in6_ipip_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                        void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                        ifa_t **out);
void in6_gre_nhfree(rnh_t *nh);
void in6_ipip_nhfree(rnh_t *nh);
int in6_gre_getrewrite(rnh_t *nh, int op, void **out);
// Kind 0: the outer header template; kind 2: the cookies, then the
// template, in one buffer replaced on each call (0 and no pointer when it
// cannot be had).
int in6_ipip_getrewrite(rnh_t *nh, int op, void **out);
int in6_gre_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
int in6_ipip_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);

// ---- shared by the two ----

// The family request's checks: op, family code and MTU floor.
[[nodiscard]] int in6_tun_config_check(int op, const struct iffconfig_req *req);
// The addresses of a point-to-point family: one record per address, a
// destination next hop and interface route per destination prefix.
struct in6_p2p_ifa {
  rnh_output_t pi_output;  // of destination next hops
  bool pi_type_by_flag;    // family flag 0x8 makes the route type 10
  bool pi_public;          // next hops in the public range whatever the unit
  bool pi_change;          // op 2 changes an address's flags (else EOPNOTSUPP)
  uint8_t pi_nh_type = RNH_UNICAST;  // of destination next hops
  int pi_exists = EEXIST;            // what adding an address there already gives
  // Loopback rules: the multipoint checks for a configured prefix length
  // other than 128, else the loopback ones, with loopback addresses
  // allowed on the loopback device.
  bool pi_loopback = false;
  // Every destination next hop keeps the prefix (its first (length + 7) / 8
  // bytes) as its gateway, not only /128 ones.
  bool pi_gateway = false;
  // The family's name in the lines that report a refused address and a
  // failed local next hop; none for families that report neither.
  const char *pi_trace = nullptr;
};
int in6_p2p_ifarequest(const struct in6_p2p_ifa *p, iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen,
                       void *local, uint16_t len3, void *p3, uint16_t plen, uint16_t flags, ifa_t **out);
// The output features and the forward check; true when the output ends
// there with *result.
bool in6_tun_checks_end(rnh_t *nh, iff_t *iff, struct mbuf **m, int flags, bool forward, int *result);
// Split to the path MTU with hdr on every fragment, or hdr put in front:
// the list, or NULL with *error set.
struct mbuf *in6_tun_encap(iff_t *iff, struct mbuf *m, int flags, const uint8_t *hdr, int hdrlen, int *error);
__END_DECLS
