#pragma once
// The label family's shared records: the label record a labelled next hop
// carries, the head every labelled next hop shares, the label node tree,
// the counters, the switches under net.tag and the three packet queues.

#include "net/if_queue.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define AF_TAG_CODE 37

// Label operations (tagt_op).
#define TAG_OUTPUT_NONE 1
#define TAG_OUTPUT_PUSH 2
#define TAG_OUTPUT_PUSH2 3
#define TAG_OUTPUT_PUSH3 4
#define TAG_OUTPUT_SWAP 5
#define TAG_OUTPUT_SWAP_PUSH 6
#define TAG_OUTPUT_SWAP_PUSH2 7
#define TAG_OUTPUT_REMOVE 8
#define TAG_OUTPUT_REMOVE_TAG 9

#define TAGT_MODE_NO_PROPAGATE 2  // low nibble of tagt_mode
#define TAGT_FLAG_POLICER 0x02
#define TAG_NCLASSES 8
#define TAG_POLICER_LEN 6
#define IFF_MTU_HAS_LABELS 0x800  // family flag: the MTU already counts the labels
#define TAG_ALLOC_EXTENDED 0x02   // allocation flag: the index is from the extended range

// The label record, as the next hop keeps it and the node tree keys it.
struct rnh_tag {
  uint8_t tagt_op;
  uint8_t tagt_mode;
  uint8_t tagt_exp;
  uint8_t tagt_rsvd0;
  uint8_t tagt_labels[8];  // three 20-bit labels, little-endian from bit 0
  uint8_t tagt_flags;
  uint8_t tagt_rsvd1[3];
  uint32_t tagt_stats_child;
  uint32_t tagt_stats_parent;
  uint32_t tagt_mtu;
  uint8_t tagt_policer[TAG_NCLASSES][TAG_POLICER_LEN];  // action in the last byte
};
static_assert(sizeof(struct rnh_tag) == RNH_TAG_LEN);

// What every labelled next hop holds before its link's own fields: the
// record, the base next hop it is built over and its auto-policer filter.
struct tag_rnh {
  rnh_t tr_rnh;
  struct rnh_tag tr_tag;
  nh_idx_t tr_base_index;
  uint16_t tr_filter_id;
  uint8_t tr_alloc_flags;
  uint8_t tr_rsvd;
};
static_assert(__builtin_offsetof(struct tag_rnh, tr_tag) == sizeof(rnh_t));
#define TAG_RNH_LEN ((uint32_t)sizeof(struct tag_rnh))

struct tagstat {
  uint32_t tgs_input;
  uint32_t tgs_output;
  uint32_t tgs_dropped;
  uint32_t tgs_short;
  uint32_t tgs_mtu_exceeded;
  uint32_t tgs_pop0;
  uint32_t tgs_badsum;
  uint32_t tgs_router_alert;
  uint32_t tgs_pop2;
  uint32_t tgs_lsp_ping;
  uint32_t tgs_ttl_expired;
  uint32_t tgs_bad_stack;
  uint32_t tgs_discard;
  uint32_t tgs_first_nh;
};
static_assert(sizeof(struct tagstat) == 14 * 4);

struct rtb;
struct iff;
struct mbuf;
struct rtentry;
struct tagnh;
struct domain;
struct pr_usrreqs;

__BEGIN_DECLS
extern struct tagstat tagstat;
extern struct ifqueue tagintrQ, tagfragQ, tagttlQ;
extern int tag_icmpreply, tag_decrement_ttl, tag_icmp_label_switch, tag_mpls_ttl_checksum, tag_b2_mode;
extern int tag_debug, tag_max_intr_pkts;
extern u_int tag_rnh_tree_replace;
extern const uint32_t tagqmaxlen;
extern const struct route_procs tag_route_procs;
extern const struct iff_procs tagnull_procs;
// The family's protocol domain and the requests of its one raw entry.
extern struct domain tagdomain;
extern struct pr_usrreqs tag_usrreqs;

// The label record of a labelled next hop, or the shared all-zero one.
static inline const struct rnh_tag *tag_of(rnh_t *rnh) { return (const struct rnh_tag *)rnh_get_tag(rnh); }
// A label stack entry at `off` of the first buffer, its label and its
// bottom-of-stack bit.
static inline uint32_t tag_entry_at(const struct mbuf *m, int off);
static inline uint32_t tag_entry_label(uint32_t e) { return e >> 12; }
static inline bool tag_entry_bottom(uint32_t e) { return (e & 0x100) != 0; }
// Frees a packet, counting it dropped and under `counter` when given.
void tag_drop(struct mbuf *m, uint32_t *counter);

// Label i (0: nearest the payload) of a record.
uint32_t tag_label(const struct rnh_tag *t, int i);
void tag_set_label(struct rnh_tag *t, int i, uint32_t label);
// Labels pushed or swapped in by an operation: 1, 2 or 3; 0 for the others.
int tag_label_count(const struct rnh_tag *t);

// Next hops and their tree.
void tag_nhinit(void);
[[nodiscard]] int tag_nhalloc(rnh_t *base, const uint8_t *tag, uint8_t state_flags, uint8_t alloc_flags,
                              uint32_t len, rnh_t **shared, rnh_t **created, struct iff *mpls_iff);
[[nodiscard]] int tag_label_chain_nhalloc(rnh_t *base, const uint8_t *tag, uint8_t state_flags,
                                          uint8_t alloc_flags, uint32_t len, rnh_t **shared, rnh_t **created,
                                          struct iff *mpls_iff);
void tag_nhfree1(rnh_t *rnh);
void tag_nhfree(rnh_t *rnh);
int tag_valid_uhp_op(const rnh_t *rnh);
bool tag_mtu_check(uint8_t *tag, const struct iff *iff);
bool tag_policer_check(const uint8_t *tag, uint16_t filter_id);

// Label tables.
void tag_init(void);
int tag_rttable_op(struct rtb *rtb, int op, uint32_t route_flags, uint32_t default_type);
[[nodiscard]] int tag_add_all_perm_nh(struct rtb *rtb, struct iff *iff);
int tag_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **out);
int tag_nhrequest(struct rtb *rtb, struct iff *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                  uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out);
// The request slot of the label families of ATM and frame-relay units: the same request.
int tag_nhrequest1(struct rtb *rtb, struct iff *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                   uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out);
int tag_discard_output(rnh_t *rnh, struct mbuf *m, int flags);
int tag_reject_output(rnh_t *rnh, struct mbuf *m, int flags);
int tag_recv_output(rnh_t *rnh, struct mbuf *m, int flags);
int tag_iffchange(struct iff *iff, uint32_t mtu, uint64_t flags, uint32_t flags2);
int tag_ifarequest(struct iff *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3,
                   void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                   struct ifa **out);
int tag_control(void);
void tag_nhresolve(void);
void tag_rtrequest(void);
void tag_moutput(void);
void tag_getrewrite(void);
void tag_mfilter(void);

// The label space: keys, lookup and the queueing of a looked-up packet.
void tag_encodekey(uint8_t key[8], uint32_t unit, uint32_t label);
void tag_encodekey_fromtag(uint8_t key[8], uint32_t unit, const uint8_t entry[4]);
struct rtentry *tag_lookup_table(const uint8_t key[8], struct rtb *rtb);
struct rtentry *tag_lookup(uint8_t key[8], uint32_t unit);
void tag_rtlookup(uint8_t key[8], struct mbuf *m);
void process_vrf_packet(struct rtentry *rt, struct mbuf *m);
void tag_NQ(struct mbuf *m, struct ifqueue *q);
void tagintr(struct mbuf *m);
void tag_recv_0(struct mbuf *m);
void tag_recv_2(struct mbuf *m);
// An ICMP error about a packet whose label TTL expired; consumes it.
void tag_icmp_error(struct mbuf *m);
__END_DECLS

#include "sys/mbuf.h"
static inline uint32_t tag_entry_at(const struct mbuf *m, int off) {
  const uint8_t *p = m->m_data + off;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
