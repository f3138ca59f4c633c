#pragma once
// The IPv4 family of an IPsec tunnel unit.
// interim: the IPsec layer's family records are not built; the stand-in
// is in netkey/ipsec_pseudo_interim.cc.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
int in_ipsec_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter);
__END_DECLS
