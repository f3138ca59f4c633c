#pragma once
// Forwarding-engine, service-card and routing-engine peers as the routing
// socket sees them: the fields the commit points keep in a peer, the
// lookups of the connected peers and the backup engine, the prods and
// deliveries, commit-proposal sequence numbers, the backup engine's
// pseudo peers.

#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rts_ifcl;
struct rts_ifstate;
struct socket;

#define PFE_PEER_TYPE_SLAVE 7  // the backup routing engine
#define PFE_PEER_CLASS_PFE 0
#define PFE_PEER_CLASS_RE 1
#define PFE_PEER_CLASS_PIC 2
#define PFE_PEER_CLASS_NONE 3
#define PFE_PEER_RCV_TABLE_LEN 1856
#define PFE_PEER_AF_NONE 38  // the family carried for a peer without a connection
#define PFE_MAX_PEERS 32

struct pfe_peer {
  uint32_t peer_type;
  uint32_t peer_index;
  uint32_t peer_class;
  uint32_t peer_tnp_addr;
  uint32_t peer_ident3;    // third identifier
  uint32_t peer_attr;      // further attribute
  uint32_t peer_af;        // family of the connection, PFE_PEER_AF_NONE without one
  struct rts_ifcl *peer_ifs_client;
  struct rts_ifstate *peer_cm;            // commit marker
  struct rts_ifstate *peer_cp;            // commit proposal
  struct rts_ifstate *peer_slave_ack_cm;  // backup-acknowledgement marker
  struct rts_ifstate *peer_slave_ack_cp;  // backup-acknowledgement proposal
  struct rts_ifstate *peer_slave_next_ack;  // backup engine: next record to acknowledge
  struct callout_handle peer_ack_timer;
  uint8_t peer_ack_timer_armed;
  uint32_t peer_cp_mismatch;
  uint8_t peer_issu;
  uint8_t peer_pseudo;   // a backup engine's mirror of a master's peer
  uint8_t peer_open;     // connected and in the open state
  uint16_t peer_epoch;
  uint16_t peer_cp_counter;
  uint8_t peer_rcv_table[PFE_PEER_RCV_TABLE_LEN];
  // What the peer was asked to do.
  uint32_t peer_prods;
  uint32_t peer_delivered;
  struct rts_ifstate *peer_last_delivered;
};

__BEGIN_DECLS
extern struct pfe_peer *pfe_listeners[PFE_MAX_PEERS];
extern int max_peer_listeners;
extern int pfe_reconnect_hz;

struct rts_ifcl *peer_ifs_client(struct pfe_peer *peer);
int slave_peer_exists(void);
// Closes the forwarding-engine peers (1: all, 0: those of this engine's
// mastership) after a mastership change.
void cleanup_peers(int flag);
// What tests read and set of the stand-in: cleanup_peers' calls by flag and
// slave_peer_exists' answer.
extern int pfe_interim_cleanup_calls[2];
extern int pfe_interim_slave_peer;
void pfe_interim_peers_reset(void);
// Whether the running thread is the proxy of a routing-engine peer.
int peer_re_process(void);
int slave_peer_compressed_ack(void);
int peer_is_slave(struct pfe_peer *peer);
int slave_update_vector_exists_for_ifstate(uint8_t type);
uint32_t pfe_get_peer_class_from_ifstate_client(struct rts_ifcl *client);
uint32_t pfe_get_peer_type_from_ifstate_client(struct rts_ifcl *client);
int pfe_get_is_issu_peer_from_ifstate_client(struct rts_ifcl *client);
struct pfe_peer *pfe_peer_of_client(struct rts_ifcl *client);

void rts_commit_proposal_attach(struct pfe_peer *peer, uint32_t seq);
void peer_prod(struct pfe_peer *peer, int flag);
void peer_prod_all(void);
int peer_deliver_msg(struct pfe_peer *peer, struct rts_ifstate *ifs);
struct pfe_peer *pfe_peer_lookup(uint32_t type, uint32_t index);
int if_pfe_state_open(struct pfe_peer *peer);
void pfe_update_ifs_token_buckets(struct pfe_peer *peer);
void peer_cp_enqueue(int flag);
void slave_check_set_gres_ready(void);
uint32_t pfe_peer_get_next_cp_seqno(struct pfe_peer *peer, int new_epoch, uint32_t old);
void pfe_peer_update_cm_seqno(struct rts_ifstate *marker, struct rts_ifstate *proposal);
void pfe_peer_msg_type_rcv_copy(const uint8_t *table, uint8_t *dst);

int rts_pseudo_pfe_peer_attach(uint32_t type, uint32_t index, uint32_t tnp_addr, uint32_t ident3,
                               uint32_t peer_class, const uint8_t *rcv_table, uint32_t attr, uint32_t seq,
                               uint8_t flags, uint32_t af);
int rts_pseudo_pfe_peer_change(uint32_t type, uint32_t index, uint8_t flags, uint32_t seq);
int rts_pseudo_pfe_peer_detach(uint32_t type, uint32_t index);
int rts_pseudo_pfe_peer_detach_all(void);

void if_pfe_reset(void);
void if_pic_reset(void);
// Starts a forwarding-engine query for a type-79 request: an errno, 0, or
// -1 with an answer in *reply.
struct mbuf;
int async_opaque_query_proc(int type, int subtype, void *ifd, struct mbuf *req, struct mbuf **reply,
                            const void *hdr);

// ---- the stand-in's own controls ----
// Adds a connected peer bound to an open client (type 7: the backup engine).
struct pfe_peer *pfe_test_peer_add(uint32_t type, uint32_t index, uint32_t peer_class, struct rts_ifcl *client);
void pfe_test_peer_remove(struct pfe_peer *peer);
void pfe_test_peers_reset(void);
// The backup engine acknowledges through marker/proposal pairs.
extern int pfe_test_compressed_ack;
// Types the backup engine's update vector has no operation for (markers).
extern uint64_t pfe_test_no_slave_vector;
// What peer_deliver_msg answers.
extern int pfe_test_deliver_ok;
// Calls made so far.
extern uint32_t pfe_test_prod_all_calls, pfe_test_cp_enqueue_calls, pfe_test_gres_checks;
extern uint32_t pfe_test_pfe_resets, pfe_test_pic_resets;
extern int pfe_test_cp_enqueue_last;
// The scripted answer of a forwarding-engine query (NULL: EOPNOTSUPP).
extern int (*pfe_test_opaque_query)(int subtype, struct mbuf *req, struct mbuf **reply);
// The scripted answer of a statistics request for a generic configuration
// node (fills its statistics record; NULL: the engines report nothing).
struct gencfg;
extern int (*pfe_test_gencfg_stats)(int selector, struct gencfg *node);
__END_DECLS
