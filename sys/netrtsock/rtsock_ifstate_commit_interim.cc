// Commit points of acknowledging peers and the backup engine's
// acknowledgement pointer, as the interface-state engine calls them.
// interim: commit markers, commit proposals and the backup engine's
// acknowledgement pointer are not written yet: no peer confirms a stretch
// of the chain, so there is no pointer to set or advance and no proposal
// to clear.

#include "lib/libifstate/rtsock_ifstate.h"

void rts_pfe_client_has_new_state(struct rts_ifcl *client, struct rts_ifstate *) {
  client->rts_ifcl_flags |= IFCL_FLAG_NEW_STATE;
}
void rts_set_slave_ack_ptr(struct rts_ifstate *) {}
int is_slave_next_ack_ptr(struct rts_ifstate *) { return 0; }
void rts_advance_slave_ack_ptr(struct rts_ifstate *) {}
void rts_clear_all_commit_proposal_ops(struct rts_ifcl *) {}
