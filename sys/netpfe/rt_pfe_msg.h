#pragma once
// The route and next-hop messages the kernel sends a forwarding engine:
// route tables, prefixes, prefix statistics requests, route classes and
// route class-of-service entries of the route class; each routine builds
// one sub-message for one peer and queues it (0, or an errno).

#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;
struct pfestat_req;
struct rnh;
struct rt_cos_data;
struct rt_data;
struct rtb;
struct rtentry;
struct rts_ifstate;

#define RT_IPC_TYPE 9
#define RT_IPC_PREFIX_ADD 1
#define RT_IPC_PREFIX_DELETE 2
#define RT_IPC_PREFIX_CHANGE 3
#define RT_IPC_PREFIX_STATS 4
#define RT_IPC_PREFIX_STATS_REPLY 5
#define RT_IPC_DISCARD_SAMPLE 6
#define RT_IPC_COS_ADD 7
#define RT_IPC_COS_DELETE 8
#define RT_IPC_TABLE_ADD 9
#define RT_IPC_TABLE_CHANGE 10
#define RT_IPC_TABLE_DELETE 11
#define RT_IPC_CLASS_ADD 12
#define RT_IPC_CLASS_DELETE 13

#define RT_MSG_TABLE_ADD_LEN 184
#define RT_MSG_TABLE_CHANGE_LEN 168
#define RT_MSG_PREFIX_FIXLEN 32
#define RT_MSG_PREFIX_DELETE_FIXLEN 16
#define RT_MSG_CLASS_NAMELEN 64
#define RT_MSG_ATTR_FOLLOWS 0x01  // flags byte of prefix messages

__BEGIN_DECLS
const char *rt_ipc_get_subtype_string(int subtype);

int rt_msg_table_add(struct pfe_peer *peer, uint8_t proto, struct rtb *rtb);
int rt_msg_table_change(struct pfe_peer *peer, uint8_t proto, struct rtb *rtb);
int rt_msg_table_delete(struct pfe_peer *peer, uint8_t proto, uint16_t table_id);

int rt_msg_prefix_add(struct pfe_peer *peer, struct rtentry *rt, struct rnh *nh, uint16_t table_id);
int rt_msg_prefix_change(struct pfe_peer *peer, struct rtentry *rt, struct rnh *nh, uint16_t table_id);
int rt_msg_prefix_delete(struct pfe_peer *peer, struct rtentry *rt, uint16_t table_id);
// The delete of a route that is gone, from its replication record.
int rt_msg_prefix_delete_with_ifstate(struct pfe_peer *peer, struct rts_ifstate *ifs);
int rt_msg_prefix_stats(uint8_t proto, uint16_t plen, const uint8_t *prefix, uint16_t req_id, uint16_t table_id,
                        struct rtb *rtb, struct pfestat_req *req);

int rt_msg_cos_add(struct pfe_peer *peer, const struct rt_cos_data *entry);
int rt_msg_cos_delete(struct pfe_peer *peer, uint16_t id);
int rt_msg_class_add(struct pfe_peer *peer, uint8_t kind, const char *name, uint16_t index);
int rt_msg_class_delete(struct pfe_peer *peer, uint8_t kind, uint16_t index);
int rt_msg_set_transit_knob(struct pfe_peer *peer);

// The variable part of a prefix message: the prefix bytes, then the
// route's attribute when it carries one.
uint32_t rt_pfe_variable_data_len(uint16_t plen, const struct rt_data *rd);
void rt_pfe_copy_variable_data(const uint8_t *prefix, uint16_t plen, uint8_t *dst, const struct rt_data *rd,
                               uint8_t *flags);

// What the messages read of layers that keep it: the private next hop of
// a crypto next hop and its name, and a VPLS table's values and attributes.
struct rnh *rnh_crypto_private_nh(struct rnh *rnh);
const char *rnh_crypto_name(struct rnh *rnh);
// Whether the next hop's replication record asks for its change to leave
// at once.
int rt_pfe_nh_flush_requested(struct rts_ifstate *ifs);
void vpls_rtb_msg_attr_add(struct rtb *rtb, uint32_t *attr32, uint16_t *attr16, uint16_t *tag1, uint16_t *tag2);
void vpls_rtb_msg_values(struct rtb *rtb, uint16_t values[4]);
__END_DECLS
