#pragma once
// Class of service towards the forwarding engines (IPC major type 15): the
// update slots of the class-of-service objects and of the route CoS
// records, the send routines of the CoS messages, the capability query,
// and the reply handler with the statistics requests it serves.

#include <cstdint>

#include "netpfe/pfestat.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsock_cos.h"
#include "sys/cdefs.h"

struct pfe_peer;
struct rts_ifstate;
struct socket;
struct ipc_msg_hdr;
struct pfestat_req;
struct cos_tbl;
struct cos_fabric_table;
struct cos_global;
struct rt_cos_data;

#define COS_IPC_TYPE 15
#define COS_IPC_GET_CAPABILITIES 1
#define COS_IPC_CLEAR_CONFIG 2
#define COS_IPC_CLASS_TABLE_UPDATE 3
#define COS_IPC_CLASS_TO_IFL 4
#define COS_IPC_SCHED_POLICY_DEF 5
#define COS_IPC_RED_DROP_DEF 6
#define COS_IPC_REWRITE_TABLE 7
#define COS_IPC_REWRITE_TABLE_ASSIGN 8
#define COS_IPC_FIXED_CLASSIFICATION 9
#define COS_IPC_FQSTATS 11
#define COS_IPC_POLICER 12
#define COS_IPC_SHAPER 13
#define COS_IPC_GLOBAL_CONFIG 22
#define COS_IPC_FRAGMAP_TABLE_UPDATE 25
#define COS_IPC_FRAGMAP_TO_IFL 26
#define COS_IPC_POLICY_STATS 27
#define COS_IPC_RED_STATS 29

// Forwarding-engine CoS actions.
#define PFE_COS_ADD 0
#define PFE_COS_DELETE 1
#define PFE_COS_CHANGE 2

#define COS_BINDING_LEN 20
#define COS_FQSTATS_REPLY_LEN 401
#define COS_POLICY_HDR_LEN 120
#define COS_POLICY_QUEUE_LEN 56
#define COS_RED_HDR_LEN 16
#define COS_RED_ENTRY_LEN 8

// The capability query in flight (one per system).
struct cos_msg_info_status {
  struct socket *requester;
  uint32_t sequence;
  uint32_t peer_mask[2];  // bit n of word n / 32: listener index n still owes its answer
  uint32_t minimum;
};

// The fabric-queue question, the tracker's head first.
struct cos_fq_req {
  struct pfestat_req head;
  uint32_t seq;             // the asker's sequence
  uint8_t sel[3];           // destination FPC, source FPC, PFE
  struct rts_pfe_query q;   // the asker's statistics control
  struct rtcb *rp;          // the asking socket, while it is open
};

// A policy or RED drop question and the reply it keeps.
struct cos_kept_req {
  struct pfestat_req head;
  uint8_t *kept;            // the converted reply kept, M_DEVBUF
  struct rts_pfe_query q;
  struct rtcb *rp;
  int op;                   // RED: the routing-socket operation asked
  struct cos_policy_table policy;  // the kept reply in the store's shape
  struct cos_tbl profile;
  uint8_t *points;          // RED: the entries' reported bytes
};

__BEGIN_DECLS
extern struct cos_msg_info_status cos_msg_info_status;

const char *cos_ipc_get_subtype_string(int subtype);
int rtm_op_to_pfe_cos_action(int op);

// Update slots (peer, operation, record, the object's record handle).
int cos_fabric_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_policy_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_red_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_rewrt_table_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_rewrt_iflmap_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_class_table_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_class_iflmap_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_policer_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_shaper_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_global_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_fragmap_table_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int cos_fragmap_iflmap_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int rtcos_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int rtcos_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);

// Send routines: 0 or an errno value. The policer and shaper bindings are
// the only ones that send; the table and map routines keep their
// parameters for the engines that will take them.
int cos_msg_policer_to_ifl(uint32_t ifl_index, uint32_t ifd_index, uint8_t slot, int action, uint32_t bandwidth,
                           uint32_t burst, struct pfe_peer *peer);
int cos_msg_shaper_to_ifl(uint32_t ifl_index, uint32_t ifd_index, uint8_t slot, int action, uint32_t bandwidth,
                          uint32_t burst, struct pfe_peer *peer);
int cos_msg_fabric_table_update(const struct cos_fabric_table *table, int action, struct pfe_peer *peer);
int cos_msg_fragmap_table_update(const struct cos_tbl *table, int action, struct pfe_peer *peer);
int cos_msg_class_table_update(const struct cos_tbl *table, int action, struct pfe_peer *peer);
int cos_msg_sched_policy_def(const void *policy, int action, struct pfe_peer *peer);
int cos_msg_red_drop_def(const struct cos_tbl *table, int action, struct pfe_peer *peer);
int cos_msg_rewrite_table(const struct cos_tbl *table, int action, struct pfe_peer *peer);
int cos_msg_global_update(const struct cos_global *global, int action, struct pfe_peer *peer);
int cos_msg_fragmap_to_ifl(uint32_t ifl_index, uint32_t ifd_index, uint8_t slot, uint16_t id, int action,
                           struct pfe_peer *peer);
int cos_msg_class_to_ifl(uint32_t ifl_index, uint32_t ifd_index, uint8_t slot, uint16_t id, uint16_t type,
                         int action, struct pfe_peer *peer);
int cos_msg_fixed_class(uint32_t ifl_index, uint32_t ifd_index, uint8_t slot, uint16_t code, int action,
                        struct pfe_peer *peer);
int cos_msg_rewrite_table_assign(uint32_t ifl_index, uint32_t ifd_index, uint8_t slot, uint16_t id, uint16_t type,
                                 uint16_t proto, int action, struct pfe_peer *peer);
int cos_msg_clear_config(struct pfe_peer *peer);
int rt_pfe_cos_add(const struct rt_cos_data *entry);
int rt_pfe_cos_delete(uint16_t id);

// The capability query's asker, forgotten when its socket closes first.
void cos_msg_info_hold_asker(struct socket *so);

// The reply handler of major type 15.
int rt_pfe_cos_msg_handler(struct ipc_msg_hdr *msg, int index);
// Releases a kept policy or RED reply.
void cos_policy_free_msg_buf(void *buf);
void cos_red_drop_free_msg_buf(void *buf);
// Keeps a copy of a converted reply with its request (the policy reply
// with queue records, the RED reply of the lowest profile).
void cos_msg_policy_save_to_stream(struct pfestat_req *req, const uint8_t *reply);
void cos_msg_red_drop_save_to_stream(struct pfestat_req *req, const uint8_t *reply);
// The kept reply (header and records, host order), NULL when none.
const uint8_t *cos_policy_kept_reply(struct pfestat_req *req);
const uint8_t *cos_red_drop_kept_reply(struct pfestat_req *req);
__END_DECLS
