#pragma once
// The MPLS link tables of logical tunnel units and the MPLS family start
// and end on a unit.

#include "net/if_var.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
extern const struct iff_procs tag_lt_fr_procs, tag_lt_ether_procs;
void tag_iffadd(iff_t *iff);
void tag_iffdelete(ifl_t *ifl, iff_t *iff);
__END_DECLS
