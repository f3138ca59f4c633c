#pragma once
// The MPLS families of label-switched, virtual-tunnel, IPsec and services
// units.
// interim: label switching is not built; the stand-ins are in
// nettag/tag_pseudo_interim.cc.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
int tag_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter);
int tag_vt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter);
int tag_ipsec_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                        struct iff_filter *filter);
__END_DECLS
__BEGIN_DECLS
int tag_services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                           struct iff_filter *filter);
__END_DECLS
