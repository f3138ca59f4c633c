#pragma once
// interim: the forwarding-engine peers, their message size limit and the
// aggregate drivers are not built yet; tests set what they would report.

#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
// Connected engines that asked for next-hop updates.
extern unsigned pfe_nexthop_interests;
// The largest peer message, in bytes.
extern uint32_t pfe_peer_msg_limit;
// Member links of an aggregate unit, by unit index (NULL: none aggregate).
extern uint32_t (*pfe_agg_child_links_hook)(uint32_t ifl_index);
__END_DECLS
