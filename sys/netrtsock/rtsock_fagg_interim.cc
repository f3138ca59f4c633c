// interim: the flow aggregator's instances are not kept yet, so none is pending
#include "netrtsock/rtsock_fagg_msg.h"

extern "C" struct rts_ifstate *rts_aggr_inst_pending(struct rts_ifcl *) { return nullptr; }
