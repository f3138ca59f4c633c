#pragma once
// Commit points: per acknowledging peer a commit marker (type 26) just
// behind what the peer confirmed and a commit proposal (type 27) that
// travels down the chain and, once acknowledged, confirms everything
// between the two. The backup engine's seen flags and acknowledgement
// pointer keep forwarding engines behind it; on a backup engine the
// master's peers are mirrored as pseudo peers moved by type-49 messages.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct pfe_peer;
struct rtcb;
struct rts_ifcl;
struct rts_ifstate;

#define RTM_COMMIT_PROPOSAL 49
#define RTS_COMMIT_VERSION 97
#define RTS_COMMIT_MSGLEN 1928

// Proposal flags.
#define RTS_CP_PERIODIC_ACK 0x01   // acknowledged, to be forwarded to the backup engine
#define RTS_CP_REINSERTED 0x02
#define RTS_CP_RESET 0x04
#define RTS_CP_REINSERT_PENDING 0x08
#define RTS_CP_NOT_GRES_READY 0x10

// Flags of the type-49 message.
#define RTS_COMMIT_ADVANCE_MARKER 0x01
#define RTS_COMMIT_PROPOSAL_ENQUEUE 0x02
#define RTS_COMMIT_RESET 0x04
#define RTS_COMMIT_NORMAL 0x08
#define RTS_COMMIT_NOT_GRES_READY 0x10

__BEGIN_DECLS
extern int ifs_commit_pfe_frequency;
extern int ifs_commit_backupre_frequency;

void rts_commit_ifstate_init(void *);
void rts_commit_ifstate_attach(struct pfe_peer *peer);
void rts_slave_ack_ifstate_attach(struct pfe_peer *peer);
void rts_commit_ifstate_detach(struct pfe_peer *peer);
void rts_slave_ack_commit_ifstate_detach(struct pfe_peer *peer);
void rts_commit_proposal_ifstate_attach(struct pfe_peer *peer, uint32_t seq);
void rts_slave_ack_proposal_ifstate_attach(struct pfe_peer *peer, uint32_t seq);
void rts_commit_proposal_ifstate_detach(struct pfe_peer *peer);
void rts_slave_ack_proposal_ifstate_detach(struct pfe_peer *peer);

// Fields of the two records.
uint32_t rts_commit_marker_seq(struct rts_ifstate *marker);
void rts_commit_marker_set_seq(struct rts_ifstate *marker, uint32_t seq);
uint32_t rts_commit_proposal_seq(struct rts_ifstate *proposal);
void rts_commit_proposal_set_seq(struct rts_ifstate *proposal, uint32_t seq);
uint8_t rts_commit_proposal_flags(struct rts_ifstate *proposal);
void rts_commit_proposal_set_flags(struct rts_ifstate *proposal, uint8_t flags);
// The peer a proposal belongs to.
void rts_commit_proposal_peer(struct rts_ifstate *proposal, uint32_t *type, uint32_t *index);
int rts_commit_is_backup_ack(struct rts_ifstate *ifs);

void rts_install_periodic_ack_timer(struct pfe_peer *peer);
void rts_clear_periodic_ack_timer(struct pfe_peer *peer);
void rts_commit_proposal_timo(void *peer);
int rts_commit_proposal_reinsert(struct pfe_peer *peer, int force);
int rts_commit_proposal_request_reinsert(struct pfe_peer *peer);
int rts_slave_can_cp_enqueued(struct pfe_peer *peer, int backup_ack);

void rts_handle_periodic_pfe_ack(struct pfe_peer *peer, void *cookie, uint32_t seq);
void rts_forward_periodic_ack_to_slave(struct rts_ifstate *proposal);
struct rts_ifstate *rts_get_periodic_ack_work_for_slave(void);
int rts_ifs_is_periodic_ack(struct rts_ifstate *ifs);
void rts_periodic_ack_resource_release(struct pfe_peer *peer, struct rts_ifstate *from, struct rts_ifstate *to);

int rts_ifs_no_slave_ack(struct rts_ifstate *ifs);
void rts_advance_slave_state(struct pfe_peer *peer, struct rts_ifstate *ifs);
void rts_handle_slave_ack(void *cookie, int compressed, int regular);
void rts_handle_compressed_slave_ack(void *cookie, int regular);
void rts_init_slave_ack_ptr(void);
int rts_slave_has_seen(struct rts_ifstate *ifs);
void rts_clear_slave_has_seen(void);

void rts_ifstate_reset_commit_point_on_slave(struct pfe_peer *peer);
void rts_ifstate_propose_commit_point_on_slave(struct pfe_peer *peer);
void rts_ifstate_commit_point_on_slave(struct pfe_peer *peer);
void rts_set_pfe_peer_nextptr_to_commit_marker(struct pfe_peer *peer);

int rts_commit_proposalmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_commit_proposal_request(int op, const uint8_t *msg);
int rts_commit_proposalmput(int op, uint32_t seq, struct pfe_peer *peer, struct rts_ifstate *proposal,
                            struct mbuf **list);
int rts_commit_proposalmlen(void);
int rts_commit_proposaldelmput(uint32_t peer_type, uint32_t peer_index, int backup_ack, struct mbuf **list);
__END_DECLS
