#pragma once
// Route tables, routes and the prefix tree that holds a table's routes.

#include "libkern/patricia.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define RT_MAXAF 61
#define RTB_NAMELEN 128
#define LOGICAL_ROUTER_ID_UNSPEC 255

// rtb_flags.
#define RTBF_RESTRICT 0x01
#define RTBF_DELETED 0x02
#define RTBF_DONT_FREE 0x04
#define RTBF_PRIVATE1 0x20

// rt_flags.
#define RTF_IFBOUND 0x0004
#define RTF_COUNTERS 0x0008
#define RTF_RESOLVE_MEMBERS 0x0010
#define RTF_IFNH 0x0040
#define RTF_DELETE_MARK 0x4000
#define RTF_DECOUPLED 0x8000
#define RTF_NOT_CARRIED (0x0080 | 0x0100 | 0x4000)

// rt_xflags.
#define RTXF_NH_FIXED_UP 0x0001
#define RTXF_CHANGE_AS_READD 0x0020

// Route types.
#define RTT_NO_TYPE 0
#define RTT_USER 1
#define RTT_PERMANENT 5
#define RTT_CLONE 13
#define RTT_IFCLONE 14

#define RT_COUNTERS_LEN 28

struct rtb;
struct ifl;
typedef struct rtentry rtentry_t;
typedef int (*rt_clone_change_fn)(struct rtb *rtb, int op, rtentry_t *rt, rnh_t *nh);

// Route data: owned by a family or a request; the route points at it and
// it points back. Kind and sub-key order the routes of one prefix.
struct rt_data {
  rtentry_t *rtd_rt;
  rt_clone_change_fn rtd_clone_change;
  uint16_t rtd_kind;
  uint16_t rtd_subkey;
};
#define RTD_KIND_OPAQUE 9

struct rtentry {
  void *rt_node;  // the tree node that holds the route or leads to it
  rtentry_t *rt_chain;
  struct rt_data *rt_data;
  rnh_t *rt_nh;
  struct rt_cos_data *rt_cos;
  rnh_t *rt_nh2;
  rnh_t *rt_nh3;
  struct rts_ifstate *rt_ifstate;
  uint32_t rt_ifindex;
  uint16_t rt_clones;
  uint16_t rt_plen;
  uint16_t rt_reqval[2];
  uint16_t rt_table_id;
  uint16_t rt_flags;
  uint16_t rt_xflags;
  uint8_t rt_lrid;
  uint8_t rt_type;
  uint8_t rt_statfam;
  uint8_t rt_pad[3];
  uint32_t rt_owner;
  uint32_t rt_prefix[];  // ceil(plen / 32) words, at least one
};

// Tree counters kept in the table, in order.
enum {
  RTB_CNT_NODES,
  RTB_CNT_ROUTES,
  RTB_CNT_CLONES,
  RTB_CNT_IFCLONES,
  RTB_CNT_BRANCH,
  RTB_CNT_HOLDING,
  RTB_NCOUNTERS
};

struct rn_table_ops;
struct rtb;
struct mbuf;

// Per-family route procedures of a table.
struct route_procs {
  // Multicast reception on a family's unit (op 1 on, 3 off): 0, an errno,
  // or a negative value that counts as success.
  int (*rp_ifmulticast)(struct rtb *rtb, struct iff *iff, int op);
  // The table's multicast-group entries (ops 1-5): 0 or an errno; the
  // entry acted on or found in *out.
  int (*rp_mgroup)(struct rtb *rtb, int op, uint16_t plen, const uint8_t *group, struct rtentry **out);
  // The destination host prefix of a packet, at most plen bits.
  int (*rp_getprefix)(struct rtb *rtb, struct mbuf *m, uint16_t plen, uint8_t *prefix);
  // The table's next hop of a type: 0, or an errno (EOPNOTSUPP: none).
  int (*rp_getnh)(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **nh);
  int (*rp_tlv_info)(int op, struct rtb *rtb, void *records, int count);
  int (*rp_rt_request)(struct rtb *rtb, void *req);
  void (*rp_rt_delete)(struct rtb *rtb, struct rtentry *rt);
  uint16_t rp_addr_off;
  uint16_t rp_maxplen;
};

// A tree node. A side holds a node, a route chain (a leaf) or nothing, in
// which case it points at the node's own chain; branch-only nodes are
// allocated without the chain field.
#define RNF_CHAIN 0x01   // holds a chain of routes of length rn_bit
#define RNF_LLEAF 0x02   // the 0 side is a chain
#define RNF_LEMPTY 0x04  // the 0 side is empty
#define RNF_RLEAF 0x08   // the 1 side is a chain
#define RNF_REMPTY 0x10  // the 1 side is empty
#define RNF_FULL 0x100   // allocated with the chain field
struct rnode {
  struct rnode *rn_parent;
  void *rn_left;  // the 0 side
  void *rn_right;
  uint16_t rn_bit;
  uint16_t rn_flags;
  rtentry_t *rn_chain;
};

// First-byte cache entry: where the lookup of keys beginning with the byte
// starts, and the best usable route of at most 8 bits covering it.
struct rcache_entry {
  struct rnode *rc_start;
  rtentry_t *rc_cover;
};

struct rtb {
  struct patnode rtb_node;  // family name tree; the name lies 5 bytes past it
  uint16_t rtb_id;
  uint8_t rtb_af;
  int8_t rtb_keyoff;
  uint8_t rtb_lrid;
  char rtb_name[RTB_NAMELEN];
  const char *rtb_lrname;
  uint16_t rtb_flags;
  uint16_t rtb_options;
  uint32_t rtb_refcnt;
  uint16_t rtb_repl[4];
  uint16_t rtb_repl_list[4];
  uint16_t rtb_tlv10;
  struct rnode *rtb_root;
  struct rcache_entry *rtb_cache;
  rnh_t *rtb_table_nh;
  rnh_t *rtb_perm_nh[8];
  void *rtb_afdata;
  uint32_t rtb_afdata_len;
  void *rtb_affields[8];
  struct iff *rtb_primary_iff;  // the primary family of the table's family
  uint8_t rtb_primary_score;
  // The table's primary source address, kept by the family's address
  // layer: the record that holds it, a copy in the socket-address record
  // the family's table set-up makes (IPv4: 16 bytes), and whether it lies
  // on the loopback device.
  struct ifa *rtb_primary_ifa;
  struct sockaddr *rtb_addr;
  uint8_t rtb_primary_loopback;
  struct iff *rtb_loopback_iff;  // the table's family on the loopback device, NULL when none
  uint32_t rtb_counters[RTB_NCOUNTERS];
  const struct route_procs *rtb_procs;
  const struct rn_table_ops *rtb_ops;
  struct rts_ifstate *rtb_ifstate;
  uint32_t rtb_seqno;
};

typedef int (*rn_walk_fn)(void *arg, rtentry_t *rt);

// rn_match modes.
#define RNM_HEAD 0
#define RNM_USABLE 1
#define RNM_CLONABLE 2
#define RNM_IFROUTE 3
#define RNM_HEAD4 4
#define RNM_IFROUTE_NH 5
#define RNM_DAEMON 7

// rn_walk modes.
#define RNW_HEADS 0
#define RNW_USABLE 1
#define RNW_CLONABLE 2
#define RNW_IFROUTES 3
#define RNW_ALL 4
#define RNW_IFROUTES_NH 5
#define RNW_CLONES 6

struct rn_table_ops {
  rtentry_t *(*rn_find)(struct rtb *, uint16_t, const void *, int, uint32_t, uint16_t, uint16_t);
  rtentry_t *(*rn_findnext)(struct rtb *, uint16_t, const void *, int, uint32_t, uint16_t,
                            uint16_t);
  rtentry_t *(*rn_getnext)(struct rtb *, rtentry_t *, int);
  int (*rn_walk)(struct rtb *, rtentry_t *, int, uint32_t, const void *, rn_walk_fn, void *);
  rtentry_t *(*rn_match)(struct rtb *, int, uint16_t, const void *, uint32_t);
  int (*rn_add)(struct rtb *, rtentry_t *);
  void (*rn_delete)(struct rtb *, rtentry_t *);
  void (*rn_change)(struct rtb *, rtentry_t *, rtentry_t *);
  void (*rn_retype)(struct rtb *, rtentry_t *, uint8_t);
  void (*rn_free)(struct rtb *, rn_walk_fn, void *);
  rtentry_t *(*rn_lookup)(struct rtb *, const void *);
};

#define RN_INIT_CACHE 0x01

__BEGIN_DECLS
extern const uint8_t prf_highbit[256];
extern const uint8_t prf_maskbit[256];
extern const uint32_t prf_tbit[32];
extern const uint32_t prf_tmask[33];

[[nodiscard]] int rn_init(struct rtb *rtb, int flags, rtentry_t *defrt);
rtentry_t *rn_lookup(struct rtb *rtb, const void *key);
rtentry_t *rn_match(struct rtb *rtb, int mode, uint16_t len, const void *key, uint32_t ifindex);
rtentry_t *rn_find(struct rtb *rtb, uint16_t len, const void *prefix, int type, uint32_t ifindex,
                   uint16_t key1, uint16_t key2);
rtentry_t *rn_findnext(struct rtb *rtb, uint16_t len, const void *prefix, int type,
                       uint32_t ifindex, uint16_t key1, uint16_t key2);
rtentry_t *rn_getnext(struct rtb *rtb, rtentry_t *rt, int prefix_only);
int rn_walk(struct rtb *rtb, rtentry_t *start, int mode, uint32_t ifindex, const void *nhkey,
            rn_walk_fn fn, void *arg);
[[nodiscard]] int rn_add(struct rtb *rtb, rtentry_t *rt);
void rn_delete(struct rtb *rtb, rtentry_t *rt);
void rn_change(struct rtb *rtb, rtentry_t *old_rt, rtentry_t *new_rt);
void rn_retype(struct rtb *rtb, rtentry_t *rt, uint8_t type);
void rn_free(struct rtb *rtb, rn_walk_fn fn, void *arg);
bool rt_is_clonable(const struct rtb *rtb, const rtentry_t *rt);
rtentry_t *rt_first(rtentry_t *rt);
int rtb_get_def_rt_nh_type(const struct rtb *rtb);

// Called by the tree when a clone is tied and must take its parent's next
// hop (routes layer).
int rt_clone_change(struct rtb *rtb, rtentry_t *clone, rnh_t *nh);
__END_DECLS

// ------------------------------------------------------------ routes

// Lookup record: packet length (network order) at byte 2, receiving
// interface index (network order) at byte 8, addresses from byte 12.
#define RT_LOOKUP_LEN_OFF 2
#define RT_LOOKUP_IFINDEX_OFF 8
#define RT_LOOKUP_KEY_OFF 12

// Opaque route data from a request: a 4-byte header {u16, u16 length},
// then the bytes.
struct rt_opaque_hdr {
  uint16_t roh_type;
  uint16_t roh_len;
};

struct rt_data_opaque {
  struct rt_data rdo_data;
  struct rt_opaque_hdr rdo_hdr;
  uint8_t rdo_bytes[];
};

// The table next hop (type 15) and the table it stands for.
struct rnh_table {
  struct rnh rnht_head;
  struct rtb *rnht_rtb;
};

__BEGIN_DECLS
rtentry_t *rt_alloc(uint16_t plen, const void *prefix, uint8_t type, uint32_t ifindex,
                    uint16_t flags, rnh_t *nh, struct rt_data *rd);
void rt_free(rtentry_t *rt);
rtentry_t *rt_add(struct rtb *rtb, uint16_t plen, const void *prefix, uint32_t owner, uint8_t type,
                  uint32_t ifindex, uint16_t flags, rnh_t *nh, struct rt_data *rd);
rtentry_t *rt_change(struct rtb *rtb, rtentry_t *old_rt, rnh_t *nh);
void rt_delete(struct rtb *rtb, rtentry_t *rt);
void nuke_rtb_if_required(struct rtb *rtb);
void rt_retype(struct rtb *rtb, rtentry_t *rt, uint8_t type);
void rt_change_ifindex(rtentry_t *rt, uint32_t ifindex);
void rt_change_flags(rtentry_t *rt, uint16_t flags);
rtentry_t *rt_clone_add(struct rtb *rtb, uint16_t plen, const void *prefix, uint8_t type,
                        uint32_t ifindex, struct rt_data *rd);
struct rt_data *rt_alloc_opaque_rtd(const void *block, uint32_t avail, uint16_t kind, int *error);
rnh_t *rt_lookup_internal(struct rtb *rtb, const void *record, rtentry_t **rtp);
rnh_t *rtb_rt_lookup(struct rtb *rtb, const void *record, rtentry_t **rtp);
// The lookup of a packet received on an interface family: in the table the
// family is bound to, else in its logical router's default table of the
// family; NULL when neither exists.
rnh_t *rt_lookup(const struct iff *iff, const void *record, rtentry_t **rtp);
rnh_t *rt_get_final_nexthop(rtentry_t *rt, int follow, void *ctx, struct rtb *rtb);
rnh_t *rnh_get_final_nh(rtentry_t *rt, rnh_t *nh, int use_first, struct rtb *rtb);
rnh_t *rt_get_minmtu_nexthop(rtentry_t *rt, struct mbuf *m);
bool rt_is_private(const rtentry_t *rt);
// Reverse-path lists: op 3 releases the route's list next hop, other ops
// give the route the one-unit list of its interface (and, with walk, the
// more specific interface routes of the same unit).
int rt_rpf_info_update(int op, void *route, unsigned af, int walk);
// The interface-list and next-hop-list indexes a replicated request names
// for a unit's reverse-path list on a backup; 0 and 0 otherwise.
void rt_rpf_get_ifle_nhlist_index(struct ifl *ifl, uint32_t *list, uint32_t *nhlist);
int rt_do_other_refs(int af, rtentry_t *new_rt, rtentry_t *old_rt);
bool rts_is_ifs_no_add_del_cancel(const rtentry_t *rt, int af);

// Tables, as far as routes and next hops need them.
struct rtb *rt_table_get(int af, uint16_t id);
[[nodiscard]] int rt_table_unref(struct rtb *rtb);
// Drops one reference of a holder; a deleted table goes with the last one
// unless a walk holds it.
void rt_table_release(struct rtb *rtb);
// The permanent next hop of a type (0, 1, 9, 11, 12, 14, 16), else NULL.
rnh_t *rt_table_perm_nh(const struct rtb *rtb, int type);

// Members of list-like next hops, for the final next hop of a route (their
// layers replace these).
rnh_t *rnhlist_get_final_nh(rtentry_t *rt, rnh_t *list, int use_first, struct rtb *rtb);
rnh_t *rnhlist_first_member(rnh_t *list);
rnh_t *rnhindr_target(rnh_t *indr);
rnh_t *rnh_comp_get_final_nh(rtentry_t *rt, rnh_t *comp, void *ctx, struct rtb *rtb);
int vpls_do_rt_based_refs(rtentry_t *new_rt, rtentry_t *old_rt);
bool vpls_hw_mac_learning_on(void);
__END_DECLS
