#pragma once
// The IPv6 family of PPP and Cisco HDLC units.
// interim: not built; in6_sppp_interim.cc refuses it.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
[[nodiscard]] int in6_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     uint32_t extra);
__END_DECLS
