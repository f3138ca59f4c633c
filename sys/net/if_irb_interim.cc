// interim: the forwarding side's next-hop state of aggregated layer-2
// units is not built yet; a layer-2 change of an IRB next hop tells it
// nothing.

#include "net/if_irb.h"

#include "sys/cdefs.h"

extern "C" __weak void irb_l2_interface_change(struct rnh *) {}
