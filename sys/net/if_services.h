#pragma once
// Units of the devices the forwarding-engine drivers make for services
// cards, monitoring services, st and vp: the kernel keeps only their
// interface state; their families do the forwarding work.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

#define SERVICES_CTL_UNIT 16383  // the services devices' special unit
#define MONITOR_TAG_LEN 6

__BEGIN_DECLS
[[nodiscard]] int services_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int monitor_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int st_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int vp_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     uint32_t extra);
[[nodiscard]] int monitor_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
[[nodiscard]] int st_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                               uint32_t extra);
[[nodiscard]] int vp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                               uint32_t extra);
// The input of monitoring devices: the packet is released, EOPNOTSUPP.
int monitor_input(ifd_t *ifd, struct mbuf *m);
// monitor_input as the devices' input operation.
void monitor_input_op(ifd_t *ifd, struct mbuf *m);
// A monitoring unit's tag: 16-bit 0, the ifl index's low 16 bits with
// 0x2000, 16-bit 8.
const uint8_t *monitor_ifl_tag(const ifl_t *ifl);

// The IPv6 family of a services unit (netinet6/in6_services.h).
int in6_services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                           struct iff_filter *filter);
__END_DECLS
