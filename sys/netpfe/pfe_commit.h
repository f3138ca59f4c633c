#pragma once
// Commit points of the peers: attaching and detaching a peer's commit
// marker and proposal, the backup engine's pseudo peers, the peers'
// acknowledgements, the proposals' sequence numbers and the clean-ups
// when the backup engine or the mastership goes away.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct pfe_peer;
struct rts_ifstate;

#define RE_MSG_TYPE 20
#define RE_MSG_SLAVE_ACK 3
#define RE_SLAVE_ACK_COMPRESSED 0x01
#define RE_SLAVE_ACK_REGULAR 0x02

__BEGIN_DECLS
void rts_commit_proposal_detach(struct pfe_peer *peer);
void rts_slave_ack_proposal_attach(struct pfe_peer *peer, uint32_t seq);
void rts_slave_ack_proposal_detach(struct pfe_peer *peer);

int rts_pfe_ack_handler(struct ipc_msg_hdr *msg, int index, int form);
int rts_slave_ack_handler(struct ipc_msg_hdr *msg, int index);
int rts_pfe_nh_ack_handler(struct ipc_msg_hdr *msg);

uint32_t pfe_peer_get_next_cm_seqno(uint32_t seq);
void pfe_peer_update_cp_seq_on_slave(struct pfe_peer *peer, uint32_t seq);
uint32_t pfe_peer_get_cp_seqno(struct pfe_peer *peer);
uint32_t pfe_peer_get_cm_seqno(struct pfe_peer *peer);
void rts_commit_proposal_update_reconnect_seqno(struct pfe_peer *peer);

void rts_commit_proposal_cleanup(struct pfe_peer *peer);
void rts_cleanup_slave(void);

// The 32-bit value that names a peer's commit proposal (or its
// slave-acknowledgement proposal) to the peer: 0 for any other record.
uint32_t pfe_peer_cp_cookie(struct pfe_peer *peer, struct rts_ifstate *proposal);
// The proposal of the peer a cookie names, NULL when it names none.
struct rts_ifstate *pfe_peer_cp_of_cookie(struct pfe_peer *peer, uint32_t cookie);
__END_DECLS
