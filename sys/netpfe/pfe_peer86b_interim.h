#pragma once
// What the control-message handlers and the commit points call of the peer
// records, peer types, statistics replies and relays.
// interim: goes when the peer records (allocation, attach, close marks,
// peer information, receive tables), resynchronisation, the statistics
// replies and the relay to the master chassis are written; the stand-ins
// in pfe_peer86b_interim.cc record.

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct pfe_peer;

__BEGIN_DECLS
int pfe_msg_peer_info(struct ipc_msg_hdr *msg, int index);
int pfe_msg_peer_info_idl(struct ipc_msg_hdr *msg, int index);
int pfe_msg_peer_receive_info(struct ipc_msg_hdr *msg, int index);
int pfe_resync_msg_handler(struct ipc_msg_hdr *msg, int idl);
int async_opaque_pfe_msg_reply_handler(struct ipc_msg_hdr *msg, int index);

// Marks the peer for its proxy to close with its close reason.
void pfe_peer_mark_close(struct pfe_peer *peer);
// Every listener peer, with close reason 1 ("transition to slave").
void pfe_peer_mark_close_all(void);
// Starts the wait for a socketless peer's engine to reconnect.
void pfe_peer_reconnect_timeout(struct pfe_peer *peer);

// What the stand-ins saw, for the tests to read.
struct pfe_peer86b_call {
  const char *what;
  int subtype, index, arg;
};
#define PFE_PEER86B_CALLS 32
extern struct pfe_peer86b_call pfe_peer86b_calls[PFE_PEER86B_CALLS];
extern int pfe_peer86b_ncalls;
extern int pfe_peer86b_result;  // what the recording handlers answer
// Calls recorded of a stand-in, with that last argument (-1: any).
int pfe_peer86b_called(const char *what, int arg);
void pfe_peer86b_reset(void);
__END_DECLS
