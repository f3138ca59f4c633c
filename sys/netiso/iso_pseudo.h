#pragma once
// The ISO families of the loopback and label-switched units.
// interim: ISO CLNS is not built; the stand-ins are in
// netiso/iso_pseudo_interim.cc.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
extern const struct iff_procs iso_loop_procs;
int iso_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter);
__END_DECLS
