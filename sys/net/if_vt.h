#pragma once
// Virtual tunnel (vt) units: forwarding-engine units that carry IPv4,
// IPv6, MPLS and VPLS between routing instances. In the kernel a unit keeps
// its cookies and their 4-byte rewrite, a unit next hop, one discarding
// next hop per family and its multicast memberships. Also the family
// dispatch of IPsec tunnel units.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

#define VT_LINK_TYPE 24
#define VT_ENCAP 40
#define VT_REWRITE_LEN 4
#define VT_UNIT_NH_SIZE 112

struct mbuf;
struct mnh;

__BEGIN_DECLS
[[nodiscard]] int vpn_tun_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int vpn_tun_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
// The family's next hop: the existing one, or a new one of `type` (2 only,
// else EINVAL with nothing made) whose output discards, with the state
// byte and kernel flags given, attached and kept in the family; ENOMEM
// without memory.
int vpn_tun_nh_alloc(iff_t *iff, nh_idx_t index, int type, uint8_t state, uint16_t kflags, rnh_t **out);
// Op 2: the unit's rewrite (its length, 4 once it has cookies, and in *out
// the decapsulation and encapsulation cookies big-endian); other ops none.
int vpn_tun_getrewrite(rnh_t *nh, int op, void **out);
// The unit's index objects: its two cookies and {4, 3, unit next hop}.
int vpn_tun_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *win);
int vpn_tun_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs);
void vpn_tun_iflinput(ifd_t *ifd, struct mbuf *m);
void vpn_tun_mnh_attach(ifl_t *ifl, struct mnh *mnh, struct mnh *old);
void vpn_tun_report_membership_change(ifl_t *ifl, int change);
void vpn_tun_mnh_cleanup(ifl_t *ifl);
// The unit's rewrite bytes and next hop, for its families and tests.
const uint8_t *vpn_tun_rewrite(const ifl_t *ifl, uint8_t *len);
rnh_t *vpn_tun_unit_nh(const ifl_t *ifl);

int ipsec_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
__END_DECLS
