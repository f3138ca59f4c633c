#pragma once
// L2TP configuration for the services cards that terminate it: a
// four-level hierarchy (global nodes per PIC id, tunnel groups, tunnels,
// sessions), each level a patricia tree, each node with an opaque blob
// copied in from and out to the daemon; every tunnel's flow route to its
// services unit; the replication records the cards' peers read, with the
// deletion records and delete blobs they keep; and the cards' asynchronous
// messages to the L2TP daemon.

#include <cstdint>

#include "libkern/patricia.h"
#include "net/route.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct rts_ifstate;
struct rts_svc_req;
struct ifl;

#define RTM_L2TP 56
#define RTM_L2TP_ASYNC 57
#define RTS_KIND_L2TP 27
#define RTS_L2TP_VERSION 100
#define RTS_L2TP_ASYNC_VERSION 98

// Interface-state types.
#define RTS_IFS_L2TP_TUNNEL 30
#define RTS_IFS_L2TP_SESSION 31
#define RTS_IFS_L2TP_TUN_GROUP 32
#define RTS_IFS_L2TP_GLOBAL 36

// Object kinds at byte 23 of a request.
#define L2TP_KIND_TUNNEL 1
#define L2TP_KIND_SESSION 2
#define L2TP_KIND_TUN_GROUP 3
#define L2TP_KIND_GLOBAL 4

// Message layout (type 56), host byte order but for the socket addresses.
#define L2TPM_FIXLEN 60
#define L2TPM_KIND 23
#define L2TPM_AF 28
#define L2TPM_PIC_ID 30
#define L2TPM_NAME_FLAG 32
#define L2TPM_GROUP 34
#define L2TPM_TUN_ID 36
#define L2TPM_SES_ID 38
#define L2TPM_BLOB_LEN 40
#define L2TPM_BLOB_ADDR 44
#define L2TPM_SA_LEN 16       // each socket address behind the fixed length
#define L2TPM_GLOBAL_LEN 60
#define L2TPM_TUN_GROUP_LEN 60
#define L2TPM_SESSION_LEN 76  // with the tunnel's local socket address
#define L2TPM_TUNNEL_LEN 92   // with both socket addresses

#define L2TP_BLOB_MAX 512000u
#define L2TP_BLOB16_MAX 0xffffu  // group, global and delete blobs keep 16-bit lengths
#define L2TP_AF_INET 2

// The asynchronous message of the cards (type 57).
#define L2TP_ASYNC_FIXLEN 28

// Flow routes.
#define L2TP_FLOW_PREFIX_LEN 11
#define L2TP_FLOW_PREFIX_BITS 88
#define L2TP_RT_KIND 8

// Route data of a flow route: the route layer's part, then the number of
// tunnels that use the route.
struct l2tp_rt_priv {
  struct rt_data rd;  // kind 8, sub-key 0
  uint16_t refcnt;
};

struct l2tp_global_node {
  struct patnode l2tp_global_node;
  uint16_t pic_id;  // the key
  struct patroot *tun_group_root;
  uint16_t tun_group_cnt;
  uint16_t cfg_len;
  void *cfg;  // M_L2TP, NULL when cfg_len is 0
  struct rts_ifstate *ifs;
};

struct tun_group_node {
  struct patnode l2tp_tun_group_node;
  uint16_t group_idx;  // the key
  uint16_t pic_id;
  struct patroot *tun_root;
  uint16_t tun_cnt;
  uint16_t cfg_len;
  void *cfg;
  struct rts_ifstate *ifs;
  struct l2tp_global_node *global;
};

struct l2tp_tun_node {
  struct patnode l2tp_tun_node;
  uint32_t local_addr;  // the key: address, tunnel id, two zero bytes
  uint16_t tun_id;
  uint16_t key_pad;
  uint16_t local_port;
  uint32_t remote_addr;
  uint16_t remote_port;
  rtentry_t *route;
  uint32_t cfg_len;
  void *cfg;
  struct patroot l2tp_tun_session_root;
  uint16_t ses_cnt;
  uint8_t af;
  struct rts_ifstate *ifs;
  struct tun_group_node *group;
};

struct l2tp_ses_node {
  struct patnode l2tp_ses_node;
  uint16_t ses_id;  // the key
  uint32_t cfg_len;
  void *cfg;
  struct rts_ifstate *ifs;
  struct l2tp_tun_node *tunnel;
};

// What a record keeps of its node after the delete, with the delete blob
// the daemon gave for the cards (M_L2TP, NULL when del_len is 0).
struct l2tp_del_tunnel {
  uint16_t group_idx;
  uint16_t tun_id;
  uint32_t local_addr;
  uint16_t pic_id;
  uint16_t del_len;
  void *del_cfg;
};
struct l2tp_del_session {
  uint16_t group_idx;
  uint16_t ses_id;
  uint16_t tun_id;
  uint32_t local_addr;
  uint16_t pic_id;
  uint16_t del_len;
  void *del_cfg;
};
struct l2tp_del_tun_group {
  uint16_t group_idx;
  uint16_t pic_id;
  uint16_t del_len;
  void *del_cfg;
};
struct l2tp_del_global {
  uint16_t pic_id;
  uint16_t del_len;
  void *del_cfg;
};

typedef int (*rts_l2tp_reporter_t)(void *arg, int op, const void *data, uint32_t len);

__BEGIN_DECLS
// ---- requests (type 56) ----
int rts_l2tpmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
// The kind handlers, on the request in progress: 0, an errno, or -1 with
// the reply stored.
int rts_l2tp_tunnelmproc(struct rts_svc_req *r);
int rts_l2tp_sessionmproc(struct rts_svc_req *r);
int rts_l2tp_tunnel_groupmproc(struct rts_svc_req *r);
int rts_l2tp_globalmproc(struct rts_svc_req *r);
// The requests; tunnel and session requests read the socket addresses
// (and a tunnel add the device name) within the request's len bytes.
[[nodiscard]] int l2tp_tunnel_request(const uint8_t *msg, uint32_t len, struct l2tp_tun_node **out);
[[nodiscard]] int l2tp_session_request(const uint8_t *msg, uint32_t len, struct l2tp_ses_node **out);
[[nodiscard]] int l2tp_tunnel_group_request(const uint8_t *msg, struct tun_group_node **out);
[[nodiscard]] int l2tp_global_request(const uint8_t *msg, struct l2tp_global_node **out);
uint32_t l2tp_tunnel_mlen(const struct l2tp_tun_node *node);
uint32_t l2tp_session_mlen(const struct l2tp_ses_node *node);
uint32_t l2tp_tunnel_group_mlen(const struct tun_group_node *node);
uint32_t l2tp_global_mlen(const struct l2tp_global_node *node);
uint32_t rts_l2tp_tunnelmput(int op, uint32_t seq, const struct l2tp_tun_node *node, uint8_t *buf);
uint32_t rts_l2tp_sessionmput(int op, uint32_t seq, const struct l2tp_ses_node *node, uint8_t *buf);
uint32_t rts_l2tp_tunnel_groupmput(int op, uint32_t seq, const struct tun_group_node *node, uint8_t *buf);
uint32_t rts_l2tp_globalmput(int op, uint32_t seq, const struct l2tp_global_node *node, uint8_t *buf);

// ---- the hierarchy ----
struct l2tp_global_node *l2tp_get_global_node_from_idx(uint16_t pic_id);
struct tun_group_node *l2tp_get_tunnel_group_node_from_idx(uint16_t pic_id, uint16_t group_idx);
struct l2tp_tun_node *l2tp_get_tunnel_node_from_key(struct patroot *root, uint16_t tun_id, const void *local_addr);
struct l2tp_tun_node *patnode_to_l2tp_tun_node(struct patnode *node);
[[nodiscard]] int l2tp_check_ifl_from_pic(const char *name, struct ifl **out);
// Drops the whole hierarchy, routes and records included, without a
// word to anyone (start-up and tests).
void l2tp_cfg_clear(void);

// Console dumps of the trees.
void dump_global_cfg_tree(int descend);
void dump_tunnel_group_cfg_tree(uint16_t pic_id, int descend, const char *prefix);
void dump_tunnel_cfg_tree(uint16_t pic_id, uint16_t group_idx, int descend, const char *prefix);
void dump_session_cfg_tree(uint16_t pic_id, uint16_t group_idx, uint16_t tun_id, uint32_t local_addr,
                           const char *prefix);

// ---- flow routes ----
[[nodiscard]] int l2tp_tun_add_routes(struct l2tp_tun_node *tun, struct ifl *services);
[[nodiscard]] int l2tp_tun_delete_routes(struct l2tp_tun_node *tun);
void l2tp_build_tun_rt_prefix(const struct l2tp_tun_node *tun, uint8_t *prefix, uint16_t *plen);

// ---- the cards' asynchronous messages (type 57) ----
int rts_l2tp_register(int flag, rts_l2tp_reporter_t fn, void *arg);
int rts_l2tp_report(int op, const void *data, uint32_t len);
int rts_l2tp_reporter(void *list, int op, const void *data, uint32_t len);
uint32_t rts_l2tp_async_mlen(int op, uint32_t len);
uint32_t rts_l2tp_async_mput(int op, uint32_t seq, const void *data, uint32_t len, uint8_t *buf);
void rts_l2tp_msg_init(void *);

// ---- replication (types 30, 31, 32, 36) ----
void rts_l2tp_ifstate_init(void *);
int rts_l2tp_tunnel_ifstate_attach(struct l2tp_tun_node *node);
int rts_l2tp_session_ifstate_attach(struct l2tp_ses_node *node);
int rts_l2tp_tun_group_ifstate_attach(struct tun_group_node *node);
int rts_l2tp_global_ifstate_attach(struct l2tp_global_node *node);
void rts_l2tp_tunnel_ifstate_change(struct l2tp_tun_node *node);
void rts_l2tp_session_ifstate_change(struct l2tp_ses_node *node);
void rts_l2tp_tun_group_ifstate_change(struct tun_group_node *node);
void rts_l2tp_global_ifstate_change(struct l2tp_global_node *node);
struct rts_ifstate *rts_l2tp_tunnel_ifstate_detach(struct l2tp_tun_node *node, uint32_t del_len, uint32_t del_addr);
struct rts_ifstate *rts_l2tp_session_ifstate_detach(struct l2tp_ses_node *node, uint32_t del_len, uint32_t del_addr);
struct rts_ifstate *rts_l2tp_tun_group_ifstate_detach(struct tun_group_node *node, uint32_t del_len, uint32_t del_addr);
struct rts_ifstate *rts_l2tp_global_ifstate_detach(struct l2tp_global_node *node, uint32_t del_len, uint32_t del_addr);
struct rts_ifstate *rts_l2tp_tunnel_cfg_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot);
struct rts_ifstate *rts_l2tp_session_cfg_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot);
struct rts_ifstate *rts_l2tp_tun_group_cfg_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot);
void rts_l2tp_tunnel_ifstate_free(struct rts_ifstate *ifs);
void rts_l2tp_session_ifstate_free(struct rts_ifstate *ifs);
void rts_l2tp_tun_group_ifstate_free(struct rts_ifstate *ifs);
void rts_l2tp_global_ifstate_free(struct rts_ifstate *ifs);
// The deletion record of a node's record (one of the l2tp_del_* by the
// record's type), NULL before the delete: what the cards' peers read.
const void *rts_l2tp_del_record(const struct rts_ifstate *ifs);
extern const struct rts_ifstate_methods rts_l2tp_tunnel_cfg_methods;
extern const struct rts_ifstate_methods rts_l2tp_session_cfg_methods;
extern const struct rts_ifstate_methods rts_l2tp_tun_group_methods;
extern const struct rts_ifstate_methods rts_l2tp_global_methods;
__END_DECLS
