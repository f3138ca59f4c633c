// interim: the ISO and cross-connect link handlers of lt units are not
// built. The lt link tables carry only the change operation the lt layer
// gives them; a MAC change is ignored.

#include "netiso/iso_lt.h"

#include "net/if_family.h"
#include "net/if_lt.h"

const struct iff_procs iso_lt_fr_linkprocs = {.ifchange = lt_iff_ifchange};
const struct iff_procs iso_lt_ether_linkprocs = {.ifchange = lt_iff_ifchange};
const struct iff_procs ccc_lt_fr_procs = {};
const struct iff_procs ccc_lt_ether_procs = {};

extern "C" {

void iso_ether_ifaddrchange(iff_t *) {}

}  // extern "C"
