#pragma once
// The ISO families of the loopback and label-switched units: the loopback
// family's procedures are in netiso/iso_subr.cc, the label-switched
// family's in netiso/iso_lsi.cc.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
extern const struct iff_procs iso_loop_procs;
extern const struct iff_procs iso_lsi_linkprocs;
int iso_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter);
__END_DECLS
