#pragma once
// IPv4 over the discard unit ("dsc"), whose routes drop silently, over vp
// units, which send behind an 18-byte zero header, and over
// label-switched units, whose family only binds a table and filters.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

#define IN_DSC_MTU 0xffffffffu
#define IN_VP_HDR_LEN 18

__BEGIN_DECLS
extern const struct iff_procs in_dsc_procs;
extern const struct iff_procs in_vp_procs;
extern const struct iff_procs in_lsi_procs;
extern const uint8_t vp_hdr[IN_VP_HDR_LEN];

int in_dsc_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter);
int in_dsc_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                     uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                     rnh_t **out);
int in_dsc_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                      uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
void in_dsc_nhfree(rnh_t *nh);
// The family's shared next hop, NULL before the first request.
rnh_t *in_dsc_shared_nh(const iff_t *iff);

int in_vp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                    struct iff_filter *filter);
int in_vp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                        uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                        rnh_t **out);
int in_vp_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                     uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
void in_vp_nhfree(rnh_t *nh);
int in_vp_getrewrite(rnh_t *nh, int op, void **out);
int in_vp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
rnh_t *in_vp_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa);

int in_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter);
__END_DECLS
