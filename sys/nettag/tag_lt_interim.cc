// interim: MPLS label switching is not built. The lt frame-relay table
// carries only the change operation the lt layer gives it, and an MPLS
// family's start and end on a unit do nothing.

#include "nettag/tag_lt.h"

#include "net/if_lt.h"

const struct iff_procs tag_lt_fr_procs = {.ifchange = lt_iff_ifchange};
const struct iff_procs tag_lt_ether_procs = {};

extern "C" {
void tag_iffadd(iff_t *) {}
void tag_iffdelete(ifl_t *, iff_t *) {}
}  // extern "C"
