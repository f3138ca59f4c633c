#pragma once
// st units: the device's family configuration, which hands IPv4 families
// to their link handler.

#include "net/if_var.h"

struct iffconfig_req;

__BEGIN_DECLS
[[nodiscard]] int st_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                               uint32_t extra);
__END_DECLS
