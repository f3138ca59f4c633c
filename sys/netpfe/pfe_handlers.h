#pragma once
// The small control messages a forwarding engine or a services PIC
// exchanges with this kernel: their receive handlers (PFE, PIC, L2TP and
// asynchronous opaque classes), the senders of the PFE-class and PIC-class
// control messages and the update-vector entries for commit proposals and
// kernel-synchronisation records.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct pfe_peer;
struct rts_ifs_subs;
struct rts_ifstate;

// PFE-class subtypes (major type 10).
#define PFE_MSG_RESYNC 9
#define PFE_MSG_RESYNC_ACK 10
#define PFE_MSG_SET_KNOB 11
#define PFE_MSG_IFSTATE_RECORD 12
#define PFE_MSG_PEER_ACK 13
#define PFE_MSG_SWITCHOVER_STATE 14
#define PFE_MSG_LINK_EVENT 18
#define PFE_MSG_PEER_RECEIVE_INFO 29
#define PFE_MSG_RESYNC_IDL 31
#define PFE_MSG_PEER_ACK_IDL 32
#define PFE_MSG_NH_ACK 33

#define PIC_MSG_TYPE 21
#define PIC_MSG_NOOP 0
#define PIC_MSG_IPSEC 19
#define L2TP_PIC_MSG_TYPE 24
#define L2TP_PIC_MSG_REPORT 5
#define ASYNC_OPAQUE_MSG_TYPE 30

// Fixed payload lengths of the messages these handlers read.
#define PFE_MSG_PEER_ACK_LEN 12
#define PFE_MSG_RESYNC_LEN 8
#define PFE_MSG_NH_ACK_LEN 8
#define PFE_MSG_LINK_EVENT_LEN 4
#define L2TP_PIC_MSG_HDR_LEN 4
#define L2TP_REPORT_KIND9_LEN 1220

// Operations of the update-vector entries.
#define PEER_UPDATE_ADD 1
#define PEER_UPDATE_CHANGE 2
#define PEER_UPDATE_DELETE 3

// Marks of the ifstate-record message.
#define PFE_IFSTATE_SESSION_START 1
#define PFE_IFSTATE_SESSION_END 2

// The sub-record kind of kernel-synchronisation records a forwarding
// engine's peer walks.
#define KSYNC_SUBS_KIND 16

__BEGIN_DECLS
extern uint8_t pfe_new_ack_method;

int pic_ipsec_msg_handler(struct ipc_msg_hdr *msg);
// A big-endian word of a received payload, turned to host order where it
// lies.
uint32_t pfe_msg_word_to_host(struct ipc_msg_hdr *msg, int at);

[[nodiscard]] int pfe_msg_resync_ack(struct pfe_peer *peer, int flag);
[[nodiscard]] int pfe_msg_set_knob(struct pfe_peer *peer, uint32_t knob, uint32_t value);
int pfe_msg_ifstate_record(struct pfe_peer *peer, uint32_t mark, uint32_t arg);
[[nodiscard]] int pfe_msg_peer_ack(struct pfe_peer *peer, uint32_t cookie, uint32_t seq, uint32_t flags);
[[nodiscard]] int pic_msg_peer_ack(struct pfe_peer *peer, uint32_t cookie, uint32_t seq, uint32_t flags);
[[nodiscard]] int pfe_msg_peer_ack_idl(struct pfe_peer *peer, uint32_t cookie, uint32_t seq, uint32_t flags);
[[nodiscard]] int pfe_msg_switchover_state(struct pfe_peer *peer, uint32_t state, uint32_t arg);

// Update-vector entries: 1 when done with the record, 0 to be tried again.
int commit_proposal_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *object);
int commit_proposal_pic_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *object);
int ksync_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *object);
int ksync_substruct_update(void *peer, struct rts_ifs_subs *node, int op);

__END_DECLS
