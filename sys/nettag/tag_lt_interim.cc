// interim: the MPLS family of frame-relay units is not built, so the lt
// frame-relay table carries only the change operation the lt layer gives it.

#include "nettag/tag_lt.h"

#include "net/if_lt.h"

const struct iff_procs tag_lt_fr_procs = {.ifchange = lt_iff_ifchange};
