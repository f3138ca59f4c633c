#pragma once
// The ISO families of the loopback and label-switched units.
// interim: the lsi family is not built (netiso/iso_pseudo_interim.cc); the
// loopback family's procedures are in netiso/iso_subr.cc.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
extern const struct iff_procs iso_loop_procs;
int iso_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter);
__END_DECLS
