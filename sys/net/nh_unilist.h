#pragma once
// Unilist next hops: shared lists of 2 to 16 weighted members over which
// traffic is spread, and the per-prefix load-balancing hash.

#include "libkern/patricia.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/unaligned.h"

struct rtb;
struct rtentry;
struct mbuf;

// A member entry of a request, in its i386 layout. The gateway word holds
// the offset, from the start of the entry, of the gateway record (whose
// socket address lies 32 bytes into it); 0 when the entry has none.
#define RNHL_ENTRY_LEN 108
#define RNHL_E_LEN 0
#define RNHL_E_TYPE 2
#define RNHL_E_FLAGS 3
#define RNHL_E_IFL 4
#define RNHL_E_NH 8
#define RNHL_E_GIVE 12
#define RNHL_E_TAG 16
#define RNHL_E_WEIGHT 92
#define RNHL_E_WORD2 94
#define RNHL_E_ADDI 96
#define RNHL_E_GATEWAY 100
#define RNHL_E_COUNT 104
#define RNHL_GW_SA_OFF 32
#define RNHL_MAX_MEMBERS 16
#define RNH_DATA_KIND_UNILIST 3

struct rnhlist_member {
  rnh_t *rlm_nh;
  uint16_t rlm_weight;
  uint16_t rlm_word2;
};

// The identity of a member in the list tree: its index and both words.
struct rnhlist_key {
  uint32_t rlk_index;
  uint16_t rlk_weight;
  uint16_t rlk_word2;
};
static_assert(sizeof(struct rnhlist_key) == 8);

struct rnhlist {
  struct rnh rnhl_head;
  uint16_t rnhl_nhops;
  struct rnhlist_member *rnhl_members;
  struct patnode rnhl_node;  // keyed by rnhl_key, n + 1 entries with a zero one last
  struct rnhlist_key rnhl_key[];
};

// A member as a request entry describes it.
struct rnh_member_desc {
  bool md_exact;  // the entry has exactly the fixed size
  uint8_t md_type;
  uint8_t md_flags;
  uint32_t md_ifl;
  uint32_t md_nh;
  uint32_t md_give;
  uint16_t md_word;
  const uint8_t *md_tag;
  const void *md_gateway;
};

// The description of a member entry. Every kind of list entry holds its
// length, type, flags, unit, next hop and give word at the same places;
// the tag and the additional word lie at the kind's own offsets. `fixed`
// is the kind's fixed entry size, or 0 where exactness does not matter.
inline struct rnh_member_desc rnh_member_entry(const uint8_t *e, uint16_t fixed, unsigned tag_at, unsigned addi_at,
                                               const void *gateway) {
  struct rnh_member_desc d = {};
  d.md_exact = fixed != 0 && unaligned::rd16(e) == fixed;
  d.md_type = e[2];
  d.md_flags = e[3];
  d.md_ifl = unaligned::rd32(e + 4);
  d.md_nh = unaligned::rd32(e + 8);
  d.md_give = unaligned::rd32(e + 12);
  d.md_word = unaligned::rd16(e + addi_at);
  d.md_tag = e + tag_at;
  d.md_gateway = gateway;
  return d;
}

// Where the entries of a request's detail end. The message layer lays a
// detail out as its fixed entries followed by the gateway records they
// point at, all inside the detail's length, so the walk over the entries
// stops at the first gateway record. `gw_at` is the kind's gateway word,
// `off` the entry's offset and `end` the end known so far.
inline uint32_t rnh_entries_end(const uint8_t *e, uint32_t off, unsigned gw_at, uint32_t end) {
  uint32_t rel = unaligned::rd32(e + gw_at);
  return rel == 0 || rel >= end - off ? end : off + rel;
}

__BEGIN_DECLS
extern struct patroot rnhlist_root;
// Finds the member an entry names, or has the route layer find or make it;
// `usable` says which existing types an entry may name by index.
[[nodiscard]] int rnh_find_member(struct rtb *rtb, const struct rnh_member_desc *d, uint8_t af,
                                  bool (*usable)(uint8_t type), rnh_t **out);
extern int rnhlist_root_initialized;

void poly_table(uint8_t byte, uint16_t *out1, uint16_t *out2);
[[nodiscard]] int rnhlist_request(struct rtb *rtb, uint8_t data_kind, uint16_t len,
                                  const void *entries, nh_idx_t index, uint8_t af, rnh_t **out);
void rnhlist_free(rnh_t *list);
rnh_t *rnhlist_get_final_nh(struct rtentry *rt, rnh_t *list, int use_first, struct rtb *rtb);
rnh_t *rnhlist_pick(const struct rtentry *rt, rnh_t *list, int *out_multiple, const struct rtb *rtb);
rnh_t *rnhlist_get_fwd_nh(rnh_t *list);
rnh_t *rnhlist_first_member(rnh_t *list);
void rnhlist_get_low_weights(const rnh_t *list, uint16_t *out_lowest, unsigned *out_count);
int rnhlist_output(rnh_t *list, struct mbuf *m, int arg);
rnh_t *rnhlist_get_minmtu_rnh(rnh_t *list, void *arg);
[[nodiscard]] int rnhlist_get_info_entry(uint32_t *out_ifl, const void **out_gateway,
                                         uint8_t *out_flags, uint32_t *out_index,
                                         uint16_t *out_word, uint8_t *tag_buffer,
                                         uint8_t *out_type, uint32_t *remaining,
                                         const uint8_t **cursor);
struct rnhlist *rnhlist_from_patnode(struct patnode *node);
unsigned rnhlist_count(void);
__END_DECLS
