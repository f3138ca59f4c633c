// interim: the ISO handler of frame-relay lt units and the cross-connect
// handlers of lt units are not built: their link tables carry only the
// change operation the lt layer gives them.

#include "netiso/iso_lt.h"

#include "net/if_family.h"
#include "net/if_lt.h"

const struct iff_procs iso_lt_fr_linkprocs = {.ifchange = lt_iff_ifchange};
const struct iff_procs ccc_lt_fr_procs = {};
const struct iff_procs ccc_lt_ether_procs = {};
