#pragma once
// What the label-switched and virtual-tunnel units call of the VPLS layer:
// the OAM check of a received frame, the VPLS family of their units and
// what a VPLS family reports of itself.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct mbuf;

// The values a VPLS family reports: its mode and four values.
struct vpls_iff_values {
  uint32_t vv_mode;
  uint32_t vv_value[4];
};

__BEGIN_DECLS
// The frame received on the unit, *is_vpls set when it is a VPLS OAM
// frame (UDP to or from port 3503 behind 0, 1 or 2 tags), which goes to
// VPLS input; NULL when a pull-up lost it.
struct mbuf *if_vpls_oam_packet(struct mbuf *m, ifl_t *ifl, int *is_vpls);
// False when the family has no VPLS record to report.
bool vpls_iff_values_get(const iff_t *iff, struct vpls_iff_values *out);
int vpls_iff_get_tlvs(iff_t *iff, struct ifd_devinfo_buf *reply);
int vpls_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter);
int vpls_vt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter);
__END_DECLS
