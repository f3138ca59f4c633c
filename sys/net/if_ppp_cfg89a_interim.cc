// interim: the PPP layer is not built: no unit has a PPP record, so none
// has its statistics area.

#include "net/if_ppp.h"

extern "C" __weak uint32_t *ppp_ifl_encap_stats(ifl_t *) { return nullptr; }
