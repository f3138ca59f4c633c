// interim: the cross-connect handlers of lt units are not built: their
// link tables are empty.

#include "netiso/iso_lt.h"

#include "net/if_family.h"
#include "net/if_lt.h"

const struct iff_procs ccc_lt_fr_procs = {};
const struct iff_procs ccc_lt_ether_procs = {};
