// interim: ISO CLNS and the circuit cross-connect are not built. The lt
// link tables carry only the change operation the lt layer gives them; a
// MAC change is ignored and an MTU or flags change is taken as given.

#include "netiso/iso_lt.h"

#include "net/if_family.h"
#include "net/if_lt.h"

const struct iff_procs iso_lt_fr_linkprocs = {.ifchange = lt_iff_ifchange};
const struct iff_procs iso_lt_ether_linkprocs = {.ifchange = lt_iff_ifchange};
const struct iff_procs ccc_lt_fr_procs = {};
const struct iff_procs ccc_lt_ether_procs = {};

extern "C" {

void iso_ether_ifaddrchange(iff_t *) {}

int iso_iffchange(iff_t *iff, uint32_t mtu, uint32_t flags, uint32_t flags2) {
  const uint64_t f = static_cast<uint64_t>(flags2) << 32 | flags;
  if (iff->iff_mtu == mtu && iff->iff_flags == f) return 0;
  iff->iff_mtu = mtu;
  iff->iff_flags = f;
  iff_change(iff);
  return 0;
}

}  // extern "C"
