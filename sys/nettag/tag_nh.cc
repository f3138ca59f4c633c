// Labelled next hops. Every labelled next hop is a node of tag_nhroot,
// keyed by the next hop it is built over, its label record and its
// auto-policer filter, so that identical requests share one next hop and
// the owner of a base next hop finds every labelled next hop over it in
// one walk. Nodes whose records name statistics groups are also members of
// a group in the aggregate tree, which reports a label's next hops
// together.

#include "nettag/tag_ipnh.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_output.h"
#include "nettag/tag_stats.h"
#include "nettag/tag_var.h"

#include "libkern/patricia.h"
#include "net/if_irb.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/nh_indexed.h"
#include "net/nh_indirect.h"
#include "net/nh_flood.h"
#include "net/nh_sample.h"
#include "net/nh_unilist.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "libkern/itable.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

namespace {

// The record sits in the middle of the key, so two requests that differ in one byte of it, or only
// in the filter id, get separate nodes.
constexpr uint16_t kNodeKeyLen = 4 + RNH_TAG_LEN + 2;
constexpr uint16_t kGroupKeyLen = 8;
// Bounds the recursion of aggregate_walk, which starts at depth 1, so ten levels of groups are
// followed. Groups that name each other in a ring would otherwise recurse without end.
constexpr int kMaxAggrDepth = 10;
constexpr uint8_t kNhStateBits = 0x05;  // state-flag bits 0 and 2 of a new labelled next hop
constexpr uint16_t kKflagReplaced = 0x1000;

struct tag_aggr_group;

}  // namespace

struct tagnh {
  // Must stay the first member: node_of casts the tree's node pointer straight to the enclosing
  // struct.
  struct patnode tn_node;
  uint8_t tn_key[kNodeKeyLen];  // base index (big-endian), record, filter id (big-endian)
  // Null from tag_nhinsert until tag_entry_set_nh, so each walk over the nodes tests it before
  // use.
  rnh_t *tn_rnh;
  struct tagnh *tn_aggr_next;
  // Address of the pointer that leads to this node: the group's tg_members for the first member,
  // else the tn_aggr_next of the one before. Unlinking therefore needs no walk of the list.
  struct tagnh **tn_aggr_prevp;
  // Null when the node is in no group, in which case the two link fields mean nothing.
  tag_aggr_group *tn_aggr_parent;
};

namespace {

struct tag_aggr_group {
  // First member for the same reason as tn_node: group_of casts the node pointer.
  struct patnode tg_node;
  uint8_t tg_key[kGroupKeyLen];  // parent id, child id, big-endian
  struct tagnh *tg_members;
};

struct patroot tag_nhroot, tag_aggregate_stats_parent_tree;

// Keys are big-endian so that a base index leads its nodes in key order.
uint32_t rd32be(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void wr32be(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t node_base(const tagnh *n) { return rd32be(n->tn_key); }
const uint8_t *node_tag(const tagnh *n) { return n->tn_key + 4; }
uint16_t node_filter(const tagnh *n) { return uint16_t(n->tn_key[4 + RNH_TAG_LEN] << 8 | n->tn_key[5 + RNH_TAG_LEN]); }
const rnh_tag *record(const uint8_t *tag) { return reinterpret_cast<const rnh_tag *>(tag); }

// A null tag stands for a record of zeros. Together with filter id 0 that is the lowest key a base
// index can have, which is where first_over starts its search.
void fill_key(uint8_t *key, const uint8_t *tag, uint32_t base_index, uint16_t filter_id) {
  wr32be(key, base_index);
  if (tag != nullptr)
    memcpy(key + 4, tag, RNH_TAG_LEN);
  else
    memset(key + 4, 0, RNH_TAG_LEN);
  key[4 + RNH_TAG_LEN] = uint8_t(filter_id >> 8);
  key[5 + RNH_TAG_LEN] = uint8_t(filter_id);
}

tagnh *node_of(struct patnode *p) { return reinterpret_cast<tagnh *>(p); }
tag_aggr_group *group_of(struct patnode *p) { return reinterpret_cast<tag_aggr_group *>(p); }
uint32_t group_parent(const tag_aggr_group *g) { return rd32be(g->tg_key); }
uint32_t group_child(const tag_aggr_group *g) { return rd32be(g->tg_key + 4); }

// Puts the node at the head of the group its record names, making the group on first use. If there
// is no memory for a new group the node simply stays ungrouped: its next hop still works, but
// aggregate walks do not count it.
void group_join(tagnh *n) {
  const rnh_tag *t = record(node_tag(n));
  // One non-zero id is enough for membership; only a record with both at zero stays out.
  if (t->tagt_stats_parent == 0 && t->tagt_stats_child == 0) return;
  uint8_t key[kGroupKeyLen];
  wr32be(key, t->tagt_stats_parent);
  wr32be(key + 4, t->tagt_stats_child);
  tag_aggr_group *g = nullptr;
  if (struct patnode *p = patricia_get(&tag_aggregate_stats_parent_tree, kGroupKeyLen, key)) {
    g = group_of(p);
  } else {
    g = static_cast<tag_aggr_group *>(malloc(sizeof *g, M_TAGNH, M_NOWAIT | M_ZERO));
    if (g == nullptr) return;
    patricia_node_init_length(&g->tg_node, kGroupKeyLen);
    memcpy(g->tg_key, key, kGroupKeyLen);
    // The lookup above has just missed this key, so a refused add means the tree itself is
    // inconsistent.
    if (!patricia_add(&tag_aggregate_stats_parent_tree, &g->tg_node)) panic("tag_nhinsert - aggregate");
  }
  n->tn_aggr_parent = g;
  n->tn_aggr_next = g->tg_members;
  // The old head's back pointer must move to this node's next field before the group's head is
  // overwritten, or a later group_leave of the old head would unlink the wrong node.
  if (g->tg_members != nullptr) g->tg_members->tn_aggr_prevp = &n->tn_aggr_next;
  n->tn_aggr_prevp = &g->tg_members;
  g->tg_members = n;
}

// Unlinks the node and frees the group with its last member, so a group in the tree has at least
// one member. A node that never joined returns at once.
void group_leave(tagnh *n) {
  tag_aggr_group *g = n->tn_aggr_parent;
  if (g == nullptr) return;
  *n->tn_aggr_prevp = n->tn_aggr_next;
  if (n->tn_aggr_next != nullptr) n->tn_aggr_next->tn_aggr_prevp = n->tn_aggr_prevp;
  n->tn_aggr_parent = nullptr;
  if (g->tg_members != nullptr) return;
  if (!patricia_delete(&tag_aggregate_stats_parent_tree, &g->tg_node)) panic("tag_nhdelete - aggregate");
  free(g, M_TAGNH);
}

// The first node over a base next hop, then the one after `n` while it is
// still over the same base.
tagnh *first_over(uint32_t base_index) {
  uint8_t key[kNodeKeyLen];
  // The search begins at the lowest possible key of this base. The node found may belong to a
  // higher base when this one has none, hence the comparison of the base index afterwards.
  fill_key(key, nullptr, base_index, 0);
  struct patnode *p = patricia_getnext(&tag_nhroot, kNodeKeyLen, key, true);
  return p != nullptr && node_base(node_of(p)) == base_index ? node_of(p) : nullptr;
}
// Reads the key and the tree links of `n`, so it has to be called while `n` is still in the tree.
// Walks that delete fetch the successor first.
tagnh *next_over(tagnh *n) {
  struct patnode *p = patricia_find_next(&tag_nhroot, &n->tn_node);
  return p != nullptr && node_base(node_of(p)) == node_base(n) ? node_of(p) : nullptr;
}

tag_rnh *head_of(rnh_t *rnh) { return reinterpret_cast<tag_rnh *>(rnh); }

// The auto-policer filter id a replicated route request names; 0 otherwise.
uint16_t request_filter_id() {
  struct rt_request_view *rq = rt_current_request();
  if (rq == nullptr || !rq->addi_valid) return 0;
  if (rq->addi == nullptr || rq->type != 2)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 2", __FILE__, __LINE__);
  // The first object carries it, as for the labelled next hops of ARP.
  return rq->naddi > 0 ? static_cast<uint16_t>(rq->addi[0].value) : 0;
}

// The family a new labelled next hop leaves by.
iff_t *new_nh_family(rnh_t *base, const uint8_t *tag, iff_t *mpls_iff) {
  // The MPLS family given by the caller wins. A null base is only passed along with one, so the
  // lines below can read the base. Pops leave by the base's own family; pushes and swaps need the
  // MPLS family of the base's unit, looked up by unit index, and get null when the unit has none.
  if (mpls_iff != nullptr) return mpls_iff;
  const rnh_tag *t = record(tag);
  if (t->tagt_op == TAG_OUTPUT_REMOVE || t->tagt_op == TAG_OUTPUT_REMOVE_TAG) return base->rnh_iff;
  const iff_t *bf = base->rnh_iff;
  if (bf == nullptr || bf->iff_ifl == nullptr || iftable[AF_TAG_CODE] == nullptr) return nullptr;
  uint32_t index = bf->iff_ifl->ifl_index;
  return static_cast<iff_t *>(itable32_lookup(iftable[AF_TAG_CODE], &index));
}

// Counts the next hops of all groups under a parent id, going down into each non-zero child id as
// a parent of its own. With two members in group (5,0), one in (5,7) and three in (7,0), a walk of
// 5 gives 2 + 3 + 1 = 6.
unsigned aggregate_walk(uint32_t parent_id, int depth, uint32_t *indexes, unsigned max, unsigned *fill) {
  if (depth > kMaxAggrDepth) return 0;
  unsigned count = 0;
  uint8_t key[kGroupKeyLen];
  // Child id 0 sorts first, so the walk starts at the parent's first group and ends at the first
  // key with another parent.
  wr32be(key, parent_id);
  wr32be(key + 4, 0);
  for (struct patnode *p = patricia_getnext(&tag_aggregate_stats_parent_tree, kGroupKeyLen, key, true);
       p != nullptr && group_parent(group_of(p)) == parent_id;
       p = patricia_find_next(&tag_aggregate_stats_parent_tree, p)) {
    tag_aggr_group *g = group_of(p);
    if (group_child(g) != 0 && g->tg_members != nullptr)
      count += aggregate_walk(group_child(g), depth + 1, indexes, max, fill);
    for (tagnh *n = g->tg_members; n != nullptr; n = n->tn_aggr_next) {
      if (n->tn_rnh == nullptr) continue;
      count++;
      // Only the filling stops at `max`; the count goes on, so the caller can tell that its array
      // was too small.
      if (indexes != nullptr && *fill < max) indexes[(*fill)++] = n->tn_rnh->rnh_index;
    }
  }
  return count;
}

}  // namespace

// Labels are packed as 20-bit fields of one 64-bit word, label i at bits 20i to 20i+19. Label 1 is
// thus the word shifted right by 20 and masked. Three fit, so i runs from 0 to 2.
uint32_t tag_label(const struct rnh_tag *t, int i) {
  uint64_t w = unaligned::rd64(t->tagt_labels);
  return static_cast<uint32_t>(w >> (20 * i)) & 0xfffff;
}

void tag_set_label(struct rnh_tag *t, int i, uint32_t label) {
  uint64_t w = unaligned::rd64(t->tagt_labels);
  uint64_t mask = uint64_t{0xfffff} << (20 * i);
  // The label is masked to 20 bits as well, so an oversized value cannot spill into its neighbour;
  // the other labels and the top four bits keep their values.
  w = (w & ~mask) | ((uint64_t{label} & 0xfffff) << (20 * i));
  unaligned::wr64(t->tagt_labels, w);
}

// Counts the labels the operation writes, the swapped one included: a swap with two pushes gives
// 3. Pops and plain sends give 0.
int tag_label_count(const struct rnh_tag *t) {
  switch (t->tagt_op) {
    case TAG_OUTPUT_PUSH: case TAG_OUTPUT_SWAP: return 1;
    case TAG_OUTPUT_PUSH2: case TAG_OUTPUT_SWAP_PUSH: return 2;
    case TAG_OUTPUT_PUSH3: case TAG_OUTPUT_SWAP_PUSH2: return 3;
    default: return 0;
  }
}

void tag_nhinit(void) {
  static bool done;
  // A second initialisation would reset roots that already hold nodes, so repeated calls from the
  // entry points below return here.
  if (done) return;
  done = true;
  patricia_root_init(&tag_nhroot, 0, kNodeKeyLen, 0);
  patricia_root_init(&tag_aggregate_stats_parent_tree, 0, kGroupKeyLen, 0);
}

// Returns null when memory is short. A duplicate key panics, so callers look with tag_nhfind
// first, and they set the next hop afterwards with tag_entry_set_nh.
void *tag_nhinsert(const uint8_t *tag, uint32_t base_index, uint16_t filter_id) {
  tag_nhinit();
  auto *n = static_cast<tagnh *>(malloc(sizeof(tagnh), M_TAGNH, M_NOWAIT | M_ZERO));
  if (n == nullptr) return nullptr;
  patricia_node_init_length(&n->tn_node, kNodeKeyLen);
  fill_key(n->tn_key, tag, base_index, filter_id);
  n->tn_rnh = nullptr;
  if (!patricia_add(&tag_nhroot, &n->tn_node)) panic("tag_nhinsert");
  // Has to follow fill_key, because the group ids are read from the record inside the node's key.
  group_join(n);
  return n;
}

void *tag_nhfind(const uint8_t *tag, uint32_t base_index, uint16_t filter_id) {
  tag_nhinit();
  uint8_t key[kNodeKeyLen];
  fill_key(key, tag, base_index, filter_id);
  struct patnode *p = patricia_get(&tag_nhroot, kNodeKeyLen, key);
  return p != nullptr ? node_of(p) : nullptr;
}

// Removes and frees the node only; the next hop it pointed to is untouched and stays the caller's
// to detach or free. The group is left before the free, as its list runs through the node.
void tag_nhdelete(void *entry) {
  auto *n = static_cast<tagnh *>(entry);
  if (!patricia_delete(&tag_nhroot, &n->tn_node)) panic("tag_nhdelete");
  group_leave(n);
  free(n, M_TAGNH);
}

struct rnh *tag_entry_nh(void *entry) { return static_cast<tagnh *>(entry)->tn_rnh; }

void tag_entry_set_nh(void *entry, struct rnh *nh) {
  auto *n = static_cast<tagnh *>(entry);
  n->tn_rnh = nh;
  if (nh == nullptr || !(nh->rnh_kflags & RNHKF_IS_TAG)) return;
  // The base index and filter id are copied into the next hop so that tag_nhfree1 can rebuild the
  // node's key from the next hop alone.
  head_of(nh)->tr_base_index = node_base(n);
  head_of(nh)->tr_filter_id = node_filter(n);
}

// Returns 0 for yes and EOPNOTSUPP for no, so the result must not be used as a truth value.
int tag_valid_pe_ce_op(const rnh_t *rnh) {
  if (!rnh_has_valid_tag(rnh)) return EOPNOTSUPP;
  uint8_t op = reinterpret_cast<const tag_rnh *>(rnh)->tr_tag.tagt_op;
  return op == TAG_OUTPUT_REMOVE || op == TAG_OUTPUT_REMOVE_TAG ? 0 : EOPNOTSUPP;
}

int tag_valid_uhp_op(const rnh_t *rnh) { return tag_valid_pe_ce_op(rnh); }

// May write to the record: a plain swap or a pop has its MTU cleared, which lets requests that
// differ only in that unused value share a key. Pushing operations must fit the family's MTU
// instead.
bool tag_mtu_check(uint8_t *tag, const struct iff *iff) {
  auto *t = reinterpret_cast<rnh_tag *>(tag);
  if (t->tagt_mtu == 0) return true;
  switch (t->tagt_op) {
    case TAG_OUTPUT_PUSH: case TAG_OUTPUT_PUSH2: case TAG_OUTPUT_PUSH3:
    case TAG_OUTPUT_SWAP_PUSH: case TAG_OUTPUT_SWAP_PUSH2: {
      uint32_t mtu = iff != nullptr ? iff->iff_mtu : 0;
      // Without the flag the family's MTU leaves out labels, so room for three of them, 12 bytes,
      // is added. A family MTU of 1500 then admits a record MTU of 1508; with the flag set it
      // would be refused.
      uint32_t usable = iff != nullptr && (iff->iff_flags & IFF_MTU_HAS_LABELS) ? mtu : mtu + 12;
      if (usable >= t->tagt_mtu) return true;
      kern_log(LOG_ERR, "%s: tagt_mtu = %d, iff mtu = %d\n", "tag_mtu_check", t->tagt_mtu, mtu);
      return false;
    }
    default:
      t->tagt_mtu = 0;
      return true;
  }
}

// With the policer flag, the filter id must be neither 0 nor 0xffff and the last byte of each
// class, its action, at most 3. Without the flag all policer bytes must be zero, since they are
// part of the key and would split otherwise equal requests.
bool tag_policer_check(const uint8_t *tag, uint16_t filter_id) {
  const rnh_tag *t = record(tag);
  if (t->tagt_flags & TAGT_FLAG_POLICER) {
    if (filter_id == 0 || filter_id == 0xffff) {
      kern_log(LOG_ERR, "%s: tag auto policer filter id %d invalid\n", "tag_policer_check", filter_id);
      return false;
    }
    for (int c = 0; c < TAG_NCLASSES; c++) {
      uint8_t action = t->tagt_policer[c][TAG_POLICER_LEN - 1];
      if (action > 3) {
        kern_log(LOG_ERR, "%s: tag auto policer class %d: action %d invalid\n", "tag_policer_check", c, action);
        return false;
      }
    }
    return true;
  }
  for (const auto &cls : t->tagt_policer)
    for (uint8_t b : cls)
      if (b != 0) {
        kern_log(LOG_ERR, "%s: tag auto policer unconfigured but params non-zero\n", "tag_policer_check");
        return false;
      }
  return true;
}

// Gives back either an existing next hop in `shared` or a new one in `created`, which the caller
// still has to attach. The base must itself be unlabelled; without a base, an MPLS family is
// required. Errors leave both results null.
int tag_nhalloc(rnh_t *base, const uint8_t *tag, uint8_t state_flags, uint8_t alloc_flags, uint32_t len,
                rnh_t **shared, rnh_t **created, struct iff *mpls_iff) {
  *shared = nullptr;
  *created = nullptr;
  uint32_t base_index = base != nullptr ? base->rnh_index : null_nh_idx;
  if (tag == nullptr || len < TAG_RNH_LEN) return EINVAL;
  if (base != nullptr && (base->rnh_kflags & RNHKF_IS_TAG)) panic("Assertion %s failed!", "!RNH_IS_TAG(in_rnh)");
  if (base == nullptr && (mpls_iff == nullptr || mpls_iff->iff_af != AF_TAG_CODE))
    panic("Assertion %s failed!", "iff_is_mpls");
  // The checks may clear the MTU of a record that has no use for one.
  rnh_tag rec;
  memcpy(&rec, tag, RNH_TAG_LEN);
  iff_t *iff = new_nh_family(base, tag, mpls_iff);
  if (iff == nullptr) return ENOENT;
  if (!tag_mtu_check(reinterpret_cast<uint8_t *>(&rec), iff)) return EINVAL;
  uint16_t filter_id = request_filter_id();
  if (!tag_policer_check(reinterpret_cast<uint8_t *>(&rec), filter_id)) return EINVAL;
  nh_idx_t want = 0;
  uint32_t aux = 0;
  rnh_addi_get_nhindex(&want, &aux);
  // Lookup and insertion both use the checked copy, not the caller's record, so a cleared MTU is
  // cleared in the key too.
  const uint8_t *key_tag = reinterpret_cast<const uint8_t *>(&rec);
  if (auto *n = static_cast<tagnh *>(tag_nhfind(key_tag, base_index, filter_id))) {
    // A replicated request dictates the next hop's index. If the node holds index 700 and the
    // request names 712, the old next hop is replaced; if it names 700, or no index at all, the
    // node is shared.
    bool replace = rt_is_replicated() && want != 0 && (n->tn_rnh == nullptr || n->tn_rnh->rnh_index != want);
    if (!replace) {
      *shared = n->tn_rnh;
      return 0;
    }
    tag_rnh_tree_replace++;
    // The node goes first: a release the detach leads to must not find it.
    rnh_t *old = n->tn_rnh;
    tag_nhdelete(n);
    if (old != nullptr) {
      old->rnh_kflags |= kKflagReplaced;
      rnh_detach(old);
    }
  }
  bool extended = base == nullptr && (alloc_flags & TAG_ALLOC_EXTENDED);
  rnh_t *rnh = rnh_alloc2_with_tag(len, want, base != nullptr && rnh_is_private(base), extended);
  if (rnh == nullptr) return ENOMEM;
  void *n = tag_nhinsert(key_tag, base_index, filter_id);
  if (n == nullptr) {
    // No node points at the new next hop yet, so it is freed directly and not through tag_nhfree.
    rnh_free(rnh);
    return ENOMEM;
  }
  tag_entry_set_nh(n, rnh);
  // Packets are dropped until tag_rnh_resolve installs tag_output.
  rnh->rnh_output = discard_output;
  rnh->rnh_type = RNH_UNICAST;
  rnh_set_tag(rnh, key_tag);
  rnh->rnh_iff = iff;
  rnh->rnh_flags = static_cast<uint8_t>(state_flags | kNhStateBits);
  head_of(rnh)->tr_alloc_flags = alloc_flags;
  *created = rnh;
  return 0;
}

// The variant for units of the local device ifd_local. It also attaches a newly created next hop,
// while a shared one is handed back as it is.
int tag_label_chain_nhalloc(rnh_t *base, const uint8_t *tag, uint8_t state_flags, uint8_t alloc_flags, uint32_t len,
                            rnh_t **shared, rnh_t **created, struct iff *mpls_iff) {
  *shared = nullptr;
  *created = nullptr;
  if (mpls_iff == nullptr) return ENOENT;
  const ifl_t *ifl = mpls_iff->iff_ifl;
  if (ifl == nullptr || ifl->ifl_dev != &ifd_local) return EOPNOTSUPP;
  if (int error = tag_nhalloc(base, tag, state_flags, alloc_flags, len, shared, created, mpls_iff)) return error;
  if (*created != nullptr) {
    (*created)->rnh_output = discard_output;
    (*created)->rnh_type = RNH_UNICAST;
    rnh_attach(*created);
  }
  if (*shared == nullptr && *created == nullptr) panic("Assertion %s failed!", "old_nh || new_nh");
  return 0;
}

// Drops one reference, or with the last one removes the node and frees the next hop.
void tag_nhfree1(rnh_t *rnh) {
  if (!rnh_has_valid_tag(rnh)) panic("tag_nhfree");
  if (rnh->rnh_refcnt > 1) {
    rnh->rnh_refcnt--;
    return;
  }
  const tag_rnh *h = head_of(rnh);
  if (auto *n = static_cast<tagnh *>(
          tag_nhfind(reinterpret_cast<const uint8_t *>(&h->tr_tag), h->tr_base_index, h->tr_filter_id)))
    if (n->tn_rnh == rnh) tag_nhdelete(n);
  rnh_free(rnh);
}

void tag_nhfree(rnh_t *rnh) {
  if (tag_debug) kern_log(LOG_DEBUG, "tag_nhfree");
  if (rnh == nullptr) return;
  switch (rnh->rnh_type) {
    case RNH_UNICAST: tag_nhfree1(rnh); return;
    case 3: rnhlist_free(rnh); return;
    case 4: rnhidxd_free(rnh); return;
    case 5: rnhindr_free(rnh); return;
    case 7: rnh_free(rnh); return;
    case 15: rnh_table_free(rnh); return;
    case 20: rnh_sample_free(rnh); return;
    case 21:
      if (uint8_t kind = reinterpret_cast<struct rnh_flood *>(rnh)->rnhf_kind; kind != 1)
        panic("%s: bad flood type %u", "tag_nhfree", kind);
      rnh_flood_free(rnh);
      return;
    default: panic("%s: bad nexthop type %u", "tag_nhfree", rnh->rnh_type);
  }
}

rnh_t *tag_ipnhfind(rnh_t *rnh) {
  if (!rnh_has_valid_tag(rnh) || (rnh->rnh_flags & RNHF_DETACHED)) return nullptr;
  nh_idx_t base = head_of(rnh)->tr_base_index;
  return base != null_nh_idx ? nhid_lookup_idx(base) : nullptr;
}

void tag_rnh_walker(uint32_t base_index, void (*fn)(struct rnh *nh), int del) {
  // A deleted node leaves the tree before `fn` runs, so that a release the
  // call leads to (the owner's own node lookup) cannot find it again.
  for (tagnh *n = first_over(base_index); n != nullptr;) {
    // Fetched before the deletion, which frees `n`.
    tagnh *next = next_over(n);
    rnh_t *nh = n->tn_rnh;
    if (del) tag_nhdelete(n);
    if (nh != nullptr) fn(nh);
    n = next;
  }
}

void tag_rnh_detach(uint32_t base_index) { tag_rnh_walker(base_index, rnh_detach, 1); }

void tag_rnh_set_type(uint32_t base_index, uint8_t type) {
  for (tagnh *n = first_over(base_index); n != nullptr; n = next_over(n))
    if (rnh_t *nh = n->tn_rnh; nh != nullptr) {
      nh->rnh_type = type;
      rnh_change(nh);
    }
}

// Run when the base has become usable: held next hops turn to unicast and start sending through
// tag_output. Next hops of other types than hold and unicast keep their type and output.
void tag_rnh_resolve(uint32_t base_index) {
  rnh_t *base = nhid_lookup_idx(base_index);
  bool irb = base != nullptr && tag_nh_on_irb(base);
  for (tagnh *n = first_over(base_index); n != nullptr; n = next_over(n)) {
    rnh_t *nh = n->tn_rnh;
    if (nh == nullptr) continue;
    // A neighbour of an IRB unit that moved to another layer-2 unit.
    if (irb && tag_nh_l2ifl(nh, base) != tag_nh_l2ifl(base, base)) irb_l2_interface_change(nh);
    bool aggregate = irb && (is_irb_l2_intf_aggregate_ifl(nh) || is_irb_l2_intf_aggregate_ifl(base));
    if (nh->rnh_type == RNH_HOLD || (nh->rnh_type == RNH_UNICAST && !aggregate)) {
      nh->rnh_type = RNH_UNICAST;
      nh->rnh_output = tag_output;
      rnh_change(nh);
    }
    // Recorded last, because the comparison above needs the old layer-2 unit to notice a move.
    if (irb) tag_nh_set_l2ifl(nh, base, tag_nh_l2ifl(base, base));
  }
}

// The reverse of tag_rnh_resolve: unicast next hops go back to hold and drop their packets. Their
// nodes stay in the tree, so a later resolve finds them again.
void tag_rnh_resolve_timeout(uint32_t base_index) {
  for (tagnh *n = first_over(base_index); n != nullptr; n = next_over(n)) {
    rnh_t *nh = n->tn_rnh;
    if (nh == nullptr || nh->rnh_type != RNH_UNICAST) continue;
    nh->rnh_type = RNH_HOLD;
    nh->rnh_output = discard_output;
    rnh_change(nh);
  }
}

// Keys are ordered by base and say nothing of the family, so the whole tree is walked. The
// successor is taken first, and each node goes before its next hop is detached.
void tag_iff_nhdelete(struct iff *iff) {
  tag_nhinit();
  for (struct patnode *p = patricia_find_next(&tag_nhroot, nullptr); p != nullptr;) {
    struct patnode *next = patricia_find_next(&tag_nhroot, p);
    tagnh *n = node_of(p);
    if (rnh_t *nh = n->tn_rnh; nh != nullptr && nh->rnh_iff == iff) {
      tag_nhdelete(n);
      rnh_detach(nh);
    }
    p = next;
  }
}

// The count may exceed `max`, and a null `indexes` asks for the count alone. Parent id 0 means no
// group, leaving just `own`, if one is given.
unsigned tag_find_aggregate_stats_nhs(uint32_t parent_id, uint32_t *indexes, unsigned max, rnh_t *own) {
  tag_nhinit();
  unsigned fill = 0, count = 0;
  if (parent_id != 0) count = aggregate_walk(parent_id, 1, indexes, max, &fill);
  if (own != nullptr) {
    if (indexes != nullptr && fill < max) indexes[fill] = own->rnh_index;
    count++;
  }
  return count;
}
