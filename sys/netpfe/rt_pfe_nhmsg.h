#pragma once
// The next-hop database messages (major 6) the kernel sends a forwarding
// engine, one routine per next-hop kind and operation (0, or an errno).

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifl;
struct iflist;
struct pfe_peer;
struct rnh;
struct rtentry;

#define NH_IPC_TYPE 6
#define NH_IPC_ADD 1
#define NH_IPC_CHANGE 2
#define NH_IPC_RESOLVE_ADD 3
#define NH_IPC_MCAST_ADD 5
#define NH_IPC_MCAST_CHANGE 6
#define NH_IPC_UNILIST_ADD 7
#define NH_IPC_DELETE 11
#define NH_IPC_RESOLVE_TO_HOLD 15
#define NH_IPC_RESOLVE_TO_FWD 17
#define NH_IPC_IFL_LIST_ADD 18
#define NH_IPC_IFL_LIST_DELETE 19
#define NH_IPC_TABLE_ADD 23
#define NH_IPC_TABLE_CHANGE 24
#define NH_IPC_AGG_ADD 25
#define NH_IPC_AGG_DELETE 26
#define NH_IPC_AGG_CHANGE 27
#define NH_IPC_INDIRECT_ADD 28
#define NH_IPC_INDIRECT_CHANGE 29
#define NH_IPC_IDXD_ADD 21
#define NH_IPC_CRYPTO_ADD 31
#define NH_IPC_SAMPLE_ADD 33
#define NH_IPC_FLOOD_ADD 34
#define NH_IPC_FLOOD_CHANGE 35
#define NH_IPC_L2ADDR_REQ 36
#define NH_IPC_SERVICE_ADD 37
#define NH_IPC_COMPOSITE 40

// The unicast message: its fixed part, where the cookie, the device's data
// and the rewrite follow it, and the most entries and label words it
// carries. An entry is four host-order words: two numbers, two 16-bit
// numbers in the third, and 4 bytes that travel as they are.
#define NH_UCAST_LEN 416
#define NH_UCAST_TAIL 413
#define NH_UCAST_MAX_ENTRIES 16
#define NH_UCAST_ENTRY_WORDS 4
#define NH_UCAST_MAX_LABELS 3

// A layer-2 address query of the VPLS layer.
struct rt_l2addr_query {
  uint32_t q_word;
  uint16_t q_len;  // data bytes
  uint8_t q_byte;
  const uint8_t *q_data;
};

__BEGIN_DECLS
const char *nh_ipc_get_subtype_string(int subtype);

int rt_msg_delete_nh(struct pfe_peer *peer, uint32_t index);
int rt_msg_add_table_nh(struct pfe_peer *peer, struct rnh *nh);
int rt_msg_change_table_nh(struct pfe_peer *peer, struct rnh *nh);
int rt_msg_add_indirect_nh(struct pfe_peer *peer, uint32_t index, uint32_t target, uint8_t state_flags,
                           uint32_t value, int target_is_mcast, uint8_t proto);
int rt_msg_change_indirect_nh(struct pfe_peer *peer, uint32_t index, uint32_t target, uint8_t state_flags,
                              uint32_t value, int target_is_mcast, uint8_t proto);
int rt_msg_add_unilist_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, struct rnh *nh);
int rt_msg_add_unilist_nh2(struct pfe_peer *peer, uint32_t index, uint16_t n, const uint32_t *members,
                           const uint16_t *balances, const uint16_t *weights);
int rt_msg_add_aggregate_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, uint32_t ifl_index, uint8_t proto,
                            const uint32_t *children, const uint16_t *balances, const uint16_t *weights);
int rt_msg_change_aggregate_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, uint32_t ifl_index,
                               uint8_t proto, const uint32_t *children, const uint16_t *balances,
                               const uint16_t *weights);
int rt_msg_delete_agg_nh(struct pfe_peer *peer, uint32_t index, uint16_t n, const uint32_t *children);
int rt_msg_add_ifl_list(struct pfe_peer *peer, const struct iflist *list, struct rnh *nh, uint16_t list_type);
int rt_msg_delete_ifl_list(struct pfe_peer *peer, uint8_t flag, uint16_t list_id, uint16_t list_type);
// Whether a unit list of that many indexes fits one message.
bool rt_pfe_can_send_num_ifls(uint32_t count);
int rt_msg_resolve_to_forward(struct pfe_peer *peer, struct rtentry *rt, uint32_t nh_index);
// Composite next hops only (EINVAL otherwise); the body is the composite
// layer's.
int rt_msg_send_comp_nh(struct pfe_peer *peer, int op, struct rnh *nh);
int rt_msg_resolve_to_hold(struct pfe_peer *peer, struct rtentry *rt, struct rnh *hold, uint32_t nh_index);
// The unicast message (subtype 1 add, 2 change) behind the unicast,
// layer-2 and group senders of rt_pfe_nh.h: EINVAL for more than the
// most entries or label words, or a tail longer than its count byte says.
int rt_msg_nh_internal(struct pfe_peer *peer, int subtype, uint8_t proto, int rlen, const void *rewrite,
                       struct rnh *nh, uint8_t type, struct ifl *ifl, const uint32_t *labels, int nlabels,
                       uint32_t xflags, uint32_t group, int n, const uint32_t *entries, uint8_t last);
// Packs the queries in order into one message while they fit; the number
// packed in *sent. EINVAL without a peer.
int rt_msg_send_l2addr_nhmsg(struct pfe_peer *peer, const struct rt_l2addr_query *queries, unsigned count,
                             unsigned *sent);
__END_DECLS
