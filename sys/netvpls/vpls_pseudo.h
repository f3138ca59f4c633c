#pragma once
// What the label-switched and virtual-tunnel units call of the VPLS layer:
// the OAM check of a received frame, the VPLS family of their units and
// what a VPLS family reports of itself.
// interim: the VPLS layer is not built; the stand-ins are in
// netvpls/vpls_pseudo_interim.cc. The layer replaces them and moves these
// declarations to its own headers.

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
// Consumes a VPLS OAM packet (NULL) or gives it back, *is_vpls set when it
// goes to VPLS input.
struct mbuf *if_vpls_oam_packet(struct mbuf *m, ifl_t *ifl, int *is_vpls);
// False when the family has no VPLS record to report.
bool vpls_iff_values_get(const iff_t *iff, struct vpls_iff_values *out);
int vpls_iff_get_tlvs(iff_t *iff, struct ifd_devinfo_buf *reply);
int vpls_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter);
int vpls_vt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter);
__END_DECLS
