#pragma once
// IPv4 over synchronous PPP and Cisco HDLC units: the family's procedures,
// the link header templates, the outputs that put them in front, the
// shared and per-address next hops and the forwarding engine's rewrite;
// and the point-to-point address requests that PPPoE families share.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;

#define IFFF_HARDDOWN 0x4ull  // iff_flags: down until the NCP opens
#define IFLS_PPP_ACFC 0x200000  // ifl_status: address-and-control compression negotiated
#define IFLS_PPP_PFC 0x400000   // ifl_status: protocol-field compression negotiated

__BEGIN_DECLS
extern const struct iff_procs in_sppp_procs;
extern const uint8_t sppp_ip_header[4];
extern const uint8_t sppp_ip_header_with_pfc[3];
extern const uint8_t sppp_ip_header_with_acfc[2];
extern const uint8_t sppp_ip_header_with_acfc_pfc[1];
extern const uint8_t cisco_ip_header[4];
extern const uint8_t cisco_ip_mcast_header[4];

[[nodiscard]] int in_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    struct iff_filter *filter);
int in_sppp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                          uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                          rnh_t **out);
int in_sppp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
int in_ciscohdlc_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
int in_sppp_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
rnh_t *in_sppp_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa);
int in_sppp_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                       uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
void in_sppp_nhfree(rnh_t *nh);
int in_sppp_getrewrite(rnh_t *nh, int op, void **out);
// The PPP header for the unit's negotiated compressions.
void in_sppp_get_ppp_header(const ifl_t *ifl, const uint8_t **header, int *len);
int in_sppp_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
// Whether the family's unit runs PPP (else Cisco HDLC).
bool in_sppp_is_ppp(const iff_t *iff);
__END_DECLS

// ---- shared with the PPPoE family ----

// How a family's address requests differ from those of PPP serial units.
struct in_ppp_ifaparams {
  rnh_t *(*nhalloc)(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa);
  bool serial;  // the aggregate and runnable conditions and the change op of PPP serial units
};
int in_ppp_ifarequest(const struct in_ppp_ifaparams *p, iff_t *iff, int op, uint16_t dstlen, void *dst,
                      uint16_t locallen, void *local, uint16_t bcastlen, void *bcast, uint16_t len5, void *p5,
                      uint16_t plen, uint16_t flags, ifa_t **out);
// Whether an address request registers (add) or drops (delete) the unit's
// destination profile: not a backup-only request on the master, nor, on
// PPP serial units, one of an aggregate.
bool in_ppp_profile_applies(ifl_t *ifl, uint16_t flags, bool serial);
// The address a request names: the family's first (negotiated) address
// when the unit's PPP option record has its first-address bit, else the
// one of the request's addresses.
ifa_t *in_ppp_ifa_named(iff_t *iff, uint16_t dstlen, void *dst, uint16_t locallen, void *local);
// Step 1 of the outputs: ENETDOWN for a hard-down family or a down device,
// ENOBUFS (counted as a drop) for a blocked device; the packet is freed.
// False when the packet may go on.
bool in_ppp_output_refused(iff_t *iff, struct mbuf *m, int *error);

namespace in_ppp {
// A new family's fields from the request (the hard-down flag on the master
// engine when asked), its filters, its attach and, with `tlvs`, the NCP
// TLVs of the request; on failure nothing is attached and the filters are
// freed (the record is the caller's).
[[nodiscard]] int family_add(iff_t *iff, ifl_t *ifl, const struct iff_procs *procs, struct iffconfig_req *req,
                             struct iff_filter *filter, uint32_t mtu, bool harddown, bool tlvs);
// A change: on PPP units the TLVs first (alone when the request's update
// word says so), then the MTU `mtu_of` gives, the filters and the flags,
// announced when anything changed.
[[nodiscard]] int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter,
                                bool ppp,
                                int (*mtu_of)(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t *mtu));
// The family's shared next hop (iff_own_nh), made on the first request:
// with one reference of the family, or released by its last user; a
// next hop of `size` bytes.
rnh_t *shared(iff_t *iff, nh_idx_t index, rnh_output_t output, bool family_ref, uint32_t size, int *error);
// The shared next hop leaves with its family.
void drop(iff_t *iff, bool family_ref);
}  // namespace in_ppp
