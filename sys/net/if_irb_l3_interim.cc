// interim: IRB tracking is not built; no packet belongs to an IRB unit.

#include "net/if_ethersubr_ext.h"
#include "sys/cdefs.h"

extern "C" __weak ifl_t *irb_get_l3ifl_from_mbuf(const struct mbuf *) { return nullptr; }
